#pragma once
// picture_latency; see picture_latency.cpp.

#include <filesystem>

// Takes `count` pictures (after a few not counted) in a session under
// `folder`; prints the figure. Non-zero when it could not be measured.
int runPictureLatency(const std::filesystem::path& folder, int count);
