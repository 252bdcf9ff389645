#pragma once
// The one conversion of an OpenCV image into a Qt image.
//
// Threads: any thread (QImage is not a widget); the windows' workers convert
// on their own thread so that only the result waits for the GUI thread.

#include <QImage>

#include <opencv2/core/mat.hpp>

// Whether `image` holds 8-bit pixels of three channels.
bool isThreeChannel8Bit(const cv::Mat& image);
// A deep copy of an 8-bit RGB image: the caller's Mat may change as soon as
// this returns. `rgb` must pass isThreeChannel8Bit.
QImage qimageFromRgb(const cv::Mat& rgb);
