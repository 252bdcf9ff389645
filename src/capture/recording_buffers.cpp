#include "capture/recording_buffers.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "ports/session_view.h"

namespace {

long long frameBytes(const VideoFrame& frame)
{
    return frame.bytes();
}

// How often a pause looks for the early wake. The clock is the only time
// source (tests replace it), so the wait is a series of short sleeps on it.
constexpr double kPauseSlice = 0.01;

} // namespace

RecordingBuffers::RecordingBuffers(long long capBytes) : m_capBytes(capBytes) {}

RecordingBuffers::Generation RecordingBuffers::openToken()
{
    std::lock_guard guard(m_lock);
    discardLocked(m_buffer1);
    discardLocked(m_buffer2);
    // A new recording starts only once the last writer has ended: frames it
    // took over and never gave back (it failed in the middle of a drain)
    // no longer count against the cap.
    m_bytes = 0;
    m_start.reset();
    m_startDescribed = false;
    m_stopping = false;
    settleFirstFileLocked();
    m_dropped = 0;
    m_summary = {};
    ++m_generation;
    m_open = true;
    return m_generation;
}

RecordingBuffers::Generation RecordingBuffers::openGeneration() const
{
    std::lock_guard guard(m_lock);
    return m_open ? m_generation : 0;
}

bool RecordingBuffers::isOpen(Generation generation) const
{
    std::lock_guard guard(m_lock);
    return m_open && generation == m_generation;
}

void RecordingBuffers::closeOpenToken()
{
    std::lock_guard guard(m_lock);
    m_open = false;
}

bool RecordingBuffers::requestStop(Generation generation)
{
    std::lock_guard guard(m_lock);
    if (!m_open || generation != m_generation || m_stopping)
        return false;
    m_stopping = true;
    return true;
}

bool RecordingBuffers::stopRequested(Generation generation) const
{
    std::lock_guard guard(m_lock);
    return generation == m_generation && m_stopping;
}

RecordingBuffers::Generation RecordingBuffers::feedingGeneration() const
{
    std::lock_guard guard(m_lock);
    return m_open && !m_stopping ? m_generation : 0;
}

bool RecordingBuffers::describeStart(Generation generation, Start start)
{
    std::lock_guard guard(m_lock);
    if (!m_open || m_stopping || generation != m_generation || m_startDescribed)
        return false;
    m_startDescribed = true;
    m_wakeFrames = std::max(1, start.wakeFrames);
    m_start = std::move(start);
    m_firstFilePending = true;
    return true;
}

std::optional<RecordingBuffers::Start> RecordingBuffers::takeStart(Generation generation)
{
    std::lock_guard guard(m_lock);
    if (generation != m_generation || !m_start || queue(m_activeBuffer).empty())
        return std::nullopt;
    std::optional<Start> start = std::move(m_start);
    m_start.reset();
    return start;
}

void RecordingBuffers::firstFileSettled(Generation generation)
{
    std::lock_guard guard(m_lock);
    if (generation == m_generation)
        settleFirstFileLocked();
}

void RecordingBuffers::waitForFirstFile(std::chrono::milliseconds limit)
{
    std::unique_lock guard(m_lock);
    m_firstFileSettled.wait_for(guard, limit, [this] { return !m_firstFilePending; });
}

void RecordingBuffers::settleFirstFileLocked()
{
    m_firstFilePending = false;
    m_firstFileSettled.notify_all();
}

RecordingBuffers::PutResult RecordingBuffers::put(Generation generation, const VideoFrame& frame)
{
    std::lock_guard guard(m_lock);
    if (!m_open || m_stopping || generation != m_generation)
        return PutResult::Refused;
    const long long bytes = frameBytes(frame);
    if (m_bytes + m_encoderHeld.load() + bytes > m_capBytes) {
        ++m_dropped;
        m_summary.noteLoss(FrameLoss::EncoderBehind, 1);
        queue(m_activeBuffer).emplace_back(); // its place in the timeline
        return PutResult::Dropped;
    }
    queue(m_activeBuffer).push_back(frame);
    m_bytes += bytes;
    return PutResult::Buffered;
}

void RecordingBuffers::noteLoss(Generation generation, FrameLoss cause, long long frames)
{
    std::lock_guard guard(m_lock);
    if (!m_open || generation != m_generation || frames <= 0)
        return;
    m_summary.noteLoss(cause, frames);
    for (long long i = 0; i < frames; ++i)
        queue(m_activeBuffer).emplace_back();
}

void RecordingBuffers::noteNumberingSkip(Generation generation, long long frames)
{
    std::lock_guard guard(m_lock);
    if (m_open && generation == m_generation && frames > 0)
        m_summary.noteNumberingSkip(frames);
}

void RecordingBuffers::noteStopReason(Generation generation, const std::string& text)
{
    std::lock_guard guard(m_lock);
    if (generation == m_generation)
        m_summary.noteStopReason(text);
}

int RecordingBuffers::activeBuffer() const
{
    std::lock_guard guard(m_lock);
    return m_activeBuffer;
}

bool RecordingBuffers::bothEmpty() const
{
    std::lock_guard guard(m_lock);
    return m_buffer1.empty() && m_buffer2.empty();
}

bool RecordingBuffers::activeHolds(int which) const
{
    std::lock_guard guard(m_lock);
    return m_activeBuffer == which && !queue(which).empty();
}

std::size_t RecordingBuffers::size(int which) const
{
    std::lock_guard guard(m_lock);
    return queue(which).size();
}

long long RecordingBuffers::bufferedBytes() const
{
    std::lock_guard guard(m_lock);
    return m_bytes + m_encoderHeld.load();
}

long long RecordingBuffers::dropped() const
{
    std::lock_guard guard(m_lock);
    return m_dropped;
}

std::deque<VideoFrame> RecordingBuffers::switchFrom(Generation generation, int which)
{
    std::lock_guard guard(m_lock);
    std::deque<VideoFrame> taken;
    if (generation != m_generation || m_activeBuffer != which || queue(which).empty())
        return taken;
    m_activeBuffer = which == 1 ? 2 : 1;
    taken.swap(queue(which));
    return taken;
}

void RecordingBuffers::release(const VideoFrame& frame)
{
    std::lock_guard guard(m_lock);
    m_bytes = std::max(0LL, m_bytes - frameBytes(frame));
}

RecordingBuffers::Ending RecordingBuffers::closeToken(Generation generation)
{
    std::lock_guard guard(m_lock);
    Ending ending;
    if (generation != m_generation)
        return ending;
    m_open = false;
    m_start.reset();
    settleFirstFileLocked();
    // Only the active buffer can hold frames here (the writer empties a
    // buffer right after switching away from it); the order below is the
    // final drain's all the same.
    for (VideoFrame& frame : m_buffer2)
        ending.frames.push_back(std::move(frame));
    m_buffer2.clear();
    if (!m_buffer1.empty()) {
        m_activeBuffer = 1;
        for (VideoFrame& frame : m_buffer1)
            ending.frames.push_back(std::move(frame));
        m_buffer1.clear();
    }
    ending.dropped = m_dropped;
    ending.summary = m_summary;
    return ending;
}

bool RecordingBuffers::pause(Generation generation, Clock& clock, double seconds)
{
    const double end = clock.seconds() + seconds;
    for (;;) {
        {
            std::lock_guard guard(m_lock);
            if (generation != m_generation || wakeDueLocked())
                return true;
        }
        const double left = end - clock.seconds();
        if (left <= 0.0)
            return false;
        clock.sleepFor(std::min(left, kPauseSlice));
    }
}

void RecordingBuffers::discardLocked(std::deque<VideoFrame>& frames)
{
    for (const VideoFrame& frame : frames)
        m_bytes -= frameBytes(frame);
    m_bytes = std::max(0LL, m_bytes);
    frames.clear();
}

bool RecordingBuffers::wakeDueLocked() const
{
    // When the encoders fall behind, the frames they and the buffers hold
    // near the cap: waking at half of it leaves the writer room to drain
    // before the cap drops a frame.
    return static_cast<int>(queue(m_activeBuffer).size()) >= m_wakeFrames ||
           (m_bytes > 0 && 2 * (m_bytes + m_encoderHeld.load()) >= m_capBytes) ||
           (m_start && !queue(m_activeBuffer).empty()) || m_stopping || !m_open;
}

void WarningLine::set(const std::string& text)
{
    std::lock_guard guard(m_lock);
    m_text = text;
    // The view posts the change and never waits, so holding the lock keeps
    // the window's order of warnings the order of set() calls.
    m_view.setWarning(text);
}

std::string WarningLine::text() const
{
    std::lock_guard guard(m_lock);
    return m_text;
}
