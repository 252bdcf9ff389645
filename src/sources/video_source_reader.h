#pragma once
// The video-source reader: one V4L2 capture device as a FrameSource.
//
// It opens /dev/videoN by its node number N (never by a list position: the
// source list maps positions to nodes). Before it streams it lists the
// node's formats, sizes and frame intervals and asks, through OpenCV, for the
// mode capture_format::chooseMode picks for the requested size (FOURCC, then
// width and height, then rate), reads back what the device took and writes
// one line on standard error ("Source 0: 1920x1080 MJPG 30 fps").
//
// Its grab thread hands every frame, in order, into a bounded queue of
// about 0.6 s of frames; read() takes the oldest, so a slow pass of the
// capture loop is made up by the next ones. When the queue is full the
// oldest frame goes and is counted (lostFrames()).
//
// A device that fails (unplugged, its input changed) or cannot be opened
// (busy, not there) is tried again every half second: on its node while the
// node still carries the same card name, else on the first node that does.
//
// Threads: start(), read(), waiting(), lostFrames(), fault() and stop() are
// called by one thread (the capture thread). The grab thread owns the
// cv::VideoCapture while it runs and shares only the queue and the fields
// marked below, under m_lock; it wakes read() through the condition
// variable. stop() joins it and releases the device.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/videoio.hpp>

#include "ports/video_sources.h"
#include "sources/capture_format.h"

class Diagnostics;

class VideoSourceReader final : public FrameSource {
  public:
    // `position` names the source in the line on standard error; `card` is
    // the card name the source list showed (empty: taken from the node);
    // `diagnostics` may be null (no line is written).
    explicit VideoSourceReader(int node, int position = 0, std::string card = {},
                               CaptureSize requested = {}, Diagnostics* diagnostics = nullptr);
    ~VideoSourceReader() override;

    VideoSourceReader(const VideoSourceReader&) = delete;
    VideoSourceReader& operator=(const VideoSourceReader&) = delete;

    // False when the device cannot be opened and nothing names the card to
    // wait for (N < 0, or no card name known and no such node). A device of
    // a known card that is busy, failing or away is retried by the grab
    // thread.
    bool start() override;
    std::optional<cv::Mat> read(int timeoutMs) override;
    std::size_t waiting() const override;
    long long lostFrames() const override;
    std::string fault() const override;
    double width() const override;
    double height() const override;
    double nominalRate() const override;
    void stop() override;

    // The node this reader opens, N of /dev/videoN.
    int node() const { return m_node; }

    // How many frames the queue holds at a frame rate: about 0.6 s of them,
    // at least 8.
    static std::size_t queueCapacity(double fps);

  private:
    // Opens the device and negotiates its mode; false when it cannot (the
    // fault text then says why when the reason is known).
    bool openDevice();
    void grabLoop();
    void setFault(const std::string& text);

    int m_node; // the grab thread's alone while it runs
    const int m_position;
    const CaptureSize m_requested;
    Diagnostics* const m_diagnostics;
    std::string m_card;         // the card name of the node first opened
    cv::VideoCapture m_capture; // the grab thread's alone while it runs
    std::thread m_grabber;
    std::atomic<double> m_width{0.0};
    std::atomic<double> m_height{0.0};
    std::atomic<double> m_rate{0.0};

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    bool m_running = false;
    std::deque<cv::Mat> m_queue; // oldest first; each a frame of its own
    std::size_t m_capacity = 8;
    long long m_lost = 0;
    std::string m_fault;
};
