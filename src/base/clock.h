#pragma once
// Time as the program's workers see it. The capture loop and the recording
// writer read their pauses and limits from a Clock so tests can replace it
// and run a 1800 s recording limit in milliseconds.

#include <chrono>
#include <thread>

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic seconds since an arbitrary origin.
    virtual double seconds() const = 0;
    // Wall-clock time, for time stamps in names and status texts.
    virtual std::chrono::system_clock::time_point wallTime() const = 0;
    // Pauses the calling thread.
    virtual void sleepFor(double seconds) = 0;
};

class SystemClock final : public Clock {
  public:
    double seconds() const override
    {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    std::chrono::system_clock::time_point wallTime() const override
    {
        return std::chrono::system_clock::now();
    }
    void sleepFor(double seconds) override
    {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};
