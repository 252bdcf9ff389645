#include "capture/frame_pixels.h"

#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>
#include <opencv2/imgproc.hpp>

namespace frame_pixels {

cv::Mat bgrImage(const VideoFrame& frame)
{
    if (frame.layout == PixelLayout::Bgr || frame.empty())
        return frame.image;
    cv::Mat bgr(frame.height(), frame.width(), CV_8UC3);
    // libyuv's RGB24 is B, G, R in memory: OpenCV's BGR. A JPEG's colour
    // samples sit between its pixels and are interpolated, as a JPEG
    // decoder does; the others sit on a pixel and are repeated.
    libyuv::I420ToRGB24MatrixFilter(
        frame.lumaPlane(), frame.lumaStride(), frame.uPlane(), frame.chromaStride(), frame.vPlane(),
        frame.chromaStride(), bgr.data, static_cast<int>(bgr.step), &libyuv::kYuvI601Constants,
        frame.width(), frame.height(),
        frame.chromaBetweenPixels ? libyuv::kFilterBilinear : libyuv::kFilterNone);
    return bgr;
}

cv::Mat rgbImageAt(const VideoFrame& frame, cv::Size size)
{
    cv::Mat rgb;
    if (frame.empty())
        return rgb;
    if (frame.layout == PixelLayout::Bgr) {
        cv::resize(frame.image, rgb, size);
        cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB); // in place: one image per pass
        return rgb;
    }
    // Each plane straight to the view's size, the colour planes too (4:4:4
    // there): the colour keeps all the detail the frame has.
    const std::size_t planeBytes = static_cast<std::size_t>(size.width) * size.height;
    std::vector<uint8_t> scaled(3 * planeBytes);
    uint8_t* planes[3] = {scaled.data(), scaled.data() + planeBytes,
                          scaled.data() + 2 * planeBytes};
    // Shrunk a good deal (1080p and more), each pixel shown is the mean of
    // those it covers; less, or enlarged, it is interpolated.
    const bool muchSmaller = 2 * frame.width() >= 3 * size.width;
    libyuv::ScalePlane(frame.lumaPlane(), frame.lumaStride(), frame.width(), frame.height(),
                       planes[0], size.width, size.width, size.height,
                       muchSmaller ? libyuv::kFilterBox : libyuv::kFilterBilinear);
    libyuv::ScalePlane(frame.uPlane(), frame.chromaStride(), frame.width() / 2, frame.height() / 2,
                       planes[1], size.width, size.width, size.height, libyuv::kFilterBilinear);
    libyuv::ScalePlane(frame.vPlane(), frame.chromaStride(), frame.width() / 2, frame.height() / 2,
                       planes[2], size.width, size.width, size.height, libyuv::kFilterBilinear);
    rgb.create(size, CV_8UC3);
    // libyuv's RAW is R, G, B in memory.
    libyuv::I444ToRAW(planes[0], size.width, planes[1], size.width, planes[2], size.width, rgb.data,
                      static_cast<int>(rgb.step), size.width, size.height);
    return rgb;
}

VideoFrame i420FromBgr(const cv::Mat& bgr)
{
    const int width = bgr.cols & ~1;
    const int height = bgr.rows & ~1;
    if (bgr.type() != CV_8UC3 || width == 0 || height == 0)
        return {};
    VideoFrame frame = VideoFrame::i420(cv::Mat(height * 3 / 2, width, CV_8UC1));
    libyuv::RGB24ToI420(bgr.data, static_cast<int>(bgr.step), frame.lumaPlane(), frame.lumaStride(),
                        frame.uPlane(), frame.chromaStride(), frame.vPlane(), frame.chromaStride(),
                        width, height);
    return frame;
}

} // namespace frame_pixels
