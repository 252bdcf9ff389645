// The camera reader's frame checks and conversion on damaged buffers: the
// first bytes of the input say what the driver claims (pixel format, width,
// height, line length), the rest is the buffer. MJPG is the format of most
// cameras and gets most inputs. A frame the converter calls converted must
// be a usable frame of the claimed size; anything else is refused without
// a crash.
//
// Input: format (1 byte), width, height, bytes per line (2 bytes each, little
// endian), then the buffer.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "sources/capture_format.h"
#include "sources/frame_conversion.h"

namespace {

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz_mjpg_frame: %s\n", what);
        std::abort();
    }
}

using capture_format::fourcc;

// MJPG three times in sixteen; the rest every layout the reader knows and
// one it does not.
constexpr uint32_t kFormats[16] = {
    fourcc("MJPG"), fourcc("MJPG"), fourcc("MJPG"), fourcc("JPEG"), fourcc("YUYV"), fourcc("UYVY"),
    fourcc("NV12"), fourcc("NV21"), fourcc("YU12"), fourcc("YV12"), fourcc("GREY"), fourcc("Y16 "),
    fourcc("BGR3"), fourcc("RGB3"), fourcc("H264"), fourcc("MJPG"),
};

int le16(const uint8_t* p)
{
    return p[0] | p[1] << 8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 7)
        return 0;
    const uint32_t code = kFormats[data[0] % 16];
    const int width = le16(data + 1);
    const int height = le16(data + 3);
    const int bytesPerLine = le16(data + 5);
    const uint8_t* bytes = data + 7;
    const std::size_t count = size - 7;

    const bool jpeg = code == fourcc("MJPG") || code == fourcc("JPEG");
    if (jpeg)
        frame_conversion::wholeJpeg(bytes, count);
    else
        frame_conversion::frameBytes(code, width, height, bytesPerLine);

    frame_conversion::FrameConverter converter;
    VideoFrame frame;
    const frame_conversion::Result result =
        converter.convert(code, width, height, bytesPerLine, bytes, count, frame);
    converter.takeDecoderWarning();
    if (result != frame_conversion::Result::Converted)
        return 0;
    check(frame.usable(), "a converted frame is not usable");
    // A JPEG decodes to its own size; the claim only has to match it where
    // it names one.
    if (!jpeg || (width > 0 && height > 0))
        check(frame.width() == width && frame.height() == height,
              "a converted frame has another size than claimed");
    if (jpeg)
        check(frame_conversion::wholeJpeg(bytes, count), "a JPEG that is not whole was decoded");
    const bool even = frame.width() % 2 == 0 && frame.height() % 2 == 0;
    check((frame.layout == PixelLayout::I420) == even || code == fourcc("MJPG") ||
              code == fourcc("JPEG"),
          "an even frame is not I420 or an odd one is");

    // The converter keeps its buffers: a second frame into the same one
    // gives the same picture.
    VideoFrame second = frame;
    second.image = frame.image.clone();
    check(converter.convert(code, width, height, bytesPerLine, bytes, count, second) == result,
          "the same buffer converts differently the second time");
    check(second.layout == frame.layout && second.image.size() == frame.image.size() &&
              second.image.type() == frame.image.type() &&
              cv::norm(second.image, frame.image, cv::NORM_INF) == 0,
          "the same buffer gives another picture the second time");
    return 0;
}
