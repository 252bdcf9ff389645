#include "ui/kit/rgb_image.h"

bool isThreeChannel8Bit(const cv::Mat& image)
{
    return !image.empty() && image.type() == CV_8UC3;
}

QImage qimageFromRgb(const cv::Mat& rgb)
{
    // Wraps the Mat's pixels, then copies them.
    const QImage wrapped(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step),
                         QImage::Format_RGB888);
    return wrapped.copy();
}
