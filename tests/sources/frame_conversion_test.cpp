// A device's frame turned into the program's BGR frame: whole and damaged
// JPEGs, padded lines (bytesperline), monochrome formats, and the pool's
// buffer reused.

#include <gtest/gtest.h>

#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
        cv::Mat frame;
        EXPECT_EQ(converter.convert(c.code, 64, 48, 0, c.bytes.data(), c.bytes.size(), frame),
                  c.expected);
        if (c.expected == Result::Converted) {
            EXPECT_EQ(frame.size(), cv::Size(64, 48));
            EXPECT_EQ(frame.type(), CV_8UC3);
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
    cv::Mat frame;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(
            converter.convert(fourcc("MJPG"), 64, 48, 0, corrupt.data(), corrupt.size(), frame),
            Result::Damaged);
        EXPECT_EQ(converter.convert(fourcc("MJPG"), 64, 48, 0, whole.data(), whole.size(), frame),
                  Result::Converted);
    }
}

TEST(FrameConversion, AnMjpgFrameIsDecodedIntoTheSameBuffer)
{
    const cv::Mat picture = colourPicture(320, 240);
    const std::vector<uint8_t> bytes = jpegOf(picture);
    FrameConverter converter;
    cv::Mat frame(240, 320, CV_8UC3);
    const uint8_t* buffer = frame.data;
    ASSERT_EQ(converter.convert(fourcc("MJPG"), 320, 240, 0, bytes.data(), bytes.size(), frame),
              Result::Converted);
    EXPECT_EQ(frame.data, buffer) << "a frame of the right size is decoded into its own buffer";
    EXPECT_LT(cv::norm(frame, picture, cv::NORM_L1) / (320.0 * 240 * 3), 4.0);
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
        cv::Mat frame;
        ASSERT_EQ(converter.convert(c.code, width, height, line, bytes.data(), bytes.size(), frame),
                  Result::Converted);
        ASSERT_EQ(frame.size(), cv::Size(width, height));
        cv::Mat grey;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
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
        cv::Mat frame;
        ASSERT_EQ(converter.convert(code, 8, 4, 0, bytes.data(), bytes.size(), frame),
                  Result::Converted);
        EXPECT_EQ(frame.at<cv::Vec3b>(2, 3), cv::Vec3b(77, 77, 77));
    }
}

} // namespace
