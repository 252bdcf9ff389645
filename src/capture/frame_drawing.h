#pragma once
// The images the capture loop shows: the live view's image, the full-screen
// view's overlay and the "No video signal" frame.
//
// Threads: pure functions on their arguments, called by the capture thread.

#include <string>

#include <opencv2/core/mat.hpp>

#include "ports/video_frame.h"

inline constexpr int kLiveViewWidth = 1067;
inline constexpr int kLiveViewHeight = 600;

// The live view's image: the frame stretched to 1067 x 600, in RGB order.
cv::Mat liveViewImage(const VideoFrame& frame);

// The full-screen view's image: a copy of the frame with the white box
// (20, 15)-(550, 70), "Hit Esc. to return to normal view." at (30, 35) and
// the status line at (30, 65), and the warning line below them when there is
// one. The frame itself is never drawn on.
cv::Mat composeFullScreen(const VideoFrame& frame, const std::string& status,
                          const std::string& warning);

// The dark 1067 x 600 BGR frame that says "No video signal".
cv::Mat noSignalFrame();
