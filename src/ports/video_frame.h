#pragma once
// One picture of a video source as it travels from the reader to the
// recording, the live view and the pictures.
//
// A camera's frame stays in YUV 4:2:0 (I420) from the reader to the
// encoder, which takes exactly that: converting it to BGR and back for
// every frame cost more than anything else the reader and the writer did,
// and BGR is twice the bytes in the recording's buffers. BGR is made only
// where a picture is shown or saved (frame_pixels.h). Sources that draw
// their pictures (the test pattern) hand out BGR frames, which the writer
// converts as before.
//
// I420 here is OpenCV's layout: one continuous 8-bit plane of height * 3 / 2
// rows of `width` bytes, the luma rows first, then U and V of a quarter of
// the luma's bytes each. Width and height are even.
//
// Threads: a value type. Copies share the pixels (cv::Mat); whoever hands a
// frame on never changes its pixels afterwards.

#include <cstddef>
#include <cstdint>
#include <utility>

#include <opencv2/core/mat.hpp>

enum class PixelLayout {
    Bgr,  // rows x cols, CV_8UC3
    I420, // height * 3 / 2 rows x width, CV_8UC1
};

struct VideoFrame {
    VideoFrame() = default;
    // A BGR picture (8-bit, 3 channels) as a frame.
    VideoFrame(cv::Mat bgr) : image(std::move(bgr)) {} // NOLINT: implicit by design

    // A frame over I420 planes laid out as above; `planes` must be
    // continuous with an even width and a row count divisible by 3.
    static VideoFrame i420(cv::Mat planes)
    {
        VideoFrame frame(std::move(planes));
        frame.layout = PixelLayout::I420;
        return frame;
    }

    PixelLayout layout = PixelLayout::Bgr;
    cv::Mat image;
    // Where an I420 frame's colour samples sit: on the first pixel of each
    // pair (the camera's YUV formats) or between the pixels (JPEG), which
    // decides how they are spread over the pixels again.
    bool chromaBetweenPixels = false;

    bool empty() const { return image.empty(); }
    int width() const { return image.cols; }
    int height() const { return layout == PixelLayout::I420 ? image.rows * 2 / 3 : image.rows; }
    cv::Size size() const { return {width(), height()}; }
    // What the frame holds in memory.
    long long bytes() const
    {
        return static_cast<long long>(image.total()) * static_cast<long long>(image.elemSize());
    }
    // Whether the frame is one the program can use: 8-bit BGR, or I420 of an
    // even size in one continuous block. A row count divisible by 3 is an
    // even height (2/3 of it), 1050 or 486 lines as much as 1080.
    bool usable() const
    {
        if (image.empty())
            return false;
        if (layout == PixelLayout::Bgr)
            return image.type() == CV_8UC3;
        return image.type() == CV_8UC1 && image.isContinuous() && image.cols % 2 == 0 &&
               image.rows % 3 == 0;
    }

    // The I420 planes (only for an I420 frame).
    uint8_t* lumaPlane() const { return image.data; }
    uint8_t* uPlane() const { return image.data + planeOffset(1); }
    uint8_t* vPlane() const { return image.data + planeOffset(2); }
    int lumaStride() const { return image.cols; }
    int chromaStride() const { return image.cols / 2; }

  private:
    std::size_t planeOffset(int plane) const
    {
        const std::size_t luma = static_cast<std::size_t>(width()) * height();
        return plane == 1 ? luma : luma + luma / 4;
    }
};
