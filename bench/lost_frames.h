#pragma once
// bgr_fed_lost_frames_1080p60, bgr_fed_lost_frames_4k30, bgr_fed_recording_peak_rss_<name>
// and bgr_fed_recording_cpu; see lost_frames.cpp.

#include <filesystem>
#include <string>

struct NoisyRun {
    int width = 1920;
    int height = 1080;
    double fps = 30.0;
    double seconds = 60.0;
    double pictureEvery = 5.0; // seconds between pictures; 0 for none
    // The soak: the buffered bytes logged once a second, and their peak
    // told against the buffers' cap.
    bool logBuffered = false;
};

// The child: a session on the noisy pattern, records `run.seconds` with a
// picture every `run.pictureEvery` seconds, prints its report lines.
int runNoisyRecordingChild(const std::filesystem::path& folder, const NoisyRun& run);

// The parent: runs the child and prints bgr_fed_lost_frames_<name>; with
// `memoryFigure` also bgr_fed_recording_peak_rss_<name>, with `cpuFigure`
// also bgr_fed_recording_cpu. Non-zero when the figures could not be measured.
int runNoisyRecording(const std::string& self, const std::filesystem::path& folder,
                      const NoisyRun& run, const std::string& name, bool memoryFigure,
                      bool cpuFigure);
