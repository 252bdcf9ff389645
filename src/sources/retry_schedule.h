#pragma once
// When the reader tries a failing device again, and how often a cause may
// be written on standard error. Pure, with the time passed in, so tests can
// run them as tables.
//
// Back-off: the first retry after 0.5 s, then each wait twice the last, up
// to 5 s, as long as the device keeps failing; a success starts it afresh.
// Standard error: each cause at most once a minute.

#include <map>
#include <string>

namespace retry_schedule {

inline constexpr double kFirstDelay = 0.5;
inline constexpr double kLongestDelay = 5.0;
inline constexpr double kLogInterval = 60.0;

class BackOff {
  public:
    // The wait before the next try after one more failure.
    double nextDelay();
    // The device works again: the next failure waits kFirstDelay.
    void reset() { m_failures = 0; }
    int failures() const { return m_failures; }

  private:
    int m_failures = 0;
};

// Says whether a line about `cause` may be written at `now` (seconds of a
// steady clock): the first time, and then at most once per interval.
class LogLimiter {
  public:
    explicit LogLimiter(double interval = kLogInterval) : m_interval(interval) {}
    bool allow(const std::string& cause, double now);

  private:
    double m_interval;
    std::map<std::string, double> m_lastWritten;
};

} // namespace retry_schedule
