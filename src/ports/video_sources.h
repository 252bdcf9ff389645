#pragma once
// Video sources: the list the operator chooses from, and the reader that
// delivers one source's frames to the capture loop.
//
// The list position is the source's identity: VideoSources::open(i) opens
// the source named at position i of the last names() call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/video_frame.h"

class Diagnostics;

// A picture size in pixels; the size a camera is asked for.
struct CaptureSize {
    int width = 1920;
    int height = 1080;

    bool operator==(const CaptureSize&) const = default;
};

// A running source of frames (a capture device or the test pattern).
// Threads: every member is called by the capture thread alone; the source
// grabs on a thread of its own and hands its frames over in order.
class FrameSource {
  public:
    virtual ~FrameSource() = default;

    // Opens the source and begins delivering frames; false when it cannot.
    virtual bool start() = 0;
    // Waits up to timeoutMs for the next frame and returns it; the caller
    // owns it (it never changes afterwards). A source that queues its frames
    // hands out the oldest one first. Nothing on time-out or when the source
    // has stopped delivering.
    virtual std::optional<VideoFrame> read(int timeoutMs) = 0;
    // Frames already waiting behind the one last read (0 for a source that
    // keeps only the newest): the loop is behind while this is above 0.
    virtual std::size_t waiting() const { return 0; }
    // Frames the source had to drop since it started because they were not
    // read in time.
    virtual long long lostFrames() const { return 0; }
    // Frames the device delivered damaged (marked with an error, empty,
    // short, or not a whole JPEG) and the source dropped since it started.
    virtual long long damagedFrames() const { return 0; }
    // Frames the device captured, or should have, and never delivered (gaps
    // in its own frame numbers, mostly for want of a free buffer) since the
    // source started.
    virtual long long deviceLostFrames() const { return 0; }
    // Frame numbers the device skipped beyond any frames it can have lost
    // (its counter jumped: one gap counts as at most about 2 s of lost
    // frames, the rest here) since the source started. No frame stands for
    // them.
    virtual long long numberingSkippedFrames() const { return 0; }
    // Why the source delivers nothing at the moment, in the operator's words
    // ("Video source in use by another program"); empty when there is no
    // known reason.
    virtual std::string fault() const { return {}; }
    virtual double width() const = 0;
    virtual double height() const = 0;
    // The nominal frame rate; 0 when the source reports none.
    virtual double nominalRate() const = 0;
    // Stops grabbing and releases the device.
    virtual void stop() = 0;
};

class VideoSources {
  public:
    virtual ~VideoSources() = default;

    // The display names of the sources now attached, in position order. May
    // throw; listSources() turns any failure into the empty list.
    virtual std::vector<std::string> getDeviceList() = 0;
    // A source for the position of the last list; nullptr for a position that
    // is not in it (-1 included).
    virtual std::unique_ptr<FrameSource> open(int position) = 0;
    // The size cameras are asked for from now on, and where a source writes
    // what it got. Sources of a fixed size ignore it. GUI thread, before a
    // session starts.
    virtual void setCaptureRequest(CaptureSize /*requested*/, Diagnostics& /*diagnostics*/) {}
};
