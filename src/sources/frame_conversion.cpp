#include "sources/frame_conversion.h"

#include <algorithm>

#include <cstring>
#include <iterator>
#include <string_view>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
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

// How far into the device's buffer the conversion reads: the last row of
// each plane needs only its pixels, not its padding. Chroma of an odd width
// or height covers the last column or row too, so its sizes round up; a
// row of NV12 or of packed 4:2:2 of an odd width ends with a whole pair.
std::size_t bytesRead(uint32_t code, int width, int height, int line)
{
    const std::size_t l = static_cast<std::size_t>(line);
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t chromaRows = (rows + 1) / 2;
    const std::size_t chromaColumns = (static_cast<std::size_t>(width) + 1) / 2;
    if (code == fourcc("NV12") || code == fourcc("NV21"))
        return l * rows + l * (chromaRows - 1) + 2 * chromaColumns;
    if (code == fourcc("YU12") || code == fourcc("YV12")) {
        // Two planes of half the line length; the second one's last row is short.
        const std::size_t chromaLine = l / 2;
        return l * rows + chromaLine * chromaRows + chromaLine * (chromaRows - 1) + chromaColumns;
    }
    if (code == fourcc("YUYV") || code == fourcc("UYVY")) // whole pairs of pixels
        return l * (rows - 1) + 4 * chromaColumns;
    return l * (rows - 1) + static_cast<std::size_t>(bytesPerPixel(code)) * width;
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
    // Luma, then for 4:2:0 chroma of half the rows at the same line length;
    // never less than the conversion reads of an odd size.
    const std::size_t planes =
        planar420(code) ? line * rows + line * ((rows + 1) / 2) : line * rows;
    return std::max(planes, bytesRead(code, width, height, static_cast<int>(line)));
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

namespace {

// Whether a decode that did not succeed still gave the whole picture: only
// libjpeg's warnings (its JWRN_ messages) let it go on to the last row.
// TurboJPEG's error code cannot tell: a warning earlier in the frame leaves
// its flag set when an error then stops the decode, and the picture is not
// there. The message can: libjpeg keeps the text of the first warning of a
// frame, and every error replaces it.
bool onlyWarned(tjhandle decoder)
{
    if (tjGetErrorCode(decoder) != TJERR_WARNING)
        return false;
    const std::string_view message = tjGetErrorStr2(decoder);
    constexpr std::string_view warnings[] = {
        "Corrupt JPEG data",
        "Premature end of JPEG file",
        "Warning: unknown JFIF revision",
        "Unknown Adobe color transform code",
        "Inconsistent progression sequence",
        "Invalid SOS parameters for sequential JPEG",
        "Application transferred too many scanlines",
    };
    return std::any_of(std::begin(warnings), std::end(warnings), [&](std::string_view warning) {
        return message.substr(0, warning.size()) == warning;
    });
}

// JPEG's YCbCr spans the full 0-255 range; the camera's other formats, the
// recording and the screen's conversions take BT.601's limited range.
// A grey camera's pixels span the full range too.
void fullToLimitedLuma(const VideoFrame& frame)
{
    cv::Mat luma(frame.height(), frame.width(), CV_8UC1, frame.lumaPlane());
    luma.convertTo(luma, CV_8U, 219.0 / 255.0, 16.0);
}

void fullToLimitedRange(const VideoFrame& frame)
{
    fullToLimitedLuma(frame);
    cv::Mat chroma(frame.height() / 2, frame.width(), CV_8UC1, frame.uPlane()); // U then V
    chroma.convertTo(chroma, CV_8U, 224.0 / 255.0, 128.0 - 128.0 * 224.0 / 255.0);
}

void neutralChroma(const VideoFrame& frame)
{
    std::memset(frame.uPlane(), 128, static_cast<std::size_t>(frame.width()) * frame.height() / 2);
}

// The decoder's one complaint that many cameras earn on every frame: bytes
// between the last scan's data and the end marker. It comes after every row
// is decoded, so the picture is whole.
// The complaint many cameras earn on every frame: bytes between the last
// row's data and the end marker. It comes once every row is written.
bool harmlessAtTheEnd(const std::string& text)
{
    return text.find("extraneous bytes before marker 0xd9") != std::string::npos;
}

// Complaints about the headers, not the picture's data: they come before
// the first row, so the frame is decoded once more without stopping.
bool harmlessBeforeTheRows(const std::string& text)
{
    constexpr std::string_view headers[] = {
        "Invalid SOS parameters for sequential JPEG",
        "Warning: unknown JFIF revision",
        "Unknown Adobe color transform code",
    };
    return std::any_of(std::begin(headers), std::end(headers), [&](std::string_view header) {
        return std::string_view(text).substr(0, header.size()) == header;
    });
}

// Whether the decoder reads the whole file, its end marker too, before it
// writes the first row: a JPEG of more than one scan (progressive, or one
// scan per component), also one whose only scan leaves components out.
// Entropy-coded data escapes its FF bytes, so FF DA is a scan's marker and
// FF C0 to FF C2 a frame header's.
bool readWholeBeforeTheRows(const uint8_t* bytes, std::size_t size)
{
    int scans = 0;
    int frameComponents = -1;
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (bytes[i] != 0xFF)
            continue;
        // The decoder takes the last frame header before the scan.
        if (bytes[i + 1] >= 0xC0 && bytes[i + 1] <= 0xC2 && i + 9 < size)
            frameComponents = bytes[i + 9];
        if (bytes[i + 1] == 0xDA) {
            if (++scans > 1)
                return true;
            if (i + 4 < size && bytes[i + 4] != frameComponents)
                return true;
        }
    }
    return false;
}

} // namespace

Result FrameConverter::decodeJpeg(const uint8_t* bytes, std::size_t size, int width, int height,
                                  VideoFrame& frame)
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
    // A frame of another size than the stream's is no frame of this stream;
    // where the caller names no size, no camera sends a frame larger than
    // 8K, and the picture's memory stays bounded.
    constexpr int kLargestSide = 8192;
    if ((width > 0 && jpegWidth != width) || (height > 0 && jpegHeight != height) ||
        jpegWidth > kLargestSide || jpegHeight > kLargestSide)
        return Result::Damaged;

    // Most cameras send 4:2:2 or 4:2:0 YCbCr: decoded to its planes, which
    // skips the decoder's colour conversion; the chroma is brought to 4:2:0.
    const bool yuvPlanes = (colourspace == TJCS_YCbCr || colourspace == TJCS_GRAY) &&
                           (subsampling == TJSAMP_420 || subsampling == TJSAMP_422 ||
                            subsampling == TJSAMP_444 || subsampling == TJSAMP_GRAY);
    const bool evenSize = jpegWidth % 2 == 0 && jpegHeight % 2 == 0;
    // Decoding stops at the first warning: the decoder keeps the text of
    // one complaint only, and a frame whose data is damaged (a short
    // segment, a bad code, a lost restart marker) may earn the harmless
    // complaint at its end as well. Stopped at the harmless one, the rows
    // are all written, except in a JPEG of several scans, which is decoded
    // once more without stopping. 0 for a picture to keep, the complaint
    // kept for the reader's log either way.
    bool warned = false;
    const auto decode = [&](const auto& run) {
        if (run(TJFLAG_STOPONWARNING) == 0)
            return 0;
        warned = true;
        m_warning = tjGetErrorStr2(decoder);
        if (tjGetErrorCode(decoder) == TJERR_FATAL)
            return -1;
        if (harmlessAtTheEnd(m_warning) && !readWholeBeforeTheRows(bytes, size))
            return 0;
        if (!harmlessAtTheEnd(m_warning) && !harmlessBeforeTheRows(m_warning))
            return -1;
        // Decoded whole: an error after the first warning still leaves the
        // warning's code, which onlyWarned sees through.
        return run(0) == 0 || onlyWarned(decoder) ? 0 : -1;
    };
    int status = 0;
    frame.chromaBetweenPixels = false;
    if (yuvPlanes && evenSize) {
        frame.layout = PixelLayout::I420;
        frame.chromaBetweenPixels = true;
        frame.image.create(jpegHeight * 3 / 2, jpegWidth, CV_8UC1);
        const int chromaWidth = jpegWidth / 2;
        unsigned char* planes[3] = {frame.lumaPlane(), frame.uPlane(), frame.vPlane()};
        int strides[3] = {jpegWidth, chromaWidth, chromaWidth};
        if (subsampling == TJSAMP_422 || subsampling == TJSAMP_444) {
            const int rows = jpegHeight;
            const int columns = subsampling == TJSAMP_444 ? jpegWidth : chromaWidth;
            m_chroma.resize(2 * static_cast<std::size_t>(rows) * columns);
            planes[1] = m_chroma.data();
            planes[2] = m_chroma.data() + static_cast<std::size_t>(rows) * columns;
            strides[1] = strides[2] = columns;
        } else if (subsampling == TJSAMP_GRAY) {
            planes[1] = planes[2] = nullptr;
        }
        // The accurate IDCT (no TJFLAG_FASTDCT): pictures are kept as evidence.
        status = decode([&](int flags) {
            return tjDecompressToYUVPlanes(decoder, bytes, static_cast<unsigned long>(size), planes,
                                           jpegWidth, strides, jpegHeight, flags);
        });
        if (status == 0) {
            if (subsampling == TJSAMP_422) {
                // Each chroma row of 4:2:0 is the mean of two rows of 4:2:2.
                for (int plane = 1; plane <= 2; ++plane)
                    libyuv::InterpolatePlane(
                        planes[plane], 2 * strides[plane], planes[plane] + strides[plane],
                        2 * strides[plane], plane == 1 ? frame.uPlane() : frame.vPlane(),
                        frame.chromaStride(), chromaWidth, jpegHeight / 2, 128);
            } else if (subsampling == TJSAMP_444) {
                for (int plane = 1; plane <= 2; ++plane)
                    libyuv::ScalePlane(planes[plane], strides[plane], jpegWidth, jpegHeight,
                                       plane == 1 ? frame.uPlane() : frame.vPlane(),
                                       frame.chromaStride(), chromaWidth, jpegHeight / 2,
                                       libyuv::kFilterBox);
            } else if (subsampling == TJSAMP_GRAY) {
                neutralChroma(frame);
            }
            fullToLimitedRange(frame);
        }
    } else {
        // Anything rarer (4:4:0, 4:1:1, CMYK, an odd size) goes through BGR.
        cv::Mat bgr(jpegHeight, jpegWidth, CV_8UC3);
        status = decode([&](int flags) {
            return tjDecompress2(decoder, bytes, static_cast<unsigned long>(size), bgr.data,
                                 jpegWidth, static_cast<int>(bgr.step), jpegHeight, TJPF_BGR,
                                 flags);
        });
        if (status == 0)
            frame = toFrame(bgr, frame);
    }
    // The decoder keeps the tables a frame defines for the frames after it
    // (most cameras send none and rely on the standard ones), also those
    // read after damage: a fresh one after any complaint, so that a damaged
    // frame spoils no other.
    if (status != 0 || warned)
        resetDecoder();
    return status != 0 ? Result::Damaged : Result::Converted;
}

VideoFrame FrameConverter::toFrame(const cv::Mat& bgr, VideoFrame& reuse)
{
    if (bgr.cols % 2 != 0 || bgr.rows % 2 != 0) {
        reuse.layout = PixelLayout::Bgr;
        reuse.image = bgr;
        return reuse;
    }
    reuse.layout = PixelLayout::I420;
    reuse.image.create(bgr.rows * 3 / 2, bgr.cols, CV_8UC1);
    libyuv::RGB24ToI420(bgr.data, static_cast<int>(bgr.step), reuse.lumaPlane(), reuse.lumaStride(),
                        reuse.uPlane(), reuse.chromaStride(), reuse.vPlane(), reuse.chromaStride(),
                        bgr.cols, bgr.rows);
    return reuse;
}

Result FrameConverter::convert(uint32_t code, int width, int height, int bytesPerLine,
                               const uint8_t* bytes, std::size_t size, VideoFrame& frame)
{
    if (!bytes || size == 0)
        return Result::Damaged;
    if (code == fourcc("MJPG") || code == fourcc("JPEG"))
        return decodeJpeg(bytes, size, width, height, frame);
    if (bytesPerPixel(code) == 0)
        return Result::Unsupported;
    if (width <= 0 || height <= 0)
        return Result::Damaged;
    const int line = lineLength(code, width, bytesPerLine);
    if (size < bytesRead(code, width, height, line))
        return Result::Damaged;
    if (width % 2 != 0 || height % 2 != 0)
        return convertToBgr(code, width, height, line, bytes, frame);

    frame.layout = PixelLayout::I420;
    frame.chromaBetweenPixels = false;
    frame.image.create(height * 3 / 2, width, CV_8UC1);
    uint8_t* y = frame.lumaPlane();
    uint8_t* u = frame.uPlane();
    uint8_t* v = frame.vPlane();
    const int yStride = frame.lumaStride();
    const int cStride = frame.chromaStride();
    const uint8_t* chroma = bytes + static_cast<std::size_t>(line) * height;
    if (code == fourcc("YUYV")) {
        libyuv::YUY2ToI420(bytes, line, y, yStride, u, cStride, v, cStride, width, height);
    } else if (code == fourcc("UYVY")) {
        libyuv::UYVYToI420(bytes, line, y, yStride, u, cStride, v, cStride, width, height);
    } else if (code == fourcc("NV12")) {
        libyuv::NV12ToI420(bytes, line, chroma, line, y, yStride, u, cStride, v, cStride, width,
                           height);
    } else if (code == fourcc("NV21")) {
        libyuv::NV21ToI420(bytes, line, chroma, line, y, yStride, u, cStride, v, cStride, width,
                           height);
    } else if (code == fourcc("YU12") || code == fourcc("YV12")) {
        // U then V (YV12: V then U), each of half the rows at half the line length.
        const std::size_t planeBytes = static_cast<std::size_t>(line / 2) * ((height + 1) / 2);
        const uint8_t* first = chroma;
        const uint8_t* second = chroma + planeBytes;
        const bool uFirst = code == fourcc("YU12");
        libyuv::I420Copy(bytes, line, uFirst ? first : second, line / 2, uFirst ? second : first,
                         line / 2, y, yStride, u, cStride, v, cStride, width, height);
    } else if (code == fourcc("GREY")) {
        libyuv::CopyPlane(bytes, line, y, yStride, width, height);
        fullToLimitedLuma(frame);
        neutralChroma(frame);
    } else if (code == fourcc("Y16 ")) {
        // Little-endian 16-bit luma: its high byte is the 8-bit picture.
        for (int row = 0; row < height; ++row) {
            const uint8_t* in = bytes + static_cast<std::size_t>(row) * line;
            uint8_t* out = y + static_cast<std::size_t>(row) * yStride;
            for (int x = 0; x < width; ++x)
                out[x] = in[2 * x + 1];
        }
        fullToLimitedLuma(frame);
        neutralChroma(frame);
    } else if (code == fourcc("BGR3")) {
        // libyuv's RGB24 is B, G, R in memory; its RAW is R, G, B.
        libyuv::RGB24ToI420(bytes, line, y, yStride, u, cStride, v, cStride, width, height);
    } else {
        libyuv::RAWToI420(bytes, line, y, yStride, u, cStride, v, cStride, width, height);
    }
    return Result::Converted;
}

// A frame of an odd width or height has no whole 4:2:0 chroma: kept in BGR.
Result FrameConverter::convertToBgr(uint32_t code, int width, int height, int line,
                                    const uint8_t* bytes, VideoFrame& frame)
{
    frame.layout = PixelLayout::Bgr;
    cv::Mat& bgr = frame.image;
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
        if (code == fourcc("NV12"))
            libyuv::NV12ToRGB24(luma, line, chroma, line, bgr.data, dstStride, width, height);
        else if (code == fourcc("NV21"))
            libyuv::NV21ToRGB24(luma, line, chroma, line, bgr.data, dstStride, width, height);
        else {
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

// cvtColor's I420 takes each chroma sample from one pixel; the earlier
// writer's converter averaged, and on a noisy sensor the extra chroma noise
// costs bits. So the chroma comes from the 2 x 2 mean. The three-row matrix
// (its last row unused) takes OpenCV's vectorised path, twice as fast as two
// rows.
void BgrToI420::convert(const cv::Mat& bgr, uint8_t* planes)
{
    const int w = bgr.cols;
    const int h = bgr.rows;
    cv::Mat all(h * 3 / 2, w, CV_8UC1, planes);
    cv::cvtColor(bgr, all, cv::COLOR_BGR2YUV_I420);
    cv::resize(bgr, m_half, cv::Size(w / 2, h / 2), 0.0, 0.0, cv::INTER_AREA);
    static const cv::Matx<float, 3, 4> kChroma(0.439f, -0.291f, -0.148f, 128.0f, //
                                               -0.071f, -0.368f, 0.439f, 128.0f, //
                                               0.0f, 0.0f, 0.0f, 0.0f);
    cv::transform(m_half, m_chroma, kChroma);
    const int luma = w * h;
    cv::Mat u(h / 2, w / 2, CV_8UC1, planes + luma);
    cv::Mat v(h / 2, w / 2, CV_8UC1, planes + luma + luma / 4);
    cv::Mat outputs[] = {u, v};
    const int pairs[] = {0, 0, 1, 1};
    cv::mixChannels(&m_chroma, 1, outputs, 2, pairs, 2);
}

} // namespace frame_conversion
