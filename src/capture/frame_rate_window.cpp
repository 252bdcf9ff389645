/*
 * Keeps recent frame times in a deque and derives the rate from the oldest and newest of them.
 */
#include "capture/frame_rate_window.h"

void FrameRateWindow::frameAt(double time)
{
    if (!m_times.empty() && time - m_times.back() >= kGapSeconds)
        m_times.clear();
    m_times.push_back(time);
    while (m_times.size() > 2 && time - m_times.front() > kWindowSeconds)
        m_times.pop_front();
}

double FrameRateWindow::rate() const
{
    if (m_times.size() < 2)
        return 0.0;
    const double span = m_times.back() - m_times.front();
    if (span < kSettleSeconds)
        return 0.0;
    // N times bound N - 1 intervals: 61 frames spanning 2 s give 30.
    return static_cast<double>(m_times.size() - 1) / span;
}
