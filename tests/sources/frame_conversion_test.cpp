// A device's frame turned into the program's frame (I420, or BGR for an odd
// size): whole and damaged JPEGs, padded lines (bytesperline), monochrome
// formats, every layout against OpenCV's own conversion, and the pool's
// buffer reused.

#include <gtest/gtest.h>

#include <vector>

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
            EXPECT_EQ(warning, "");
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

// A damaged frame that the decoder reads to its end with a warning, and
// that defines a bogus table after the damage, does not spoil the frames
// after it that rely on the standard tables.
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
              Result::Converted);
    EXPECT_NE(converter.takeDecoderWarning(), "");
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
