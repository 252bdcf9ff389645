#pragma once
// The video-source reader: one V4L2 capture device as a FrameSource.
//
// It opens /dev/videoN by its node number N (never by a list position: the
// source list maps positions to nodes) and grabs on a thread of its own,
// keeping only the latest frame, so the capture loop always gets the newest
// picture and runs at the device's pace.
//
// Threads: start(), read() and stop() are called by one thread (the capture
// thread). The grab thread owns the cv::VideoCapture while it runs and
// touches nothing else but the latest-frame slot, under the mutex; it wakes
// read() through the condition variable. stop() joins it and releases the
// device.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <opencv2/videoio.hpp>

#include "ports/video_sources.h"

class VideoSourceReader final : public FrameSource {
  public:
    explicit VideoSourceReader(int node);
    ~VideoSourceReader() override;

    VideoSourceReader(const VideoSourceReader&) = delete;
    VideoSourceReader& operator=(const VideoSourceReader&) = delete;

    // False when the device cannot be opened (no such node, busy, no video).
    bool start() override;
    std::optional<cv::Mat> read(int timeoutMs) override;
    double getwidth() const override;
    double getheight() const override;
    double nominalRate() const override;
    void stop() override;

    // The node this reader opens, N of /dev/videoN.
    int node() const { return m_node; }

  private:
    void grabLoop();

    const int m_node;
    cv::VideoCapture m_capture; // the grab thread's alone while it runs
    double m_width = 0.0;       // set by start() before the grab thread exists
    double m_height = 0.0;
    double m_rate = 0.0;
    std::thread m_grabber;

    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    bool m_running = false;
    bool m_hasNewFrame = false;
    cv::Mat m_latest; // a deep copy of the newest grabbed frame
};
