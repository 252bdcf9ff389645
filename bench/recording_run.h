#pragma once
// recording_peak_rss and dropped_frames; see recording_run.cpp.

#include <filesystem>
#include <string>

// The child: records `seconds` of the test pattern into `folder` and prints
// its report lines ("report.key: value").
int runRecordingChild(const std::filesystem::path& folder, double seconds);

// The parent: runs `self --record-60s folder` as a child, then prints the two
// figures. Non-zero when they could not be measured.
int runRecording(const std::string& self, const std::filesystem::path& folder, double seconds);
