#pragma once
// A clock for the tests: virtual seconds that only pauses move on, a wall time
// the test sets, and a log of the pauses. A pause returns at once, or after a
// token real pause when the clock is made with one, so that a thread waiting
// in a loop of pauses does not starve the threads it waits for.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace testsupport {

class FakeClock : public Clock {
  public:
    FakeClock(double startSeconds, std::chrono::system_clock::time_point wallTime,
              std::chrono::microseconds realPause = std::chrono::microseconds(0))
        : m_now(startSeconds), m_wall(wallTime), m_realPause(realPause)
    {
    }

    double seconds() const override
    {
        std::lock_guard guard(m_lock);
        return m_now;
    }
    std::chrono::system_clock::time_point wallTime() const override
    {
        std::lock_guard guard(m_lock);
        return m_wall;
    }
    void sleepFor(double seconds) override
    {
        {
            std::lock_guard guard(m_lock);
            m_now += seconds;
            m_pauses.push_back(seconds);
        }
        if (m_realPause.count() > 0)
            std::this_thread::sleep_for(m_realPause);
    }

    // Moves the virtual time on without a pause.
    void advance(double seconds)
    {
        std::lock_guard guard(m_lock);
        m_now += seconds;
    }
    void setWallTime(std::chrono::system_clock::time_point when)
    {
        std::lock_guard guard(m_lock);
        m_wall = when;
    }
    std::vector<double> pauses() const
    {
        std::lock_guard guard(m_lock);
        return m_pauses;
    }

  private:
    mutable std::mutex m_lock;
    double m_now;
    std::chrono::system_clock::time_point m_wall;
    std::vector<double> m_pauses;
    const std::chrono::microseconds m_realPause;
};

} // namespace testsupport
