#pragma once
// The camera session: the whole product path on the emulated V4L2 device
// that scripts/bench preloads (LD_PRELOAD=libv4l2emu.so, V4L2EMU=...): the
// program's reader, the capture engine with its live view, a picture every
// 2 s and a recording; see camera_session.cpp.
//
// Threads: runCameraSession is called on the benchmark's main thread; the
// session's workers are the program's own.

#include <filesystem>
#include <string>

struct CameraSessionRun {
    std::string label;               // "1080p60_yuyv": the figures' names
    double seconds = 60.0;           // Record to Stop
    double pictureEvery = 2.0;       // seconds between pictures
    std::filesystem::path deviceLog; // the emulator's log (its "log=" key)
    bool productFigures = false;     // also recording_cpu and recording_peak_rss
    std::string productSource;       // what the product figures say they were measured on
};

// Prints camera_session_<label>_{made, lost_device, lost_reader,
// lost_buffers, file, cpu, cpu_threads, cpu_device, peak_rss} (and with
// productFigures recording_cpu, recording_peak_rss). Non-zero when they
// could not be measured.
int runCameraSession(const std::filesystem::path& folder, const CameraSessionRun& run);
