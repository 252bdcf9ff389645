#pragma once
// The video-source reader: one V4L2 capture device as a FrameSource.
//
// It streams the node itself (v4l2_stream.h: memory-mapped driver buffers,
// poll() with a time-out of at most 0.2 s, so stop() never waits longer on
// a silent device). Before it streams it lists the node's formats, sizes
// and frame intervals, asks for the mode capture_format::chooseMode picks
// for the requested size (progressive, at the exact interval), reads back
// what the device took and writes one line on standard error ("Source 0:
// 1920x1080 MJPG 30 fps").
//
// Each buffer is checked and converted (frame_conversion.h) into an I420
// frame of a small pool that is reused once nobody else holds it, so the
// reader does not allocate per frame at steady state. A buffer the device
// marks with an error, an empty or short one, and an MJPG frame that is not
// a whole JPEG are dropped and counted (damagedFrames()), and never a reason
// to reopen. Gaps in the driver's frame numbers (frames it had no free
// buffer for) are counted too (deviceLostFrames()), one gap as at most about
// 2 s of frames (largestNumberingGap()): a counter that jumps by billions is
// a glitch, not a camera that captured that many frames, and the numbers
// beyond are counted apart (numberingSkippedFrames()). A buffer whose
// conversion fails (a layout the conversion cannot take, no memory for the
// frame) is dropped and counted damaged too, the cause in fault(); the
// grab thread goes on with the next buffer.
//
// Its grab thread hands every frame, in order, into a bounded queue of
// about 0.6 s of frames; read() takes the oldest, so a slow pass of the
// capture loop is made up by the next ones. When the queue is full the
// oldest frame goes and is counted (lostFrames()).
//
// The device is known by where it is plugged (bus_info) and, only where
// the driver gives no bus position, by its card name. A device that goes
// away is looked for every half second on any node, and only the same
// device is taken. A device that is there but fails (busy, not enough USB
// bandwidth, no readable format, a device error) is tried again after
// 0.5 s, then 1, 2, 4 and every 5 s; the cause stands in fault() in the
// operator's words and on standard error at most once a minute. A device
// that streams but stays silent gets its stream restarted after 5 s, then
// with the same back-off; standard error says when the silence begins and
// when frames return.
//
// Threads: start(), read(), waiting(), lostFrames(), damagedFrames(),
// numberingSkippedFrames(), fault() and stop() are called by one thread (the
// capture thread). The grab thread owns the V4L2 stream and the pool while it runs and shares
// only the queue and the fields marked below, under m_lock; it wakes read()
// through the condition variable. stop() joins it and releases the device.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports/video_sources.h"
#include "sources/capture_format.h"
#include "sources/frame_conversion.h"
#include "sources/retry_schedule.h"
#include "sources/v4l2_stream.h"

class Diagnostics;

class VideoSourceReader final : public FrameSource {
  public:
    // `position` names the source in the lines on standard error; `card`
    // and `busInfo` name the device the source list showed (both empty:
    // taken from the node); `diagnostics` may be null (no line is written).
    explicit VideoSourceReader(int node, int position = 0, std::string card = {},
                               CaptureSize requested = {}, Diagnostics* diagnostics = nullptr,
                               std::string busInfo = {});
    ~VideoSourceReader() override;

    VideoSourceReader(const VideoSourceReader&) = delete;
    VideoSourceReader& operator=(const VideoSourceReader&) = delete;

    // False when the device cannot be opened and nothing names it to wait
    // for (N < 0, or no identity known and no such node). A known device
    // that is busy, failing or away is retried by the grab thread.
    bool start() override;
    std::optional<VideoFrame> read(int timeoutMs) override;
    std::size_t waiting() const override;
    long long lostFrames() const override;
    long long damagedFrames() const override;
    long long deviceLostFrames() const override;
    long long numberingSkippedFrames() const override;
    std::string fault() const override;
    double width() const override;
    double height() const override;
    double nominalRate() const override;
    void stop() override;

    // Runs on the grab thread on each frame after its conversion, before it
    // is queued; what it throws is handled as a conversion that throws (the
    // tests' stand-in for a conversion out of memory). Set before start().
    void setAfterConversion(std::function<void(const VideoFrame&)> check);

    // The node this reader opens, N of /dev/videoN.
    int node() const { return m_node; }

    // How many frames the queue holds at a frame rate: about 0.6 s of them,
    // at least 8.
    static std::size_t queueCapacity(double fps);

    // The most frames one gap in the driver's frame numbers counts as lost:
    // about 2 s of frames at the nominal rate, 60 when the rate is unknown.
    static long long largestNumberingGap(double fps);

    // The texts of the causes, in the operator's words.
    static std::string causeText(int error, const std::vector<uint32_t>& offeredFormats = {});

  private:
    enum class Opened { Streaming, Missing, Failed };
    Opened openDevice();
    // Finds the node of the device this reader stands for; false when it
    // is not there.
    bool findNode();
    void closeDevice();
    void grabLoop();
    // Takes one filled buffer: checked, converted, queued, given back.
    bool takeFrame();
    void restartSilentStream();
    // A buffer of the pool to convert into; null when all are held.
    cv::Mat* poolBuffer();
    void noteSequence(uint32_t sequence);
    // Converts a filled buffer and queues the frame; false when it is
    // damaged. Throws what the conversion throws.
    bool convertAndQueue(const V4l2Stream::Frame& filled);
    // What a frame or a pass of the grab loop threw, told in fault() and on
    // standard error in the operator's words. Never throws.
    void noteUnreadable(const std::exception& error) noexcept;
    void failed(const std::string& cause);
    void log(const std::string& cause, const std::string& text);
    bool waitUntil(double time); // false when stopped
    double now() const;

    int m_node; // the grab thread's alone while it runs
    const int m_position;
    const CaptureSize m_requested;
    Diagnostics* const m_diagnostics;
    std::string m_card;    // the device's card name
    std::string m_busInfo; // where it is plugged; empty when unknown
    std::thread m_grabber;
    std::atomic<double> m_width{0.0};
    std::atomic<double> m_height{0.0};
    std::atomic<double> m_rate{0.0};

    // The grab thread's alone while it runs:
    V4l2Stream m_stream;
    V4l2Stream::Format m_format;
    frame_conversion::FrameConverter m_converter;
    std::function<void(const VideoFrame&)> m_afterConversion;
    std::vector<cv::Mat> m_pool;
    std::optional<uint32_t> m_lastSequence; // of the stream now running
    std::size_t m_poolLimit = 16;
    retry_schedule::BackOff m_backOff;
    retry_schedule::LogLimiter m_logLimiter;
    double m_lastFrameAt = 0.0;
    double m_nextRestartAt = 0.0;
    double m_retryAt = 0.0; // the first try of the grab thread
    bool m_silent = false;
    bool m_missingTold = false;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    bool m_running = false;
    std::deque<VideoFrame> m_queue; // oldest first
    std::size_t m_capacity = 8;
    long long m_lost = 0;
    long long m_damaged = 0;
    long long m_deviceLost = 0;       // gaps in the driver's frame numbers
    long long m_numberingSkipped = 0; // beyond the largest gap counted as lost
    std::string m_fault;
};
