#pragma once
// The capture loop (runCaptureLoop): the body of a session's capture thread.
// After its set-up it runs one pass per frame, each in this fixed order:
//   1 quit check   2 read   3 picture step   4 recording step
//   5 display step   6 end-session check   7 count step   8 key poll
// It is the only reader of the video source, the only writer of pictures and
// the only producer of frames for recordings.
//
// Threads: runs on the capture thread alone, which owns the frame source and
// the loop state. It reaches the windows only through SessionView and
// FullScreenView (both post to the GUI thread and never wait), the
// controller through CaptureCommands (key poll, failures), the recording
// writer through RecordingBuffers (under their lock), and the session's
// requests as whole values. It does no file or codec work for a recording:
// it describes the recording's start with its first frame and feeds it
// frames; the writer opens the files. A frame, once buffered for a recording, is never changed: the
// display step draws on new images only.
//
// The pure pieces (key lookup, read timeout, size text) are free functions
// below so they can be tested alone; the images it shows are drawn by
// frame_drawing.h.

#include <string>

#include <opencv2/core/mat.hpp>

#include "capture/capture_engine.h"
#include "capture/recording_buffers.h"
#include "ports/foot_pedal.h"

class CaptureCommands;
class Clock;
class ControlChannel;
class Diagnostics;
class FullScreenView;
class SessionView;
class VideoSources;
struct SessionRequests;

struct CaptureContext {
    SessionRequests& requests;
    ControlChannel& channel;
    VideoSources& sources;
    SessionView& view;
    FullScreenView& fullScreen;
    CaptureCommands& commands;
    RecordingBuffers& buffers;
    WarningLine& warning;
    Clock& clock;
    Diagnostics& diagnostics;
    CaptureLimits limits;
};

// Runs the session's set-up and its passes; returns when the session ends
// (end-session check) or at once on the quit check.
void runCaptureLoop(const CaptureContext& context, const SessionParams& params);

// --- Pure helpers.

// What a key of the full-screen view asks for, by the foot pedal's key set
// (0 or 1; any other set matches nothing). Codes are compared whole.
PedalCommand keyCommand(int code, int keySet);
// Esc whatever the key set: the lowest 8 bits are 27.
bool isEscapeKey(int code);

// How long a read waits for a frame: three frame times of the nominal rate
// (25 fps when there is none), at least 100 ms.
int readTimeoutMs(double nominalRate);

// A size as the reader reports it, a real number: "1920.0", "1279.5".
std::string reportedSizeText(double value);
