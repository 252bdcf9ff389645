#pragma once
// dropped_frames; see recording_run.cpp.

#include <filesystem>
#include <map>
#include <string>

// What the sequence band of every frame of a recording says.
struct SequenceCheck {
    long long frames = 0;
    long long lost = 0;     // numbers skipped between frames
    long long repeated = 0; // a number not above the one before
    long long unreadable = 0;
    long long first = -1;
    long long last = -1;
};
SequenceCheck checkSequence(const std::filesystem::path& avi);

// The "report.key: value" lines of a child's log, by key.
std::map<std::string, std::string> readReport(const std::filesystem::path& log);

// The child: records `seconds` of the test pattern into `folder` and prints
// its report lines ("report.key: value").
int runRecordingChild(const std::filesystem::path& folder, double seconds);

// The parent: runs `self --record-60s folder` as a child, then prints the
// figure. Non-zero when it could not be measured.
int runRecording(const std::string& self, const std::filesystem::path& folder, double seconds);
