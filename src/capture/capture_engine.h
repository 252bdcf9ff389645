#pragma once
// The capture engine: starts the capture thread of a session (runCaptureLoop)
// and the recording writer of a recording (runRecordingWriter), and owns what they
// share (the frame buffers, the selector activeBuffer, the video writer slot
// out, the recording token, the recording journal at `journalFile`; no
// journal is kept when it is empty).
//
// Threads: startCapture and startWriter are called by the session controller
// (GUI thread; startWriter also from the capture thread and never from the
// writer). Both start detached threads that hold shared ownership of what
// they touch; the WorkerTracker tells when they have ended.

#include <filesystem>
#include <memory>
#include <string>

#include "ports/recording_launcher.h"
#include "ports/session_params.h"

class CaptureCommands;
class Clock;
class ControlChannel;
class ControlFlags;
class Diagnostics;
class FullScreenView;
class SessionView;
class VideoSources;
class WorkerTracker;

class CaptureEngine final : public RecordingLauncher {
  public:
    CaptureEngine(ControlChannel& channel, ControlFlags& flags, VideoSources& sources,
                  SessionView& view, FullScreenView& fullScreen, WorkerTracker& workers,
                  Clock& clock, Diagnostics& diagnostics, CaptureLimits limits = {},
                  std::filesystem::path journalFile = {});
    ~CaptureEngine() override;

    // Called once at start-up, before any session: the controller that the
    // key poll and the writer call back.
    void setCommands(CaptureCommands& commands);

    // Starts the capture thread of a session.
    void startCapture(SessionParams params);
    // RecordingLauncher: opens a new recording token and starts its writer.
    void startWriter() override;

    // The bytes of frames buffered for the recording writer now (any
    // thread; benchmarks log it).
    long long bufferedBytes() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
