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

#include <opencv2/core/mat.hpp>

// A running source of frames (a capture device or the test pattern).
// Threads: read() is called by the capture thread alone; the source grabs
// on a thread of its own and keeps only the latest frame.
class FrameSource {
  public:
    virtual ~FrameSource() = default;

    // Opens the source and begins delivering frames; false when it cannot.
    virtual bool start() = 0;
    // Waits up to timeoutMs for a frame newer than the last one handed out and
    // returns it; the caller owns it (it never changes afterwards). Nothing on
    // time-out or when the source has stopped delivering.
    virtual std::optional<cv::Mat> read(int timeoutMs) = 0;
    virtual double getwidth() const = 0;
    virtual double getheight() const = 0;
    // The nominal frame rate; 0 when the source reports none.
    virtual double nominalRate() const = 0;
    // Stops grabbing and releases the device.
    virtual void stop() = 0;
};

class VideoSources {
  public:
    virtual ~VideoSources() = default;

    // The display names of the sources now attached, in position order. May
    // throw; camera_list() turns any failure into the empty list.
    virtual std::vector<std::string> getDeviceList() = 0;
    // A source for the position of the last list; nullptr for a position that
    // is not in it (-1 included).
    virtual std::unique_ptr<FrameSource> open(int position) = 0;
};
