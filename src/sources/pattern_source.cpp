#include "sources/pattern_source.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/local_time.h"
#include "sources/sequence_band.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// A diagonal colour gradient, drawn once per source; frames are copies of it.
cv::Mat makeBackground(int width, int height)
{
    cv::Mat background(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        auto* row = background.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            row[x] = cv::Vec3b(static_cast<uchar>(60 + 120 * x / width),
                               static_cast<uchar>(60 + 120 * y / height),
                               static_cast<uchar>(150 - 90 * (x + y) / (width + height)));
        }
    }
    return background;
}

std::string clockText(std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    return localTimeText(now, kClockStampFormat) + fraction;
}

void drawOutlinedText(cv::Mat& frame, const std::string& text, cv::Point origin)
{
    const double scale = frame.cols >= 1280 ? 1.6 : 0.8;
    cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 6);
    cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), 2);
}

// What read() adds to the frame it hands out: the number as text and band.
void stampHandedOut(cv::Mat& frame, uint32_t sequence)
{
    drawOutlinedText(frame, "#" + std::to_string(sequence),
                     cv::Point(20, kSequenceBlockSize + (frame.cols >= 1280 ? 140 : 80)));
    stampSequence(frame, sequence);
}

} // namespace

struct TestPatternSource::Core {
    Core(int w, int h, double rate, Pacing p) : width(w), height(h), fps(rate), pacing(p) {}

    const int width;
    const int height;
    const double fps;
    const Pacing pacing;
    cv::Mat background; // written by start() before the producer exists, then only read

    std::mutex lock;
    std::condition_variable changed;
    // Guarded by `lock`:
    bool running = false;     // between start() and stop()
    bool delivering = true;   // false once told to stop delivering
    bool hasNewFrame = false; // `latest` not handed out yet
    cv::Mat latest;           // the producer's newest frame, never touched after hand-out
    uint32_t handedOut = 0;   // the sequence number of the next frame read() hands out

    // The picture of tick `tick` (the tick counts frame periods since start):
    // a bar that crosses the frame every two seconds, and the clock.
    cv::Mat render(uint64_t tick) const
    {
        cv::Mat frame = background.clone();
        const double cycle = std::fmod(static_cast<double>(tick) / fps, 2.0) / 2.0;
        const int barWidth = std::max(8, width / 24);
        const int barX = static_cast<int>(cycle * (width + barWidth)) - barWidth;
        const int top = std::min(height, kSequenceBlockSize);
        cv::rectangle(frame, cv::Rect(barX, top, barWidth, height - top), cv::Scalar(40, 230, 250),
                      cv::FILLED);
        drawOutlinedText(frame, clockText(std::chrono::system_clock::now()),
                         cv::Point(20, top + (width >= 1280 ? 70 : 40)));
        return frame;
    }
};

TestPatternSource::TestPatternSource(int width, int height, double fps, Pacing pacing)
    : m_core(std::make_shared<Core>(width, height, fps, pacing))
{
}

TestPatternSource::~TestPatternSource()
{
    stop();
}

bool TestPatternSource::start()
{
    Core& core = *m_core;
    if (core.width <= 0 || core.height <= 0 || !(core.fps > 0.0) || !std::isfinite(core.fps))
        return false;
    {
        std::lock_guard guard(core.lock);
        if (core.running)
            return true;
    }
    core.background = makeBackground(core.width, core.height);
    {
        std::lock_guard guard(core.lock);
        core.running = true;
    }
    if (core.pacing == Pacing::Lockstep)
        return true;

    // The producer holds the Core, not the source; it ends when stop() or
    // stopDelivering() says so and is joined by stop().
    m_producer = std::thread([core = m_core] {
        const auto origin = SteadyClock::now();
        const std::chrono::duration<double> period(1.0 / core->fps);
        uint64_t tick = 0;
        for (;;) {
            const auto due =
                origin + std::chrono::duration_cast<SteadyClock::duration>(period * tick);
            {
                std::unique_lock guard(core->lock);
                core->changed.wait_until(guard, due,
                                         [&] { return !core->running || !core->delivering; });
                if (!core->running || !core->delivering)
                    return;
            }
            cv::Mat frame = core->render(tick);
            {
                std::lock_guard guard(core->lock);
                core->latest = std::move(frame);
                core->hasNewFrame = true;
            }
            core->changed.notify_all();
            // A producer that fell behind (a busy machine) skips the missed
            // ticks instead of rendering them in a burst.
            const double behind =
                std::chrono::duration<double>(SteadyClock::now() - origin) / period;
            tick = std::max<uint64_t>(tick + 1, static_cast<uint64_t>(behind));
        }
    });
    return true;
}

std::optional<VideoFrame> TestPatternSource::read(int timeoutMs)
{
    Core& core = *m_core;
    std::unique_lock guard(core.lock);
    if (core.pacing == Pacing::Lockstep) {
        if (!core.running || !core.delivering)
            return std::nullopt;
        const uint32_t sequence = core.handedOut++;
        guard.unlock();
        cv::Mat frame = core.render(sequence);
        stampHandedOut(frame, sequence);
        return frame;
    }

    const auto ready = [&] { return !core.running || !core.delivering || core.hasNewFrame; };
    core.changed.wait_for(guard, std::chrono::milliseconds(std::max(0, timeoutMs)), ready);
    if (!core.running || !core.delivering || !core.hasNewFrame)
        return std::nullopt;
    cv::Mat frame = std::move(core.latest);
    core.latest = cv::Mat();
    core.hasNewFrame = false;
    const uint32_t sequence = core.handedOut++;
    guard.unlock();
    stampHandedOut(frame, sequence);
    return frame;
}

double TestPatternSource::width() const
{
    return m_core->width;
}

double TestPatternSource::height() const
{
    return m_core->height;
}

double TestPatternSource::nominalRate() const
{
    return m_core->fps;
}

void TestPatternSource::stop()
{
    {
        std::lock_guard guard(m_core->lock);
        m_core->running = false;
        m_core->latest = cv::Mat();
        m_core->hasNewFrame = false;
    }
    m_core->changed.notify_all();
    if (m_producer.joinable())
        m_producer.join();
}

void TestPatternSource::stopDelivering()
{
    deliveryStopper()();
}

std::function<void()> TestPatternSource::deliveryStopper() const
{
    return [weak = std::weak_ptr<Core>(m_core)] {
        const std::shared_ptr<Core> core = weak.lock();
        if (!core)
            return;
        {
            std::lock_guard guard(core->lock);
            core->delivering = false;
            core->latest = cv::Mat();
            core->hasNewFrame = false;
        }
        core->changed.notify_all();
    };
}
