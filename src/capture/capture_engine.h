#pragma once
// The capture engine: starts the capture thread of a session (video_demo)
// and the recording writer of a recording (writev2), and owns what they
// share (the frame buffers, the selector curentqueue, the video writer slot
// out, the recording token).
//
// Threads: startCapture and startWriter are called by the session controller
// (GUI thread; startWriter also from the capture thread and never from the
// writer). Both start detached threads that hold shared ownership of what
// they touch; the WorkerTracker tells when they have ended.

#include <memory>
#include <string>

#include "control/video_support.h"

class CaptureCommands;
class Clock;
class ControlChannel;
class ControlFlags;
class Diagnostics;
class FullScreenView;
class SessionView;
class VideoSources;
class WorkerTracker;

struct SessionParams {
    std::string dirpath;  // the destination folder, as Start Session set labPath
    std::string refstr;   // the reference number, as Start Session set labRN
    int camindex = -1;    // the source position, -1 for none
    int session = 0;      // the session's number, carried by its thumbnails
};

// Memory and disk limits of a recording, in one place so tests can scale them.
struct CaptureLimits {
    long long bufferCapBytes = 1LL << 30;          // frames beyond are dropped and counted
    double recordingLimitSeconds = 1800.0;         // auto-stop
    // Free space a recording keeps at its destination: it does not start, and
    // stops cleanly, below the larger of these two.
    long long recordingReserveBytes = 500LL << 20;
    double recordingReserveSeconds = 30.0;         // of the file's growth so far
    double noFrameStopSeconds = 1.0;               // source silent while recording
    long long pictureReserveBytes = 50LL << 20;    // a picture needs this much free space
};

class CaptureEngine final : public RecordingLauncher {
public:
    CaptureEngine(ControlChannel& channel, ControlFlags& flags, VideoSources& sources,
                  SessionView& view, FullScreenView& fullScreen, WorkerTracker& workers,
                  Clock& clock, Diagnostics& diagnostics, CaptureLimits limits = {});
    ~CaptureEngine() override;

    // Called once at start-up, before any session: the controller that the
    // key poll and the writer call back.
    void setCommands(CaptureCommands& commands);

    // Starts the capture thread of a session.
    void startCapture(SessionParams params);
    // RecordingLauncher: opens a new recording token and starts its writer.
    void startWriter() override;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
