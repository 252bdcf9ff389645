// A device's frame turned into the program's frame (I420, or BGR for an odd
// size): whole and damaged JPEGs, padded lines (bytesperline), monochrome
// formats, every layout against OpenCV's own conversion, and the pool's
// buffer reused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include "sources/capture_format.h"
#include "sources/frame_conversion.h"

namespace {

using capture_format::fourcc;
using frame_conversion::FrameConverter;
using frame_conversion::Result;

std::vector<uint8_t> jpegOf(const cv::Mat& image)
{
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    return bytes;
}

// The frame as BGR, by OpenCV's conversion (not the program's own).
cv::Mat bgrOf(const VideoFrame& frame)
{
    if (frame.layout == PixelLayout::Bgr)
        return frame.image;
    cv::Mat bgr;
    cv::cvtColor(frame.image, bgr, cv::COLOR_YUV2BGR_I420);
    return bgr;
}

cv::Mat colourPicture(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at<cv::Vec3b>(y, x) = {static_cast<uint8_t>(x * 255 / width),
                                           static_cast<uint8_t>(y * 255 / height), 200};
    return picture;
}

TEST(FrameConversion, AJpegIsWholeOnlyWithItsStartAndEndMarkers)
{
    const std::vector<uint8_t> whole = jpegOf(colourPicture(64, 48));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool expected;
    };
    std::vector<uint8_t> padded = whole;
    padded.insert(padded.end(), 100, 0);
    std::vector<uint8_t> noStart = whole;
    noStart[0] = 0;
    const std::vector<Case> cases{
        {"a whole JPEG", whole, true},
        {"a whole JPEG followed by the buffer's zero padding", padded, true},
        {"cut short: no end marker", {whole.begin(), whole.begin() + whole.size() / 2}, false},
        {"no start marker", noStart, false},
        {"empty", {}, false},
        {"two bytes", {0xFF, 0xD8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_conversion::wholeJpeg(c.bytes.data(), c.bytes.size()), c.expected);
    }
}

TEST(FrameConversion, DamagedFramesAreToldApartFromGoodOnes)
{
    const cv::Mat picture = colourPicture(64, 48);
    const std::vector<uint8_t> whole = jpegOf(picture);
    std::vector<uint8_t> corrupt = whole;
    corrupt[2] = 0xFF;
    corrupt[3] = 0xC8; // a marker no decoder reads
    const std::vector<uint8_t> shortJpeg(whole.begin(), whole.begin() + whole.size() / 2);
    const std::vector<uint8_t> yuyv(64 * 48 * 2, 128);
    struct Case {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> bytes;
        Result expected;
    };
    const std::vector<Case> cases{
        {"a whole MJPG frame is converted", fourcc("MJPG"), whole, Result::Converted},
        {"an MJPG frame without its end is damaged", fourcc("MJPG"), shortJpeg, Result::Damaged},
        {"an MJPG frame that does not decode is damaged", fourcc("MJPG"), corrupt, Result::Damaged},
        {"an empty frame is damaged", fourcc("YUYV"), {}, Result::Damaged},
        {"a YUYV frame of half its bytes is damaged",
         fourcc("YUYV"),
         {yuyv.begin(), yuyv.begin() + yuyv.size() / 2},
         Result::Damaged},
        {"a whole YUYV frame is converted", fourcc("YUYV"), yuyv, Result::Converted},
        {"H.264 is not read", fourcc("H264"), whole, Result::Unsupported},
    };
    FrameConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFrame frame;
        EXPECT_EQ(converter.convert(c.code, 64, 48, 0, c.bytes.data(), c.bytes.size(), frame),
                  c.expected);
        if (c.expected == Result::Converted) {
            EXPECT_EQ(frame.size(), cv::Size(64, 48));
            EXPECT_EQ(frame.layout, PixelLayout::I420);
            EXPECT_TRUE(frame.usable());
        }
    }
}

// A JPEG as a camera makes it, by libjpeg-turbo.
std::vector<uint8_t> cameraJpeg(const cv::Mat& bgr, int subsampling, int flags = 0)
{
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(encoder, bgr.data, bgr.cols, static_cast<int>(bgr.step),
                                   bgr.rows, TJPF_BGR, &out, &size, subsampling, 90, flags);
    std::vector<uint8_t> bytes;
    if (status == 0)
        bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

// Where the first scan's entropy-coded data begins: after its SOS segment.
std::size_t scanData(const std::vector<uint8_t>& jpeg)
{
    for (std::size_t i = 2; i + 3 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            return i + 2 + (static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    return jpeg.size();
}

// A JPEG with a restart marker after every row of blocks, as some cameras
// send them; by libjpeg, since TurboJPEG sets no restart interval.
std::vector<uint8_t> jpegWithRestarts(const cv::Mat& bgr)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.restart_in_rows = 1;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgr.ptr<uint8_t>(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    jpeg_destroy_compress(&info);
    return bytes;
}

// The second restart marker renumbered, as when the data between two of
// them was lost.
std::vector<uint8_t> withWrongRestart(std::vector<uint8_t> jpeg)
{
    for (std::size_t i = scanData(jpeg); i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xD1) {
            jpeg[i + 1] = 0xD5;
            break;
        }
    return jpeg;
}

// Bytes a camera leaves between the scan and the end marker.
std::vector<uint8_t> withBytesBeforeEnd(std::vector<uint8_t> jpeg)
{
    jpeg.insert(jpeg.end() - 2, 40, 0x5A);
    return jpeg;
}

// The scan cut in the middle; the end marker is still there, as a camera
// that lost part of a frame sends it.
std::vector<uint8_t> cutMidScan(const std::vector<uint8_t>& jpeg)
{
    const std::size_t start = scanData(jpeg);
    std::vector<uint8_t> cut(jpeg.begin(),
                             jpeg.begin() + static_cast<long>((start + jpeg.size()) / 2));
    while (cut.back() == 0xFF)
        cut.pop_back();
    cut.insert(cut.end(), {0xFF, 0xD9});
    return cut;
}

// A run of one bits in the scan: no Huffman code is all ones.
std::vector<uint8_t> withBadCode(std::vector<uint8_t> jpeg)
{
    const std::size_t at = scanData(jpeg) + (jpeg.size() - scanData(jpeg)) / 3;
    const uint8_t ones[] = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    std::copy(std::begin(ones), std::end(ones), jpeg.begin() + static_cast<long>(at));
    return jpeg;
}

// Frames whose data the decoder finds corrupt are dropped as damaged, even
// when it still makes a picture of them; the bytes many cameras leave before
// the end marker are no reason to drop one.
TEST(FrameConversion, AnMjpgFrameWithCorruptDataIsDamaged)
{
    const cv::Mat even = colourPicture(160, 120);
    const cv::Mat odd = colourPicture(161, 121); // decoded through BGR
    const std::vector<uint8_t> camera = cameraJpeg(even, TJSAMP_422);
    const std::vector<uint8_t> oddCamera = cameraJpeg(odd, TJSAMP_420);
    const std::vector<uint8_t> progressive = cameraJpeg(even, TJSAMP_420, TJFLAG_PROGRESSIVE);
    const std::vector<uint8_t> restarts = jpegWithRestarts(even);
    ASSERT_FALSE(camera.empty());
    ASSERT_FALSE(oddCamera.empty());
    ASSERT_FALSE(progressive.empty());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const cv::Mat* picture;
        Result expected;
        const char* complaint; // part of the decoder's text, or empty for none
    };
    const std::vector<Case> cases{
        {"a good frame", camera, &even, Result::Converted, ""},
        {"bytes before the end marker", withBytesBeforeEnd(camera), &even, Result::Converted,
         "extraneous bytes before marker 0xd9"},
        {"a scan cut short", cutMidScan(camera), &even, Result::Damaged, "premature end"},
        {"an invalid Huffman code", withBadCode(camera), &even, Result::Damaged, "Huffman"},
        {"a good frame after damaged ones", camera, &even, Result::Converted, ""},
        {"restart markers", restarts, &even, Result::Converted, ""},
        {"a restart marker out of turn", withWrongRestart(restarts), &even, Result::Damaged,
         "instead of RST"},
        {"an invalid code and bytes before the end marker", withBytesBeforeEnd(withBadCode(camera)),
         &even, Result::Damaged, "Huffman"},
        {"an odd size with bytes before the end marker", withBytesBeforeEnd(oddCamera), &odd,
         Result::Converted, "extraneous bytes"},
        {"an odd size cut short", cutMidScan(oddCamera), &odd, Result::Damaged, "premature end"},
        {"a progressive frame with bytes before the end marker", withBytesBeforeEnd(progressive),
         &even, Result::Converted, "extraneous bytes"},
        {"a progressive frame cut short", cutMidScan(progressive), &even, Result::Damaged, ""},
    };
    FrameConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int width = c.picture->cols, height = c.picture->rows;
        VideoFrame frame;
        ASSERT_EQ(converter.convert(fourcc("MJPG"), width, height, 0, c.bytes.data(),
                                    c.bytes.size(), frame),
                  c.expected);
        const std::string complaint = converter.takeDecoderWarning();
        if (*c.complaint)
            EXPECT_NE(complaint.find(c.complaint), std::string::npos) << complaint;
        else if (c.expected == Result::Converted)
            EXPECT_EQ(complaint, "");
        if (c.expected == Result::Converted) {
            ASSERT_EQ(frame.size(), cv::Size(width, height));
            EXPECT_LT(cv::norm(bgrOf(frame), *c.picture, cv::NORM_L1) / (width * height * 3.0), 4.0)
                << "every row is decoded";
        }
    }
}

// Every even size is a usable frame, also a height that is not a multiple
// of 4 (capture cards of 1680x1050 or 720x486): the capture loop drops a
// frame that is not usable, so such a source would show nothing.
TEST(FrameConversion, FramesOfEveryEvenSizeAreUsable)
{
    struct Case {
        int width, height;
    };
    const std::vector<Case> cases{{8, 2}, {16, 6}, {720, 486}, {1680, 1050}, {1920, 1080}};
    FrameConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::vector<uint8_t> yuyv(static_cast<std::size_t>(c.width) * c.height * 2, 128);
        const std::vector<uint8_t> mjpg = jpegOf(colourPicture(c.width, c.height));
        for (const auto& [code, bytes] :
             {std::pair{fourcc("YUYV"), yuyv}, std::pair{fourcc("MJPG"), mjpg}}) {
            VideoFrame frame;
            ASSERT_EQ(
                converter.convert(code, c.width, c.height, 0, bytes.data(), bytes.size(), frame),
                Result::Converted);
            EXPECT_EQ(frame.layout, PixelLayout::I420);
            EXPECT_EQ(frame.size(), cv::Size(c.width, c.height));
            EXPECT_TRUE(frame.usable());
        }
    }
}

// A frame that failed to decode does not spoil the frames after it.
TEST(FrameConversion, AGoodFrameAfterACorruptOneIsDecoded)
{
    const std::vector<uint8_t> whole = jpegOf(colourPicture(64, 48));
    std::vector<uint8_t> corrupt = whole;
    corrupt[2] = 0xFF;
    corrupt[3] = 0xC8;
    FrameConverter converter;
    VideoFrame frame;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(
            converter.convert(fourcc("MJPG"), 64, 48, 0, corrupt.data(), corrupt.size(), frame),
            Result::Damaged);
        EXPECT_EQ(converter.convert(fourcc("MJPG"), 64, 48, 0, whole.data(), whole.size(), frame),
                  Result::Converted);
    }
}

// A JPEG by TurboJPEG at the given chroma subsampling.
std::vector<uint8_t> turboJpeg(const cv::Mat& picture, int sampling)
{
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(encoder, picture.data, picture.cols, static_cast<int>(picture.step),
                          picture.rows, TJPF_BGR, &out, &size, sampling, 90, 0),
              0);
    std::vector<uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

std::size_t markerAt(const std::vector<uint8_t>& bytes, uint8_t marker)
{
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == marker)
            return i;
    ADD_FAILURE() << "no marker " << int(marker);
    return 0;
}

// A scan that does not end at the last coefficient: the decoder warns
// (parameters not those of a sequential JPEG) and reads on.
std::vector<uint8_t> withOddScanParameters(std::vector<uint8_t> bytes)
{
    const std::size_t sos = markerAt(bytes, 0xDA);
    const std::size_t components = bytes[sos + 4];
    bytes[sos + 5 + 2 * components + 1] = 62; // the scan's last coefficient
    return bytes;
}

// Two codes of one bit in the first Huffman table (its count of codes kept):
// the header reads, the decode stops with an error when it builds the table.
std::vector<uint8_t> withBogusHuffmanTable(std::vector<uint8_t> bytes)
{
    const std::size_t counts = markerAt(bytes, 0xC4) + 5; // codes per length, 1 to 16 bits
    std::size_t longer = 1;
    while (bytes[counts + longer] < 2)
        ++longer;
    bytes[counts] += 2;
    bytes[counts + longer] -= 2;
    return bytes;
}

// A JPEG the decoder only warns about is a picture; one it stops decoding
// is damaged, also when a warning came before the error (TurboJPEG then
// calls the error a warning, and the frame would hold no picture).
TEST(FrameConversion, AJpegIsConvertedDespiteWarningsButNotDespiteAnError)
{
    struct Case {
        const char* name;
        int width, height, sampling;
        bool error;
    };
    const std::vector<Case> cases{
        {"4:2:0 with odd scan parameters", 32, 16, TJSAMP_420, false},
        {"grey with odd scan parameters", 32, 16, TJSAMP_GRAY, false},
        {"odd size (through BGR) with odd scan parameters", 17, 9, TJSAMP_420, false},
        {"4:2:0 with odd scan parameters and a bogus table", 32, 16, TJSAMP_420, true},
        {"4:2:2 with odd scan parameters and a bogus table", 32, 16, TJSAMP_422, true},
        {"grey with odd scan parameters and a bogus table", 32, 16, TJSAMP_GRAY, true},
        {"odd size with odd scan parameters and a bogus table", 17, 9, TJSAMP_420, true},
    };
    FrameConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat picture = colourPicture(c.width, c.height);
        const std::vector<uint8_t> whole = turboJpeg(picture, c.sampling);
        std::vector<uint8_t> bytes = withOddScanParameters(whole);
        if (c.error)
            bytes = withBogusHuffmanTable(bytes);
        // A frame that held a picture before: a failed decode must not
        // pass it off as this one.
        VideoFrame frame;
        ASSERT_EQ(converter.convert(fourcc("MJPG"), c.width, c.height, 0, whole.data(),
                                    whole.size(), frame),
                  Result::Converted);
        const Result result = converter.convert(fourcc("MJPG"), c.width, c.height, 0, bytes.data(),
                                                bytes.size(), frame);
        const std::string warning = converter.takeDecoderWarning();
        if (c.error) {
            EXPECT_EQ(result, Result::Damaged);
        } else {
            ASSERT_EQ(result, Result::Converted);
            EXPECT_NE(warning.find("Invalid SOS parameters"), std::string::npos) << warning;
            EXPECT_EQ(frame.size(), cv::Size(c.width, c.height));
            const cv::Mat expected =
                c.sampling == TJSAMP_GRAY ? cv::imdecode(whole, cv::IMREAD_COLOR) : picture;
            EXPECT_LT(cv::norm(bgrOf(frame), expected, cv::NORM_L1) / (c.width * c.height * 3.0),
                      6.0);
        }
        // The decoder is whole again for the next frame.
        EXPECT_EQ(converter.convert(fourcc("MJPG"), c.width, c.height, 0, whole.data(),
                                    whole.size(), frame),
                  Result::Converted);
    }
}

// A JPEG as most cameras send it: without Huffman tables (the decoder takes
// the standard ones, which TurboJPEG encodes with).
std::vector<uint8_t> withoutHuffmanTables(std::vector<uint8_t> bytes)
{
    const std::size_t sos = markerAt(bytes, 0xDA);
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < bytes.size();) {
        if (i < sos && bytes[i] == 0xFF && bytes[i + 1] == 0xC4) {
            i += 2 + (bytes[i + 2] << 8 | bytes[i + 3]);
            continue;
        }
        out.push_back(bytes[i++]);
    }
    return out;
}

// A damaged frame (dropped) that defines a bogus table after the damage
// does not spoil the frames after it that rely on the standard tables.
TEST(FrameConversion, TablesOfADamagedFrameDoNotStayForTheNext)
{
    const cv::Mat picture = colourPicture(32, 16);
    const std::vector<uint8_t> good = withoutHuffmanTables(turboJpeg(picture, TJSAMP_422));
    const std::size_t sos = markerAt(good, 0xDA);
    const std::size_t data = sos + 2 + (good[sos + 2] << 8 | good[sos + 3]);
    std::vector<uint8_t> damaged(good.begin(), good.begin() + static_cast<long>(data + 8));
    // The scan cut short by a table of two one-bit codes for DC table 0.
    const std::vector<uint8_t> bogusTable{0xFF, 0xC4, 0x00, 0x15, 0x00, 2, 0, 0, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 1};
    damaged.insert(damaged.end(), bogusTable.begin(), bogusTable.end());
    damaged.insert(damaged.end(), {0xFF, 0xD9});

    FrameConverter converter;
    VideoFrame frame;
    ASSERT_EQ(converter.convert(fourcc("MJPG"), 32, 16, 0, good.data(), good.size(), frame),
              Result::Converted);
    EXPECT_EQ(converter.convert(fourcc("MJPG"), 32, 16, 0, damaged.data(), damaged.size(), frame),
              Result::Damaged);
    converter.takeDecoderWarning();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("frame " + std::to_string(round + 1) + " after the damaged one");
        ASSERT_EQ(converter.convert(fourcc("MJPG"), 32, 16, 0, good.data(), good.size(), frame),
                  Result::Converted);
        EXPECT_EQ(converter.takeDecoderWarning(), "");
        EXPECT_LT(cv::norm(bgrOf(frame), picture, cv::NORM_L1) / (32 * 16 * 3.0), 6.0);
    }
}

TEST(FrameConversion, AnMjpgFrameIsDecodedIntoTheSameBuffer)
{
    const cv::Mat picture = colourPicture(320, 240);
    const std::vector<uint8_t> bytes = jpegOf(picture);
    FrameConverter converter;
    VideoFrame frame = VideoFrame::i420(cv::Mat(240 * 3 / 2, 320, CV_8UC1));
    const uint8_t* buffer = frame.image.data;
    ASSERT_EQ(converter.convert(fourcc("MJPG"), 320, 240, 0, bytes.data(), bytes.size(), frame),
              Result::Converted);
    EXPECT_EQ(frame.image.data, buffer)
        << "a frame of the right size is decoded into its own buffer";
    EXPECT_LT(cv::norm(bgrOf(frame), picture, cv::NORM_L1) / (320.0 * 240 * 3), 4.0);
}

// 1366 pixels in lines of 1408: read with the driver's line length, the
// picture is not sheared.
TEST(FrameConversion, PaddedLinesAreReadWithTheDevicesLineLength)
{
    const int width = 1366, height = 16, stride = 1408;
    struct Case {
        const char* name;
        uint32_t code;
        int bytesPerPixel;
    };
    const std::vector<Case> cases{
        {"YUYV", fourcc("YUYV"), 2}, {"UYVY", fourcc("UYVY"), 2}, {"GREY", fourcc("GREY"), 1},
        {"Y16", fourcc("Y16 "), 2},  {"NV12", fourcc("NV12"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int line = stride * c.bytesPerPixel;
        std::vector<uint8_t> bytes(frame_conversion::frameBytes(c.code, width, height, line), 0xEE);
        // Luma: a vertical edge at x = 683 in every row; the padding bright.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const uint8_t luma = x < width / 2 ? 30 : 220;
                uint8_t* row = bytes.data() + static_cast<size_t>(y) * line;
                if (c.code == fourcc("YUYV")) {
                    row[2 * x] = luma;
                    row[2 * x + 1] = 128;
                } else if (c.code == fourcc("UYVY")) {
                    row[2 * x + 1] = luma;
                    row[2 * x] = 128;
                } else if (c.code == fourcc("Y16 ")) {
                    row[2 * x] = 0x11;
                    row[2 * x + 1] = luma;
                } else {
                    row[x] = luma;
                }
            }
        if (c.code == fourcc("NV12"))
            std::fill(bytes.begin() + static_cast<long>(line) * height, bytes.end(), 128);
        FrameConverter converter;
        VideoFrame frame;
        ASSERT_EQ(converter.convert(c.code, width, height, line, bytes.data(), bytes.size(), frame),
                  Result::Converted);
        ASSERT_EQ(frame.size(), cv::Size(width, height));
        cv::Mat grey;
        cv::cvtColor(bgrOf(frame), grey, cv::COLOR_BGR2GRAY);
        for (int y = 0; y < height; ++y) {
            EXPECT_LT(grey.at<uint8_t>(y, width / 2 - 4), 60) << "row " << y << " is sheared";
            EXPECT_GT(grey.at<uint8_t>(y, width / 2 + 4), 180) << "row " << y << " is sheared";
        }
    }
}

// Bytes that end where an unreadable page begins, as a device's buffer may:
// a conversion that reads one byte past the frame stops the test there.
class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t size)
        : m_page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))
    {
        const std::size_t pages = (size + m_page - 1) / m_page;
        m_length = (pages + 1) * m_page;
        void* start =
            mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED)
            throw std::runtime_error("no memory for the frame");
        m_start = static_cast<uint8_t*>(start);
        mprotect(m_start + pages * m_page, m_page, PROT_NONE);
        m_bytes = m_start + pages * m_page - size;
        std::memset(m_bytes, 128, size);
    }
    ~GuardedBytes() { munmap(m_start, m_length); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    const uint8_t* data() const { return m_bytes; }

  private:
    std::size_t m_page;
    std::size_t m_length = 0;
    uint8_t* m_start = nullptr;
    uint8_t* m_bytes = nullptr;
};

// The bytes a frame needs, counted by hand from its planes: the last row of
// a plane needs its pixels only, not the padding after them. A frame of
// those bytes is converted without a read past its end; one byte fewer is
// damaged.
TEST(FrameConversion, AFrameIsReadOnlyWhenItHoldsEveryByteTheConversionReads)
{
    struct Case {
        const char* name;
        uint32_t code;
        int width, height, bytesPerLine;
        std::size_t needed;
    };
    const std::vector<Case> cases{
        // Luma 6 x 4, U and V 3 x 2.
        {"YU12 without padding", fourcc("YU12"), 6, 4, 0, 24 + 6 + 6},
        // Luma in lines of 8; U and V in lines of 4, two rows each, V's
        // last row of 3 pixels.
        {"YU12 in padded lines", fourcc("YU12"), 6, 4, 8, 32 + 8 + 4 + 3},
        {"YV12 in padded lines", fourcc("YV12"), 6, 4, 8, 32 + 8 + 4 + 3},
        {"YU12 of 640 in lines of 704", fourcc("YU12"), 640, 480, 704,
         704 * 480 + 352 * 240 + 352 * 239 + 320},
        // 7 x 5: chroma of 4 x 3 in lines of 5 (10 / 2).
        {"YU12 of an odd size in padded lines", fourcc("YU12"), 7, 5, 10, 50 + 15 + 10 + 4},
        {"NV12 without padding", fourcc("NV12"), 6, 4, 0, 24 + 12},
        {"NV21 in padded lines", fourcc("NV21"), 6, 4, 8, 32 + 8 + 6},
        // Four U, V pairs cover 7 columns: 8 bytes on the last chroma row.
        {"NV12 of an odd size", fourcc("NV12"), 7, 5, 0, 35 + 7 + 7 + 8},
        {"YUYV in padded lines", fourcc("YUYV"), 6, 4, 16, 16 * 3 + 12},
        // The last pixel is read as a whole pair: 16 bytes on the last row.
        {"UYVY of an odd size", fourcc("UYVY"), 7, 5, 0, 14 * 4 + 16},
        {"GREY of an odd size in padded lines", fourcc("GREY"), 7, 5, 8, 8 * 4 + 7},
        {"BGR3 in padded lines", fourcc("BGR3"), 6, 4, 20, 20 * 3 + 18},
    };
    FrameConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFrame frame;
        const GuardedBytes exact(c.needed);
        ASSERT_EQ(converter.convert(c.code, c.width, c.height, c.bytesPerLine, exact.data(),
                                    c.needed, frame),
                  Result::Converted);
        EXPECT_EQ(frame.size(), cv::Size(c.width, c.height));
        const GuardedBytes oneShort(c.needed - 1);
        EXPECT_EQ(converter.convert(c.code, c.width, c.height, c.bytesPerLine, oneShort.data(),
                                    c.needed - 1, frame),
                  Result::Damaged);
        EXPECT_GE(frame_conversion::frameBytes(c.code, c.width, c.height, c.bytesPerLine), c.needed)
            << "a buffer of the frame's size holds what the conversion reads";
    }
}

TEST(FrameConversion, MonochromeFramesAreGreyPictures)
{
    std::vector<uint8_t> grey(8 * 4, 77);
    std::vector<uint8_t> wide(8 * 4 * 2);
    for (size_t i = 0; i < wide.size(); i += 2) {
        wide[i] = 0xFF; // the low byte is dropped
        wide[i + 1] = 77;
    }
    FrameConverter converter;
    for (const auto& [code, bytes] :
         {std::pair{fourcc("GREY"), grey}, std::pair{fourcc("Y16 "), wide}}) {
        SCOPED_TRACE(capture_format::fourccText(code));
        VideoFrame frame;
        ASSERT_EQ(converter.convert(code, 8, 4, 0, bytes.data(), bytes.size(), frame),
                  Result::Converted);
        const cv::Vec3b pixel = bgrOf(frame).at<cv::Vec3b>(2, 3);
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(pixel[channel], 77, 1) << "a grey camera's level is kept, not darkened";
    }
}

// Frames of an odd width or height have no whole 4:2:0 chroma: they stay
// BGR, at their own size.
TEST(FrameConversion, AFrameOfAnOddSizeStaysBgr)
{
    std::vector<uint8_t> grey(7 * 5, 90);
    FrameConverter converter;
    VideoFrame frame;
    ASSERT_EQ(converter.convert(fourcc("GREY"), 7, 5, 0, grey.data(), grey.size(), frame),
              Result::Converted);
    EXPECT_EQ(frame.layout, PixelLayout::Bgr);
    EXPECT_EQ(frame.size(), cv::Size(7, 5));
    EXPECT_EQ(frame.image.at<cv::Vec3b>(4, 6), cv::Vec3b(90, 90, 90));
}

// Every layout a camera sends, built from one noisy colour picture, comes
// out as the same picture the earlier BGR conversion gave (OpenCV's, and
// libjpeg-turbo's for MJPG).
TEST(FrameConversion, EveryLayoutGivesThePictureOfTheBgrConversion)
{
    const int width = 160, height = 120;
    cv::Mat picture = colourPicture(width, height);
    cv::Mat noise(height, width, CV_16SC3);
    cv::RNG(7).fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(12));
    cv::add(picture, noise, picture, cv::noArray(), CV_8UC3);

    cv::Mat i420;
    cv::cvtColor(picture, i420, cv::COLOR_BGR2YUV_I420);
    const uint8_t* y = i420.data;
    const uint8_t* u = y + width * height;
    const uint8_t* v = u + width * height / 4;
    const auto packed = [&](bool yuyv) {
        std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 2);
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < width; x += 2) {
                uint8_t* out = bytes.data() + (static_cast<size_t>(row) * width + x) * 2;
                const int c = (row / 2) * (width / 2) + x / 2;
                const uint8_t y0 = y[row * width + x], y1 = y[row * width + x + 1];
                if (yuyv) {
                    out[0] = y0, out[1] = u[c], out[2] = y1, out[3] = v[c];
                } else {
                    out[0] = u[c], out[1] = y0, out[2] = v[c], out[3] = y1;
                }
            }
        return bytes;
    };
    const auto semiPlanar = [&](bool uFirst) {
        std::vector<uint8_t> bytes(y, y + width * height);
        for (int c = 0; c < width * height / 4; ++c) {
            bytes.push_back(uFirst ? u[c] : v[c]);
            bytes.push_back(uFirst ? v[c] : u[c]);
        }
        return bytes;
    };
    std::vector<uint8_t> yv12(y, y + width * height);
    yv12.insert(yv12.end(), v, v + width * height / 4);
    yv12.insert(yv12.end(), u, u + width * height / 4);
    cv::Mat rgb;
    cv::cvtColor(picture, rgb, cv::COLOR_BGR2RGB);
    const auto jpeg = [&](int sampling) {
        tjhandle encoder = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        EXPECT_EQ(tjCompress2(encoder, picture.data, width, static_cast<int>(picture.step), height,
                              TJPF_BGR, &out, &size, sampling, 95, 0),
                  0);
        std::vector<uint8_t> bytes(out, out + size);
        tjFree(out);
        tjDestroy(encoder);
        return bytes;
    };

    struct Case {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases{
        {"YUYV", fourcc("YUYV"), packed(true)},
        {"UYVY", fourcc("UYVY"), packed(false)},
        {"NV12", fourcc("NV12"), semiPlanar(true)},
        {"NV21", fourcc("NV21"), semiPlanar(false)},
        {"YU12", fourcc("YU12"), std::vector<uint8_t>(i420.datastart, i420.dataend)},
        {"YV12", fourcc("YV12"), yv12},
        {"BGR3", fourcc("BGR3"), std::vector<uint8_t>(picture.datastart, picture.dataend)},
        {"RGB3", fourcc("RGB3"), std::vector<uint8_t>(rgb.datastart, rgb.dataend)},
        {"MJPG 4:2:0", fourcc("MJPG"), jpeg(TJSAMP_420)},
        {"MJPG 4:2:2", fourcc("MJPG"), jpeg(TJSAMP_422)},
        {"MJPG 4:4:4", fourcc("MJPG"), jpeg(TJSAMP_444)},
        {"MJPG grey", fourcc("MJPG"), jpeg(TJSAMP_GRAY)},
    };
    FrameConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The earlier conversion: OpenCV's from the layout the bytes hold,
        // the JPEG decoder's own for MJPG.
        cv::Mat expected;
        const bool greyJpeg = std::string(c.name) == "MJPG grey";
        if (c.code == fourcc("MJPG"))
            expected = cv::imdecode(c.bytes, cv::IMREAD_COLOR);
        else if (c.code == fourcc("BGR3") || c.code == fourcc("RGB3"))
            expected = picture;
        else
            cv::cvtColor(i420, expected, cv::COLOR_YUV2BGR_I420);

        VideoFrame frame;
        ASSERT_EQ(
            converter.convert(c.code, width, height, 0, c.bytes.data(), c.bytes.size(), frame),
            Result::Converted);
        ASSERT_EQ(frame.layout, PixelLayout::I420);
        ASSERT_EQ(frame.size(), cv::Size(width, height));
        // A source with full chroma (RGB, JPEG 4:4:4) keeps it only at the
        // 4:2:0 resolution: compared at half size, where each pixel is the
        // mean of a 2 x 2 block.
        const bool fullChroma = c.code == fourcc("BGR3") || c.code == fourcc("RGB3") ||
                                std::string(c.name) == "MJPG 4:4:4";
        if (fullChroma) {
            cv::Mat halfExpected, halfFrame;
            cv::resize(expected, halfExpected, {width / 2, height / 2}, 0, 0, cv::INTER_AREA);
            cv::resize(bgrOf(frame), halfFrame, {width / 2, height / 2}, 0, 0, cv::INTER_AREA);
            EXPECT_GT(cv::PSNR(halfFrame, halfExpected), 33.0);
        } else if (!greyJpeg) {
            EXPECT_GT(cv::PSNR(bgrOf(frame), expected), 33.0);
        }
        // Chroma resolution aside, the luma is the same picture's.
        cv::Mat expectedGrey, grey;
        cv::cvtColor(expected, expectedGrey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(bgrOf(frame), grey, cv::COLOR_BGR2GRAY);
        EXPECT_GT(cv::PSNR(grey, expectedGrey), 40.0);
    }
}

} // namespace

// Where the caller names no size, a JPEG's own header decides it, up to 8K
// a side: a header that claims more (damage, or a crafted frame) would take
// hundreds of megabytes.
TEST(FrameConversion, AJpegLargerThan8KASideIsRefused)
{
    FrameConverter converter;
    for (const auto& [width, fits] : {std::pair{8192, true}, std::pair{8194, false}}) {
        SCOPED_TRACE(std::to_string(width) + " wide");
        const std::vector<uint8_t> bytes = turboJpeg(colourPicture(width, 16), TJSAMP_420);
        VideoFrame frame;
        EXPECT_EQ(converter.convert(fourcc("MJPG"), 0, 0, 0, bytes.data(), bytes.size(), frame),
                  fits ? Result::Converted : Result::Damaged);
    }
}
