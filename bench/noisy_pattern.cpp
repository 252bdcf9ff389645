/*
 * Builds noisy, drifting pictures and hands them out at a fixed rate. A textured base scene is
 * cropped at a moving offset, given noise and stamped with a number; start() prepares a small pool
 * of such frames and launches a ticker thread. The ticker queues tick numbers only, no images, and
 * read() turns the oldest number into a freshly stamped copy of a pool frame. One mutex and one
 * condition variable serve the ticker, the reader and stop().
 */
#include "noisy_pattern.h"

#include <chrono>

#include <opencv2/imgproc.hpp>

#include "sources/pattern_source.h"
#include "sources/sequence_band.h"
#include "sources/video_source_reader.h"

namespace bench {

namespace {

constexpr int kPoolFrames = 8;
constexpr std::size_t kDriverBuffers = 4;
constexpr double kSensorNoise = 6.0; // standard deviation, in 8-bit steps
constexpr int kDriftPixels = 3;      // per frame, right and down

// Fine detail at several scales (leaves, fabric, tissue), in colour.
cv::Mat detailTexture(int width, int height)
{
    // The fixed seed gives the same texture for the same size on every run, so results stay
    // comparable.
    cv::RNG random(20261217);
    cv::Mat texture(height, width, CV_32FC3, cv::Scalar::all(0));
    for (int scale : {4, 16, 64}) {
        cv::Mat coarse(std::max(2, height / scale), std::max(2, width / scale), CV_32FC3);
        random.fill(coarse, cv::RNG::NORMAL, 0.0, 40.0);
        cv::Mat smooth;
        cv::resize(coarse, smooth, texture.size(), 0.0, 0.0, cv::INTER_CUBIC);
        texture += smooth;
    }
    return texture;
}

// The test pattern's shapes at that size, lit with the texture, one frame
// bigger than the picture so it can drift.
cv::Mat scene(int width, int height)
{
    const int margin = kDriftPixels * 64;
    TestPatternSource pattern(width + margin, height + margin, 30.0,
                              TestPatternSource::Pacing::Lockstep);
    cv::Mat shapes;
    if (pattern.start()) {
        if (std::optional<VideoFrame> frame = pattern.read(0))
            shapes = frame->image;
        pattern.stop();
    }
    if (shapes.empty())
        shapes = cv::Mat(height + margin, width + margin, CV_8UC3, cv::Scalar(90, 120, 150));
    cv::Mat lit;
    // Squeezes 0..255 into 40..193, leaving room for the texture to brighten and darken before the
    // 8-bit conversion clips.
    shapes.convertTo(lit, CV_32FC3, 0.6, 40.0);
    lit += detailTexture(width + margin, height + margin);
    cv::Mat out;
    lit.convertTo(out, CV_8UC3);
    return out;
}

} // namespace

std::vector<cv::Mat> noisyFrames(int width, int height, int count, uint32_t first)
{
    const cv::Mat base = scene(width, height);
    const int span = (base.cols - width) / kDriftPixels;
    cv::RNG random(first + 1);
    std::vector<cv::Mat> frames;
    frames.reserve(static_cast<std::size_t>(count));
    cv::Mat noise(height, width, CV_16SC3);
    for (int i = 0; i < count; ++i) {
        // Moves out and back without a jump: the margin of 192 pixels gives a span of 64, so frame
        // 63 has step 63, frame 64 step 64, frame 65 step 63 and frame 128 step 0. The largest
        // offset, 64 * 3 = 192, just fits the margin.
        const int step = i % (2 * span) < span ? i % span : span - i % span;
        const cv::Rect view(step * kDriftPixels, step * kDriftPixels, width, height);
        random.fill(noise, cv::RNG::NORMAL, 0.0, kSensorNoise);
        cv::Mat frame;
        // The noise is signed, so the sum is saturated to 8 bits: 250 + 9 becomes 255. Stamping
        // comes afterwards to keep noise out of the band.
        cv::add(base(view), noise, frame, cv::noArray(), CV_8UC3);
        stampSequence(frame, first + static_cast<uint32_t>(i));
        frames.push_back(frame);
    }
    return frames;
}

NoisyPatternSource::NoisyPatternSource(int width, int height, double fps)
    : m_width(width), m_height(height), m_fps(fps)
{
}

NoisyPatternSource::~NoisyPatternSource()
{
    stop();
}

bool NoisyPatternSource::start()
{
    if (m_width <= 0 || m_height <= 0 || !(m_fps > 0.0))
        return false;
    // Filled before the ticker exists and only read afterwards, so the pool needs no lock, and the
    // time spent preparing it costs no ticks.
    m_pool = noisyFrames(m_width, m_height, kPoolFrames);
    {
        std::lock_guard guard(m_lock);
        m_running = true;
    }
    m_ticker = std::thread([this] {
        using Clock = std::chrono::steady_clock;
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_fps));
        auto due = Clock::now();
        std::unique_lock lock(m_lock);
        while (m_running) {
            m_pending.push_back(m_nextTick++);
            // A dropped tick keeps its number, which is what leaves the gap in the sequence.
            if (m_pending.size() > kDriverBuffers + VideoSourceReader::queueCapacity(m_fps)) {
                m_pending.pop_front();
                ++m_missed;
            }
            m_due.notify_all();
            // Counted from the previous due time, so a late wake-up is caught up instead of
            // slowing the rate.
            due += period;
            m_due.wait_until(lock, due, [this] { return !m_running; });
        }
    });
    return true;
}

std::optional<VideoFrame> NoisyPatternSource::read(int timeoutMs)
{
    uint32_t tick = 0;
    {
        std::unique_lock lock(m_lock);
        // Ticks still queued after stop() are handed out; an empty queue then ends the wait at
        // once.
        if (!m_due.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return !m_pending.empty() || !m_running; }) ||
            m_pending.empty())
            return std::nullopt;
        tick = m_pending.front();
        m_pending.pop_front();
    }
    // The copy keeps the new stamp out of the shared pool: tick 19 takes pool frame 3 and is
    // stamped 19.
    cv::Mat frame = m_pool[tick % m_pool.size()].clone();
    stampSequence(frame, tick);
    return frame;
}

void NoisyPatternSource::stop()
{
    {
        // The lock must be released before the join, or the ticker could never wake to see the
        // flag.
        std::lock_guard guard(m_lock);
        m_running = false;
    }
    m_due.notify_all();
    if (m_ticker.joinable())
        m_ticker.join();
}

long long NoisyPatternSource::missed() const
{
    std::lock_guard guard(m_lock);
    return m_missed;
}

std::unique_ptr<FrameSource> NoisySources::open(int position)
{
    if (position != 0)
        return nullptr;
    return std::make_unique<NoisyPatternSource>(m_width, m_height, m_fps);
}

} // namespace bench
