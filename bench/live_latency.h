#pragma once
// live_latency; see live_latency.cpp.

#include <filesystem>

class QApplication;

// Runs the capture loop into the real session window for `seconds` on the
// current (offscreen) platform, its session folder under `folder`; prints
// the figure. Non-zero when it could not be measured.
int runLiveLatency(QApplication& app, const std::filesystem::path& folder, double seconds);
