#pragma once
// Shared pieces of pelmor-bench: statistics, the figure lines, test-pattern
// frames, the stand-ins for the windows and the controller, a free loopback
// port, and running a child process with its wall time.
//
// Every figure is printed as one line "name: value unit ..." at column 0;
// detail lines are indented, so scripts/bench can pick the figures out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/clock.h"
#include "ports/capture_commands.h"
#include "ports/full_screen_view.h"
#include "ports/session_view.h"
#include "support/fake_session_view.h"

namespace bench {

inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
inline constexpr double kRate = 30.0;
inline constexpr double kFramePeriod30Ms = 1000.0 / 30.0;
inline constexpr double kFramePeriod60Ms = 1000.0 / 60.0;
inline constexpr double kMiB = 1024.0 * 1024.0;
inline constexpr long long kFrameBytes = 1LL * kWidth * kHeight * 3;

double nowSeconds();

// The q-quantile (0..1) of the samples, by linear interpolation; 0 for none.
double quantile(std::vector<double> samples, double q);
inline double median(std::vector<double> samples)
{
    return quantile(std::move(samples), 0.5);
}

std::string fixed(double value, int decimals);

// One figure line, flushed at once so a later crash loses nothing printed.
void figure(const std::string& name, const std::string& text);
// One indented detail line.
void detail(const std::string& text);

// `count` consecutive frames of a 1920 x 1080 test pattern, rendered in
// lockstep: sequence numbers 0 .. count-1 in their bands.
std::vector<cv::Mat> renderPatternFrames(int count);

// A loopback TCP endpoint whose port was free a moment ago.
std::string freeLoopbackEndpoint();

// Runs `argv` (argv[0] looked up on PATH), its standard output and error
// into `logPath` (or /dev/null when empty); the exit status (-1 when it could
// not start) and the wall seconds it took.
struct ChildRun {
    int status = -1;
    double seconds = 0.0;
    long long peakRssBytes = -1; // the child's largest resident set (getrusage)
    double cpuSeconds = 0.0;     // the child's user and system time, all its threads
};
ChildRun runChild(const std::vector<std::string>& argv, const std::string& logPath = {});

// Standard output of a shell command, trailing white space removed.
std::string commandOutput(const std::string& command);

// The files below `folder` whose names end in `extension` (".avi"): how many,
// and the last one listed (empty when there is none).
long long countFiles(const std::filesystem::path& folder, const std::string& extension);
std::filesystem::path lastFileIn(const std::filesystem::path& folder, const std::string& extension);

// --- Stand-ins for the windows and the controller (thread-safe).

// The session window as the capture engine sees it, without Qt: the tests'
// call recorder (updates() counts the live frames).
using testsupport::FakeSessionView;

// The full-screen view, never opened: the key poll waits its time-out as the
// real window's does, and no key comes.
class FakeFullScreenView final : public FullScreenView {
  public:
    void open() override {}
    void show(const cv::Mat&) override {}
    int waitKey(int timeoutMs) override;
    void close() override {}
};

// A controller that does nothing: for the writer alone.
class NullCommands final : public CaptureCommands {
  public:
    void takePicture() override {}
    void record() override {}
    void stop() override {}
    std::string statusLine() const override { return " "; }
    FootPedalType getFootPedalType() const override { return {}; }
};

// Real time, except that pauses cost nothing: a pause moves the clock on
// instead of sleeping, so the writer's 2 s rests between buffers do not count
// in its throughput.
class SkippingClock final : public Clock {
  public:
    double seconds() const override;
    std::chrono::system_clock::time_point wallTime() const override;
    void sleepFor(double seconds) override;

  private:
    std::atomic<double> m_skipped{0.0};
};

// User and system time of this process so far, all threads, in seconds.
double ownCpuSeconds();

// Peak resident memory of this process, from /proc/self/status (VmHWM), in
// bytes; -1 when unknown.
long long ownPeakRss();

} // namespace bench
