#pragma once
// The capture loop (video_demo): the body of a session's capture thread.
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
// writer through RecordingBuffers (under their lock), and the flags as whole
// values. A frame, once buffered for a recording, is never changed: the
// display step draws on new images only.
//
// The pure pieces (key table, live image, full-screen overlay, no-signal
// frame) are free functions below so they can be tested alone.

#include <string>

#include <opencv2/core/mat.hpp>

#include "capture/capture_engine.h"
#include "capture/recording_buffers.h"

class CaptureCommands;
class Clock;
class ControlChannel;
class Diagnostics;
class FullScreenView;
class SessionView;
class VideoSources;
struct ControlFlags;

struct CaptureContext {
    ControlChannel& channel;
    ControlFlags& flags;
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
void video_demo(const CaptureContext& context, const SessionParams& params);

// --- Pure helpers.

// What a key of the full-screen view asks for, by the foot pedal's key set
// (0 or 1; any other set matches nothing). Codes are compared whole.
enum class KeyCommand { None, TakePicture, Record, Stop };
KeyCommand keyCommand(int code, int keySet);
// Esc whatever the key set: the lowest 8 bits are 27.
bool isEscapeKey(int code);

inline constexpr int kLiveViewWidth = 1067;
inline constexpr int kLiveViewHeight = 600;

// The live view's image: the frame stretched to 1067 x 600, in RGB order.
cv::Mat liveViewImage(const cv::Mat& bgrFrame);

// The full-screen view's image: a copy of the frame with the white box
// (20, 15)-(550, 70), "Hit Esc. to return to normal view." at (30, 35) and
// the status line at (30, 65), and the warning line below them when there is
// one. The frame itself is never drawn on.
cv::Mat composeFullScreen(const cv::Mat& bgrFrame, const std::string& status,
                          const std::string& warning);

// The dark 1067 x 600 BGR frame that says "No video signal".
cv::Mat noSignalFrame();

// How long a read waits for a frame: three frame times of the nominal rate
// (25 fps when there is none), at least 100 ms.
int readTimeoutMs(double nominalRate);

// A size as the reader reports it, a real number: "1920.0", "1279.5".
std::string reportedSizeText(double value);
