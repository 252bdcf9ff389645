#pragma once
// The benchmarks' real-world content: what a camera or capture card delivers
// rather than the demo's smooth test pattern. A scene with natural detail
// (fine texture at several scales over the test pattern's shapes) that
// drifts a little from frame to frame, fresh sensor noise in every frame,
// and the sequence band on top, so MPEG-4 works as hard as on a camera and a
// recording can still be checked frame by frame.
//
// Threads: noisyFrames() on any thread. NoisyPatternSource as FrameSource
// (one reader thread); its ticker thread touches only the shared tick count
// under its lock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ports/video_sources.h"

namespace bench {

// `count` frames of the noisy pattern at that size, sequence numbers
// first .. first+count-1 in their bands.
std::vector<cv::Mat> noisyFrames(int width, int height, int count, uint32_t first = 0);

// A real-time source of the noisy pattern, paced like a camera: a frame is
// due every 1/fps seconds whether or not it is read, and a frame's sequence
// number is its tick. Frames wait to be read as a camera's do on their way
// to the capture loop: in four driver buffers and the program's reader queue
// (VideoSourceReader::queueCapacity, about 0.6 s); a loop that falls further
// behind loses the oldest, which shows as a gap in the recording. (The
// camera rows of scripts/bench measure the reader's own thread.) The frames come from a pool of
// eight prepared ones, so delivering costs a copy, as reading a capture buffer does.
class NoisyPatternSource final : public FrameSource {
  public:
    NoisyPatternSource(int width, int height, double fps);
    ~NoisyPatternSource() override;

    bool start() override;
    std::optional<VideoFrame> read(int timeoutMs) override;
    double width() const override { return m_width; }
    double height() const override { return m_height; }
    double nominalRate() const override { return m_fps; }
    void stop() override;

    // Frames the source had due but nobody read in time.
    long long missed() const;

  private:
    const int m_width;
    const int m_height;
    const double m_fps;
    std::vector<cv::Mat> m_pool;
    std::thread m_ticker;
    mutable std::mutex m_lock;
    std::condition_variable m_due;
    std::deque<uint32_t> m_pending; // guarded by m_lock
    uint32_t m_nextTick = 0;        // guarded by m_lock
    long long m_missed = 0;         // guarded by m_lock
    bool m_running = false;         // guarded by m_lock
};

// One noisy source at a fixed size and rate, listed as "Noisy pattern".
class NoisySources final : public VideoSources {
  public:
    NoisySources(int width, int height, double fps) : m_width(width), m_height(height), m_fps(fps)
    {
    }
    std::vector<std::string> getDeviceList() override { return {"Noisy pattern"}; }
    std::unique_ptr<FrameSource> open(int position) override;

  private:
    int m_width;
    int m_height;
    double m_fps;
};

} // namespace bench
