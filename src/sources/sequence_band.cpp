#include "sources/sequence_band.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

bool bandFits(const cv::Mat& frame)
{
    return !frame.empty() && frame.depth() == CV_8U &&
           (frame.channels() == 1 || frame.channels() == 3) && frame.cols >= kSequenceBandWidth &&
           frame.rows >= kSequenceBlockSize;
}

cv::Rect block(int bit)
{
    return {bit * kSequenceBlockSize, 0, kSequenceBlockSize, kSequenceBlockSize};
}

// The centre half of a block: far enough from its edges that compression
// ringing between a black and a white neighbour hardly reaches it.
cv::Rect blockCentre(int bit)
{
    const int margin = kSequenceBlockSize / 4;
    return {bit * kSequenceBlockSize + margin, margin, kSequenceBlockSize - 2 * margin,
            kSequenceBlockSize - 2 * margin};
}

// Brightness thresholds of a readable block; between them it is ambiguous.
constexpr double kDarkBelow = 80.0;
constexpr double kBrightAbove = 175.0;
constexpr double kMaxSpread = 40.0;

} // namespace

void stampSequence(cv::Mat& frame, uint32_t sequence)
{
    if (!bandFits(frame))
        return;
    for (int bit = 0; bit < kSequenceBits; ++bit) {
        const bool one = (sequence >> bit) & 1u;
        frame(block(bit)).setTo(cv::Scalar::all(one ? 255 : 0));
    }
}

std::optional<uint32_t> readSequence(const cv::Mat& frame)
{
    if (!bandFits(frame))
        return std::nullopt;
    uint32_t sequence = 0;
    for (int bit = 0; bit < kSequenceBits; ++bit) {
        cv::Scalar mean;
        cv::Scalar spread;
        cv::meanStdDev(frame(blockCentre(bit)), mean, spread);
        double brightness = 0.0;
        for (int c = 0; c < frame.channels(); ++c) {
            // A block that is not one flat shade is no band at all.
            if (spread[c] > kMaxSpread)
                return std::nullopt;
            brightness += mean[c];
        }
        brightness /= frame.channels();
        if (brightness >= kBrightAbove)
            sequence |= 1u << bit;
        else if (brightness > kDarkBelow)
            return std::nullopt;
    }
    return sequence;
}
