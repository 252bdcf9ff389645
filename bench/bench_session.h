#pragma once
// A headless session of the real program: the control channel publishing on
// a free loopback port, the session requests, the capture engine with its
// recorder and the controller's thread-safe commands, the demo's 1920 x 1080
// 30 fps real-time test pattern (or given sources, such as a camera) as
// source, and stand-ins for the two windows.
//
// Threads: the calling thread starts and ends the session; the capture
// thread and the recording writers are the engine's workers, counted by the
// WorkerTracker. end() waits for all of them before anything here is
// destroyed; the engine joins them when it goes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/worker_tracker.h"
#include "bench_support.h"
#include "capture/capture_engine.h"
#include "control/control_channel.h"
#include "control/session_commands.h"
#include "control/session_requests.h"
#include "sources/demo_sources.h"

class BenchSession {
  public:
    // On the demo's 1920 x 1080 test pattern, or on `sources` (position 0).
    explicit BenchSession(std::unique_ptr<VideoSources> sources = nullptr);
    ~BenchSession();

    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;

    // Binds the channel, then starts the capture thread on the test pattern
    // with `folder` as destination and waits for the first live frames.
    // Returns the reason when something failed, empty text on success.
    std::string begin(const std::filesystem::path& folder);
    // Ends the session as End Session does (its request, then "newexamyes")
    // and waits for every worker; false when one did not end in time (the
    // caller must then not destroy this).
    bool end();

    ControlChannel& channel() { return *m_channel; }
    SessionRequests& requests() { return m_requests; }
    SessionCommands& commands() { return *m_commands; }
    WorkerTracker& workers() { return m_workers; }
    bench::FakeSessionView& view() { return m_view; }
    // The diagnostic lines written so far (standard output's share).
    std::string diagnosticLines() const;

    // For the child processes of the recording runs, which report on
    // standard output in "report.<name>: <value>" lines.
    // begin(), or a "report.error" line and the session ended; false then.
    bool beginOrReport(const std::filesystem::path& folder);
    // Stop, then waits for the writer to close the file; a writer that does
    // not end within `limit` ends the process (its workers still use this).
    void stopAndWaitForWriter(std::chrono::seconds limit);
    // end(); a session that does not end ends the process.
    void endOrExit();
    // The frames the recording buffers dropped at their cap, from the
    // writer's line; 0 when it wrote none.
    long long bufferDropped() const;
    // The bytes of frames waiting for the recording writer now.
    long long bufferedBytes() const;

  private:
    std::ostringstream m_out;
    Diagnostics m_diagnostics;
    SystemClock m_clock;
    WorkerTracker m_workers;
    SessionRequests m_requests;
    std::unique_ptr<ControlChannel> m_channel;
    DemoSources m_pattern;
    std::unique_ptr<VideoSources> m_camera; // when given, the source instead of the pattern
    bench::FakeSessionView m_view;
    bench::FakeFullScreenView m_fullScreen;
    std::unique_ptr<CaptureEngine> m_engine;
    FootPedalSetting m_footPedal;
    std::unique_ptr<SessionCommands> m_commands;
    bool m_begun = false;
};

// Waits, polling every 5 ms, until `ready` holds or `seconds` pass.
template <typename Ready> bool waitFor(Ready ready, double seconds)
{
    const double end = bench::nowSeconds() + seconds;
    while (!ready()) {
        if (bench::nowSeconds() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
