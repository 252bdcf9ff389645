#include "sources/frame_conversion.h"

#include <algorithm>

#include <libyuv/convert_argb.h>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include "sources/capture_format.h"

namespace frame_conversion {

namespace {

using capture_format::fourcc;

// Bytes per pixel of the first plane, 0 for compressed or unknown formats.
int bytesPerPixel(uint32_t code)
{
    if (code == fourcc("YUYV") || code == fourcc("UYVY") || code == fourcc("Y16 "))
        return 2;
    if (code == fourcc("BGR3") || code == fourcc("RGB3"))
        return 3;
    if (code == fourcc("NV12") || code == fourcc("NV21") || code == fourcc("YU12") ||
        code == fourcc("YV12") || code == fourcc("GREY"))
        return 1;
    return 0;
}

bool planar420(uint32_t code)
{
    return code == fourcc("NV12") || code == fourcc("NV21") || code == fourcc("YU12") ||
           code == fourcc("YV12");
}

} // namespace

bool wholeJpeg(const uint8_t* bytes, std::size_t size)
{
    if (!bytes || size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return false;
    std::size_t end = size;
    while (end > 2 && bytes[end - 1] == 0x00)
        --end;
    return end >= 4 && bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9;
}

int lineLength(uint32_t code, int width, int bytesPerLine)
{
    const int natural = bytesPerPixel(code) * width;
    return bytesPerLine >= natural ? bytesPerLine : natural;
}

std::size_t frameBytes(uint32_t code, int width, int height, int bytesPerLine)
{
    if (bytesPerPixel(code) == 0 || width <= 0 || height <= 0)
        return 0;
    const std::size_t line = static_cast<std::size_t>(lineLength(code, width, bytesPerLine));
    const std::size_t rows = static_cast<std::size_t>(height);
    if (planar420(code)) // luma, then chroma of half the rows at the same line length
        return line * rows + line * ((rows + 1) / 2);
    return line * rows;
}

FrameConverter::FrameConverter() : m_decoder(tjInitDecompress()) {}

FrameConverter::~FrameConverter()
{
    if (m_decoder)
        tjDestroy(static_cast<tjhandle>(m_decoder));
}

void FrameConverter::resetDecoder()
{
    // A decoder that failed in the middle of a frame is left in a state in
    // which it refuses every later frame: a fresh one for the next.
    if (m_decoder)
        tjDestroy(static_cast<tjhandle>(m_decoder));
    m_decoder = tjInitDecompress();
}

std::string FrameConverter::takeDecoderWarning()
{
    return std::exchange(m_warning, {});
}

Result FrameConverter::decodeJpeg(const uint8_t* bytes, std::size_t size, int width, int height,
                                  cv::Mat& bgr)
{
    if (!wholeJpeg(bytes, size) || !m_decoder)
        return Result::Damaged;
    tjhandle decoder = static_cast<tjhandle>(m_decoder);
    int jpegWidth = 0, jpegHeight = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decoder, bytes, static_cast<unsigned long>(size), &jpegWidth,
                            &jpegHeight, &subsampling, &colourspace) != 0) {
        resetDecoder();
        return Result::Damaged;
    }
    // A frame of another size than the stream's is no frame of this stream.
    if ((width > 0 && jpegWidth != width) || (height > 0 && jpegHeight != height))
        return Result::Damaged;
    bgr.create(jpegHeight, jpegWidth, CV_8UC3);
    // The accurate IDCT (no TJFLAG_FASTDCT): pictures are kept as evidence.
    if (tjDecompress2(decoder, bytes, static_cast<unsigned long>(size), bgr.data, jpegWidth,
                      static_cast<int>(bgr.step), jpegHeight, TJPF_BGR, 0) != 0) {
        if (tjGetErrorCode(decoder) == TJERR_FATAL) {
            resetDecoder();
            return Result::Damaged;
        }
        // A warning (extraneous bytes, a short segment): the picture is
        // there; the complaint is summarised by the reader.
        m_warning = tjGetErrorStr2(decoder);
    }
    return Result::Converted;
}

Result FrameConverter::convert(uint32_t code, int width, int height, int bytesPerLine,
                               const uint8_t* bytes, std::size_t size, cv::Mat& bgr)
{
    if (!bytes || size == 0)
        return Result::Damaged;
    if (code == fourcc("MJPG") || code == fourcc("JPEG"))
        return decodeJpeg(bytes, size, width, height, bgr);
    if (bytesPerPixel(code) == 0)
        return Result::Unsupported;
    if (width <= 0 || height <= 0)
        return Result::Damaged;
    const int line = lineLength(code, width, bytesPerLine);
    // The last line needs only its pixels, not its padding.
    const std::size_t needed =
        frameBytes(code, width, height, bytesPerLine) - (line - bytesPerPixel(code) * width);
    if (size < needed)
        return Result::Damaged;

    bgr.create(height, width, CV_8UC3);
    uint8_t* source = const_cast<uint8_t*>(bytes); // wrapped read-only
    const int dstStride = static_cast<int>(bgr.step);
    if (code == fourcc("YUYV") || code == fourcc("UYVY")) {
        const cv::Mat packed(height, width, CV_8UC2, source, static_cast<std::size_t>(line));
        cv::cvtColor(packed, bgr,
                     code == fourcc("YUYV") ? cv::COLOR_YUV2BGR_YUYV : cv::COLOR_YUV2BGR_UYVY);
    } else if (code == fourcc("BGR3")) {
        cv::Mat(height, width, CV_8UC3, source, static_cast<std::size_t>(line)).copyTo(bgr);
    } else if (code == fourcc("RGB3")) {
        cv::cvtColor(cv::Mat(height, width, CV_8UC3, source, static_cast<std::size_t>(line)), bgr,
                     cv::COLOR_RGB2BGR);
    } else if (code == fourcc("GREY")) {
        cv::cvtColor(cv::Mat(height, width, CV_8UC1, source, static_cast<std::size_t>(line)), bgr,
                     cv::COLOR_GRAY2BGR);
    } else if (code == fourcc("Y16 ")) {
        // Little-endian 16-bit luma: its high byte is the 8-bit picture.
        for (int y = 0; y < height; ++y) {
            const uint8_t* in = bytes + static_cast<std::size_t>(y) * line;
            uint8_t* out = bgr.ptr<uint8_t>(y);
            for (int x = 0; x < width; ++x) {
                const uint8_t value = in[2 * x + 1];
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = value;
            }
        }
    } else {
        const uint8_t* luma = bytes;
        const uint8_t* chroma = bytes + static_cast<std::size_t>(line) * height;
        // libyuv's RGB24 is B, G, R in memory: OpenCV's BGR.
        if (code == fourcc("NV12"))
            libyuv::NV12ToRGB24(luma, line, chroma, line, bgr.data, dstStride, width, height);
        else if (code == fourcc("NV21"))
            libyuv::NV21ToRGB24(luma, line, chroma, line, bgr.data, dstStride, width, height);
        else {
            // YU12: U then V, each of half the rows at half the line length.
            const std::size_t planeBytes = static_cast<std::size_t>(line / 2) * ((height + 1) / 2);
            const uint8_t* first = chroma;
            const uint8_t* second = chroma + planeBytes;
            const bool uFirst = code == fourcc("YU12");
            libyuv::I420ToRGB24(luma, line, uFirst ? first : second, line / 2,
                                uFirst ? second : first, line / 2, bgr.data, dstStride, width,
                                height);
        }
    }
    return Result::Converted;
}

} // namespace frame_conversion
