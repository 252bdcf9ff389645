/*
 * Divides the passes counted by the seconds between two clock readings; until stop() fixes the
 * end, elapsed() reads the clock anew, so fps() sinks while no pass is counted.
 */
#include "capture/fps_counter.h"

#include "base/clock.h"

FpsCounter::FpsCounter(const Clock& clock) : m_clock(clock) {}

FpsCounter& FpsCounter::start()
{
    m_start = m_clock.seconds();
    m_end = m_start;
    m_started = true;
    m_stopped = false;
    m_passes = 0;
    return *this;
}

void FpsCounter::update()
{
    ++m_passes;
}

void FpsCounter::stop()
{
    if (!m_started)
        return;
    m_end = m_clock.seconds();
    m_stopped = true;
}

double FpsCounter::elapsed() const
{
    if (!m_started)
        return 0.0;
    return (m_stopped ? m_end : m_clock.seconds()) - m_start;
}

double FpsCounter::fps() const
{
    const double seconds = elapsed();
    // Also covers a counter never started, whose elapsed() is 0.
    return seconds > 0.0 ? m_passes / seconds : 0.0;
}
