#include "capture/frame_pixels.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>
#include <opencv2/imgproc.hpp>

namespace frame_pixels {

cv::Mat bgrImage(const VideoFrame& frame)
{
    if (frame.layout == PixelLayout::Bgr || frame.empty())
        return frame.image;
    cv::Mat bgr(frame.height(), frame.width(), CV_8UC3);
    // libyuv's RGB24 is B, G, R in memory: OpenCV's BGR.
    libyuv::I420ToRGB24(frame.lumaPlane(), frame.lumaStride(), frame.uPlane(),
                        frame.chromaStride(), frame.vPlane(), frame.chromaStride(), bgr.data,
                        static_cast<int>(bgr.step), frame.width(), frame.height());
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
    const int chromaWidth = (size.width + 1) / 2;
    const int chromaHeight = (size.height + 1) / 2;
    std::vector<uint8_t> scaled(static_cast<std::size_t>(size.width) * size.height +
                                2 * static_cast<std::size_t>(chromaWidth) * chromaHeight);
    uint8_t* luma = scaled.data();
    uint8_t* u = luma + static_cast<std::size_t>(size.width) * size.height;
    uint8_t* v = u + static_cast<std::size_t>(chromaWidth) * chromaHeight;
    libyuv::I420Scale(frame.lumaPlane(), frame.lumaStride(), frame.uPlane(), frame.chromaStride(),
                      frame.vPlane(), frame.chromaStride(), frame.width(), frame.height(), luma,
                      size.width, u, chromaWidth, v, chromaWidth, size.width, size.height,
                      libyuv::kFilterBilinear);
    rgb.create(size, CV_8UC3);
    // libyuv's RAW is R, G, B in memory.
    libyuv::I420ToRAW(luma, size.width, u, chromaWidth, v, chromaWidth, rgb.data,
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
    libyuv::RGB24ToI420(bgr.data, static_cast<int>(bgr.step), frame.lumaPlane(),
                        frame.lumaStride(), frame.uPlane(), frame.chromaStride(), frame.vPlane(),
                        frame.chromaStride(), width, height);
    return frame;
}

} // namespace frame_pixels
