/*
 * Doubles retry waits by failure count and drops repeated log lines by cause.
 */
#include "sources/retry_schedule.h"

#include <algorithm>

namespace retry_schedule {

double BackOff::nextDelay()
{
    double delay = kFirstDelay;
    // Failures 0 to 4 give 0.5, 1, 2, 4 and, cut from 8, 5 s.
    for (int i = 0; i < m_failures && delay < kLongestDelay; ++i)
        delay *= 2.0;
    ++m_failures;
    return std::min(delay, kLongestDelay);
}

bool LogLimiter::allow(const std::string& cause, double now)
{
    const auto found = m_lastWritten.find(cause);
    if (found != m_lastWritten.end() && now - found->second < m_interval)
        return false;
    m_lastWritten[cause] = now;
    return true;
}

} // namespace retry_schedule
