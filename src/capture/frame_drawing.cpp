/*
 * Makes the pictures for the two views from a frame, and a placeholder for when there is none,
 * each in an image of its own so that the frame's pixels stay as they were. The live view's image
 * comes out in RGB order, the other two in BGR.
 */
#include "capture/frame_drawing.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "capture/frame_pixels.h"

namespace {

const cv::Scalar kOverlayInk(35, 35, 35);
// Inks are in B, G, R order, so this is a red.
const cv::Scalar kWarningInk(0, 0, 200);
const cv::Scalar kWhite(255, 255, 255);
constexpr double kOverlayScale = 0.8;
constexpr int kOverlayThickness = 2;

} // namespace

cv::Mat liveViewImage(const VideoFrame& frame)
{
    return frame_pixels::rgbImageAt(frame, cv::Size(kLiveViewWidth, kLiveViewHeight));
}

cv::Mat composeFullScreen(const VideoFrame& frame, const std::string& status,
                          const std::string& warning)
{
    // A BGR frame's own pixels are shared with the recording: drawn on a copy.
    cv::Mat copy =
        frame.layout == PixelLayout::Bgr ? frame.image.clone() : frame_pixels::bgrImage(frame);
    // The filled box goes first, or it would cover the text.
    cv::rectangle(copy, cv::Point(20, 15), cv::Point(550, 70), kWhite, -1);
    cv::putText(copy, "Hit Esc. to return to normal view.", cv::Point(30, 35),
                cv::FONT_HERSHEY_COMPLEX, kOverlayScale, kOverlayInk, kOverlayThickness);
    cv::putText(copy, status, cv::Point(30, 65), cv::FONT_HERSHEY_COMPLEX, kOverlayScale,
                kOverlayInk, kOverlayThickness);
    if (!warning.empty()) {
        // A box of its own below the status box, as wide as the text needs.
        int baseline = 0;
        const cv::Size text = cv::getTextSize(warning, cv::FONT_HERSHEY_COMPLEX, kOverlayScale,
                                              kOverlayThickness, &baseline);
        // The text starts at x = 30, so 40 + width leaves 10 pixels after it: a width of 600 ends
        // the box at 640, one of 300 keeps it at 550, level with the status box.
        cv::rectangle(copy, cv::Point(20, 75), cv::Point(std::max(550, 40 + text.width), 110),
                      kWhite, -1);
        cv::putText(copy, warning, cv::Point(30, 100), cv::FONT_HERSHEY_COMPLEX, kOverlayScale,
                    kWarningInk, kOverlayThickness);
    }
    return copy;
}

cv::Mat noSignalFrame()
{
    cv::Mat frame(kLiveViewHeight, kLiveViewWidth, CV_8UC3, cv::Scalar(40, 40, 40));
    const std::string text = "No video signal";
    constexpr double scale = 1.5;
    constexpr int thickness = 2;
    int baseline = 0;
    const cv::Size size =
        cv::getTextSize(text, cv::FONT_HERSHEY_COMPLEX, scale, thickness, &baseline);
    // putText() takes the text's bottom-left corner, hence half the height is added: 30 pixels
    // high in 600 rows gives y = 315.
    const cv::Point origin((frame.cols - size.width) / 2, (frame.rows + size.height) / 2);
    cv::putText(frame, text, origin, cv::FONT_HERSHEY_COMPLEX, scale, cv::Scalar(220, 220, 220),
                thickness);
    return frame;
}
