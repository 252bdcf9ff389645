#pragma once
// The capture engine: owns the session's capture thread (runCaptureLoop),
// the recorder (whether a recording runs, and its writer thread) and the
// warning line both threads write. It uses the program's recording journal
// (none is kept when it is given none).
//
// Threads: startCapture runs on the GUI thread (the session controller).
// The capture thread is a member: startCapture joins the last session's
// (the controller starts a session only once the tracker says it has
// ended), and the destructor asks a running session to end and joins it,
// then the recorder joins its writer. The WorkerTracker counts both threads
// for the controller's bounded waits.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ports/session_params.h"

class CaptureCommands;
class Clock;
class ControlChannel;
class Diagnostics;
class FullScreenView;
class Recorder;
class RecordingControl;
class RecordingJournal;
class SessionView;
class VideoSources;
class WarningLine;
class WorkerTracker;
struct SessionRequests;

class CaptureEngine {
  public:
    CaptureEngine(SessionRequests& requests, ControlChannel& channel, VideoSources& sources,
                  SessionView& view, FullScreenView& fullScreen, WorkerTracker& workers,
                  Clock& clock, Diagnostics& diagnostics, CaptureLimits limits = {},
                  RecordingJournal* journal = nullptr);
    ~CaptureEngine();

    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // Called once at start-up, before any session: the controller that the
    // key poll and the writer call back.
    void setCommands(CaptureCommands& commands);

    // Starts the capture thread of a session.
    void startCapture(SessionParams params);

    // Record and Stop act here.
    RecordingControl& recorder();

    // The bytes of frames buffered for the recording writer now (any
    // thread; benchmarks log it).
    long long bufferedBytes() const;

  private:
    SessionRequests& m_requests;
    ControlChannel& m_channel;
    VideoSources& m_sources;
    SessionView& m_view;
    FullScreenView& m_fullScreen;
    WorkerTracker& m_workers;
    Clock& m_clock;
    Diagnostics& m_diagnostics;
    const CaptureLimits m_limits;
    CaptureCommands* m_commands = nullptr;
    std::unique_ptr<RecordingJournal> m_noJournal; // when none was given
    RecordingJournal& m_journal;
    std::unique_ptr<WarningLine> m_warning;
    std::unique_ptr<Recorder> m_recorder;
    std::thread m_capture;
};
