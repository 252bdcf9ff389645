#pragma once
// One frame of a V4L2 device turned into the program's frame, and the test
// of whether a frame is whole. The one place that knows the camera's pixel
// layouts.
//
// Every layout becomes I420 in one step (libyuv), the layout the encoder
// takes: YUYV, UYVY, NV12, NV21, YU12 and YV12 are only rearranged, grey
// gets neutral chroma, RGB is converted. MJPG is decoded by libjpeg-turbo to
// its YUV planes, which skips the decoder's colour conversion; its 4:2:2 or
// 4:4:4 chroma is brought to 4:2:0 and its full range to the limited range
// of the rest. A frame of an odd width or height has no whole 4:2:0 chroma
// and stays BGR.
//
// Rows are read with the device's own line length (bytesperline), so a
// width whose lines the driver pads (1366 in lines of 1408 pixels) is not
// sheared.
//
// The recording's frames made from BGR (the test pattern) become 4:2:0 here
// too, straight into the encoder's frame buffer (BgrToI420).
//
// Threads: a FrameConverter belongs to one thread (the reader's grab
// thread), a BgrToI420 to one thread (the recording writer's); the free
// functions are pure.

#include <cstddef>
#include <cstdint>
#include <string>

#include <vector>

#include <opencv2/core/mat.hpp>

#include "ports/video_frame.h"

namespace frame_conversion {

enum class Result {
    Converted,
    Damaged,     // short, empty, not a whole JPEG or one whose data the decoder
                 // finds corrupt: dropped and counted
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

    // Fills `frame` from one frame of the device; the frame's buffer is
    // kept when it has the size needed already.
    Result convert(uint32_t fourcc, int width, int height, int bytesPerLine, const uint8_t* bytes,
                   std::size_t size, VideoFrame& frame);

    // The JPEG decoder's complaint about the last frame, kept (bytes before
    // the end marker) or dropped, empty when there was none; taken once.
    std::string takeDecoderWarning();

  private:
    Result decodeJpeg(const uint8_t* bytes, std::size_t size, int width, int height,
                      VideoFrame& frame);
    Result convertToBgr(uint32_t fourcc, int width, int height, int line, const uint8_t* bytes,
                        VideoFrame& frame);
    static VideoFrame toFrame(const cv::Mat& bgr, VideoFrame& reuse);
    void resetDecoder();

    void* m_decoder = nullptr; // tjhandle
    std::string m_warning;
    std::vector<uint8_t> m_chroma; // a JPEG's U and V before they become 4:2:0
};

// BGR to YUV 4:2:0 (BT.601, limited range) for the encoder. Keeps its
// scratch images from frame to frame.
class BgrToI420 {
  public:
    // `bgr` (8-bit, 3 channels, of an even size) into `planes`: Y, then U,
    // then V, each row without padding, one plane after the other, as
    // cv::COLOR_BGR2YUV_I420 lays them out.
    void convert(const cv::Mat& bgr, uint8_t* planes);

  private:
    cv::Mat m_half;   // the frame at half size, for the chroma
    cv::Mat m_chroma; // U, V and an unused channel, before U and V go to their planes
};

} // namespace frame_conversion
