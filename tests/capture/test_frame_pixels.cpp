// A camera frame's pictures from the I420 path look as they did when every
// frame was BGR: the saved JPEG, the live view and the full-screen view.

#include <gtest/gtest.h>

#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/capture_files.h"
#include "capture/engine_fakes.h"
#include "capture/frame_drawing.h"
#include "capture/frame_pixels.h"
#include "sources/capture_format.h"
#include "sources/frame_conversion.h"

using namespace enginetest;

namespace {

// A lit scene with detail.
cv::Mat smoothScene(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(40 + x * 160 / width), static_cast<uchar>(y % 200),
                          static_cast<uchar>(((x / 24 + y / 24) % 2) * 120 + 60));
    return picture;
}

// The scene under sensor noise, as a camera sees it: strong
// in brightness, weaker in colour (a camera's own processing smooths the
// colour noise most).
cv::Mat cameraPicture(int width, int height)
{
    const cv::Mat picture = smoothScene(width, height);
    cv::RNG random(11);
    cv::Mat brightness(height, width, CV_16SC1);
    random.fill(brightness, cv::RNG::NORMAL, 0, 12);
    cv::Mat colour(height, width, CV_16SC3);
    random.fill(colour, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(3));
    cv::Mat noise;
    cv::merge(std::vector<cv::Mat>{brightness, brightness, brightness}, noise);
    noise += colour;
    cv::Mat noisy;
    cv::add(picture, noise, noisy, cv::noArray(), CV_8UC3);
    return noisy;
}

// The picture as a YUYV camera sends it.
std::vector<uint8_t> yuyvOf(const cv::Mat& bgr)
{
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int width = bgr.cols, height = bgr.rows;
    const uint8_t* y = i420.data;
    const uint8_t* u = y + width * height;
    const uint8_t* v = u + width * height / 4;
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 2);
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; x += 2) {
            uint8_t* out = bytes.data() + (static_cast<size_t>(row) * width + x) * 2;
            const int c = (row / 2) * (width / 2) + x / 2;
            out[0] = y[row * width + x];
            out[1] = u[c];
            out[2] = y[row * width + x + 1];
            out[3] = v[c];
        }
    return bytes;
}

cv::Mat savedPicture(const cv::Mat& bgr, const fs::path& path)
{
    EXPECT_EQ(capture_files::writePictureAtomically(bgr, path), "");
    return cv::imread(path.string(), cv::IMREAD_COLOR);
}

} // namespace

// The earlier path made BGR from the camera's frame (OpenCV for YUYV,
// libjpeg-turbo for MJPG) and saved that; the new one converts the frame to
// I420 in the reader and makes BGR only for the picture.
TEST(FramePixels, PicturesOfTheI420PathMatchThoseOfTheBgrPath)
{
    using capture_format::fourcc;
    TempFolder folder;
    const int width = 1280, height = 720;
    const cv::Mat scene = cameraPicture(width, height);
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", scene, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    const std::vector<uint8_t> yuyv = yuyvOf(scene);

    struct Case {
        const char* name;
        uint32_t code;
        const std::vector<uint8_t>& bytes;
        cv::Mat earlierBgr;
    };
    cv::Mat fromYuyv;
    cv::cvtColor(cv::Mat(height, width, CV_8UC2, const_cast<uint8_t*>(yuyv.data())), fromYuyv,
                 cv::COLOR_YUV2BGR_YUYV);
    const Case cases[] = {
        {"a YUYV capture card", fourcc("YUYV"), yuyv, fromYuyv},
        {"an MJPG camera", fourcc("MJPG"), jpeg, cv::imdecode(jpeg, cv::IMREAD_COLOR)},
    };
    frame_conversion::FrameConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFrame frame;
        ASSERT_EQ(
            converter.convert(c.code, width, height, 0, c.bytes.data(), c.bytes.size(), frame),
            frame_conversion::Result::Converted);
        ASSERT_EQ(frame.layout, PixelLayout::I420);

        const fs::path earlierPath = folder.path() / (std::string(c.name) + " earlier.jpg");
        const fs::path newPath = folder.path() / (std::string(c.name) + " new.jpg");
        const cv::Mat earlier = savedPicture(c.earlierBgr, earlierPath);
        const cv::Mat now = savedPicture(frame_pixels::bgrImage(frame), newPath);
        ASSERT_EQ(now.size(), earlier.size()) << "the picture's size changed";
        EXPECT_GT(cv::PSNR(now, earlier), 40.0);
        EXPECT_GT(cv::PSNR(now, scene), cv::PSNR(earlier, scene) - 0.5)
            << "further from the scene than the earlier picture";
        const double sizeRatio = static_cast<double>(fs::file_size(newPath)) /
                                 static_cast<double>(fs::file_size(earlierPath));
        EXPECT_NEAR(sizeRatio, 1.0, 0.1) << "the JPEG's quality changed";

        // The full-screen view, made from the whole frame.
        const VideoFrame earlierFrame(c.earlierBgr);
        const cv::Mat fullScreen = composeFullScreen(frame, "status", "");
        ASSERT_EQ(fullScreen.size(), cv::Size(width, height));
        EXPECT_GT(cv::PSNR(fullScreen, composeFullScreen(earlierFrame, "status", "")), 40.0);
    }
}

// The live view is scaled in YUV and converted at its own size: the same
// picture as the BGR frame scaled. (Compared without noise, which two
// scalers sample at slightly different places; the colour planes are
// interpolated, not repeated, so sharp colour edges differ most.)
TEST(FramePixels, TheLiveViewOfAnI420FrameIsThePictureOfItsBgrFrame)
{
    for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(1280, 720), cv::Size(640, 480)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const cv::Mat scene = smoothScene(size.width, size.height);
        const VideoFrame i420 = frame_pixels::i420FromBgr(scene);
        const cv::Mat shown = liveViewImage(i420);
        ASSERT_EQ(shown.size(), cv::Size(kLiveViewWidth, kLiveViewHeight));
        // The ideal: the frame's area mean at the view's size.
        cv::Mat ideal;
        cv::resize(frame_pixels::bgrImage(i420), ideal, shown.size(), 0, 0, cv::INTER_AREA);
        cv::cvtColor(ideal, ideal, cv::COLOR_BGR2RGB);
        const cv::Mat earlier = liveViewImage(VideoFrame(frame_pixels::bgrImage(i420)));
        EXPECT_GT(cv::PSNR(shown, earlier), 32.0) << "not the same picture";
        // A camera's 1080p is shrunk by 1.8: there the colour planes, kept at
        // their own detail, come out nearer the ideal than before.
        if (size.width >= 1920) {
            EXPECT_GT(cv::PSNR(shown, ideal), cv::PSNR(earlier, ideal));
        }
        // RGB order, as the window takes it: the red-heavy corner stays red.
        const cv::Vec3b corner = shown.at<cv::Vec3b>(5, 5);
        EXPECT_GT(corner[0], corner[2]);
    }
}

// A BGR frame's pixels are shared with the recording: the full-screen view
// draws on a copy, and the live view is made at its own size.
TEST(FramePixels, TheViewsNeverDrawOnTheFrame)
{
    for (const bool i420 : {false, true}) {
        SCOPED_TRACE(i420 ? "I420" : "BGR");
        const cv::Mat scene = cameraPicture(320, 240);
        const VideoFrame frame = i420 ? frame_pixels::i420FromBgr(scene) : VideoFrame(scene);
        const cv::Mat before = frame.image.clone();
        const cv::Mat shown = composeFullScreen(frame, "status", "a warning");
        EXPECT_EQ(cv::norm(frame.image, before, cv::NORM_INF), 0.0);
        EXPECT_NE(cv::norm(frame_pixels::bgrImage(frame), shown, cv::NORM_INF), 0.0)
            << "the overlay was not drawn";
        const cv::Mat live = liveViewImage(frame);
        EXPECT_EQ(live.size(), cv::Size(kLiveViewWidth, kLiveViewHeight));
        EXPECT_EQ(live.type(), CV_8UC3);
    }
}
