#pragma once
// encode_ratio: the program's recording path against ffmpeg; see encode_ratio.cpp.

#include <filesystem>

// Works in `folder` (raw frames, the recordings); prints encode_ratio and the
// absolute rates. Non-zero when the figure could not be measured. With
// `programOnly` only the program's side runs (for a profiler), and no figure.
// `noisy`: the noisy pattern (encode_ratio), else the smooth test pattern
// (encode_ratio_smooth).
int runEncodeRatio(const std::filesystem::path& folder, int rounds, bool noisy,
                   bool programOnly = false);

// encode_fps_4k: the program's side on 3840 x 2160 noisy frames.
int runEncode4k(const std::filesystem::path& folder, int rounds);

// Writes the 300 frames that the encode figures use, raw bgr24, to `file`
// (for profiling the reference). Non-zero on failure.
int writeRawPattern(const std::filesystem::path& file, bool noisy);
