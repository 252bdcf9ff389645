#pragma once
// The frame's pixels where a picture is shown or saved: full-size BGR for a
// picture, its thumbnail and the full-screen view, and RGB straight at the
// live view's size. An I420 frame is scaled in YUV first (a quarter of the
// bytes of BGR) and converted at the size shown, so the live view never
// makes a full-size BGR copy only to shrink it.
//
// Colours: BT.601, limited range, as the camera's YUV and the recording use.
//
// Threads: pure functions on their arguments.

#include <opencv2/core/mat.hpp>

#include "ports/video_frame.h"

namespace frame_pixels {

// The frame in 8-bit BGR at its own size. A BGR frame's own pixels are
// returned (shared, not copied): draw only on a clone.
cv::Mat bgrImage(const VideoFrame& frame);

// The frame stretched to `size`, in RGB order.
cv::Mat rgbImageAt(const VideoFrame& frame, cv::Size size);

// A BGR picture as an I420 frame (an odd last column or row is dropped);
// the chroma of each 2 x 2 block is the mean of its four pixels.
VideoFrame i420FromBgr(const cv::Mat& bgr);

} // namespace frame_pixels
