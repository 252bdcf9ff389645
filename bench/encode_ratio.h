#pragma once
// encode_ratio: the program's recording path against ffmpeg; see encode_ratio.cpp.

#include <filesystem>

// Works in `folder` (raw frames, the recordings); prints encode_ratio and the
// absolute rates. Non-zero when the figure could not be measured. With
// `programOnly` only the program's side runs (for a profiler), and no figure.
int runEncodeRatio(const std::filesystem::path& folder, int rounds, bool programOnly = false);

// Writes the 300 test-pattern frames that the encode figures use, raw bgr24,
// to `file` (for profiling the reference). Non-zero on failure.
int writeRawPattern(const std::filesystem::path& file);
