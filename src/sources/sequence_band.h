#pragma once
// The machine-readable band of the test pattern: a frame's sequence number
// as 32 blocks of 40 x 40 pixels along the top edge, block i white when bit i
// is 1 and black when it is 0, least significant bit at the left. A checker
// reads the number back from a saved picture or a decoded recording and so
// proves that a recording has no gaps and no repeats.

#include <cstdint>
#include <optional>

#include <opencv2/core/mat.hpp>

inline constexpr int kSequenceBlockSize = 40;
inline constexpr int kSequenceBits = 32;
// The band covers columns 0 to 1279 and rows 0 to 39.
inline constexpr int kSequenceBandWidth = kSequenceBlockSize * kSequenceBits;

// Paints the band into an 8-bit frame of 1 or 3 channels that is at least
// 1280 x 40; a smaller or other frame is left unchanged.
void stampSequence(cv::Mat& frame, uint32_t sequence);

// Reads the band back by the mean brightness of each block's centre, so that
// the soft edges of JPEG and MPEG-4 blocks do not matter. Nothing when the
// frame is too small or of another type, or when any block is neither
// clearly dark nor clearly bright.
std::optional<uint32_t> readSequence(const cv::Mat& frame);
