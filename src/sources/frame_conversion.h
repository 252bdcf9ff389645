#pragma once
// One frame of a V4L2 device turned into the program's frame (8-bit BGR),
// and the test of whether a frame is whole. The one place that knows the
// camera's pixel layouts: when frames keep the camera's own layout, only
// this file changes.
//
// Rows are read with the device's own line length (bytesperline), so a
// width whose lines the driver pads (1366 in lines of 1408 pixels) is not
// sheared. MJPG is decoded by libjpeg-turbo straight into the frame.
//
// Threads: a FrameConverter belongs to one thread (the reader's grab
// thread); the free functions are pure.

#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

namespace frame_conversion {

enum class Result {
    Converted,
    Damaged,     // short, empty or not a whole JPEG: dropped and counted
    Unsupported, // a pixel layout the program does not read
};

// Whether `bytes` hold a whole JPEG: the start marker (FF D8) first and the
// end marker (FF D9) last; zero bytes after the end marker (some UVC
// cameras pad the buffer) are allowed.
bool wholeJpeg(const uint8_t* bytes, std::size_t size);

// The bytes an uncompressed frame needs at that line length (0 for a
// compressed or unknown format).
std::size_t frameBytes(uint32_t fourcc, int width, int height, int bytesPerLine);

// The line length a driver reports, or the format's natural one when it
// reports none (0) or one shorter than a row.
int lineLength(uint32_t fourcc, int width, int bytesPerLine);

class FrameConverter {
  public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // Fills `bgr` (made 8-bit BGR of width x height; its buffer is kept
    // when it has that size already) from one frame of the device.
    Result convert(uint32_t fourcc, int width, int height, int bytesPerLine, const uint8_t* bytes,
                   std::size_t size, cv::Mat& bgr);

    // The JPEG decoder's last complaint about a frame it still decoded (a
    // warning), empty when there was none; taken once.
    std::string takeDecoderWarning();

  private:
    Result decodeJpeg(const uint8_t* bytes, std::size_t size, int width, int height, cv::Mat& bgr);
    void resetDecoder();

    void* m_decoder = nullptr; // tjhandle
    std::string m_warning;
};

} // namespace frame_conversion
