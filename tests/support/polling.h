#pragma once
// Waiting for a condition another thread brings about, and fixed local times
// for expected names and texts: shared by the core tests.

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `condition` until it holds or `timeout` passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// The wall-clock time of a local date and time of day.
inline std::chrono::system_clock::time_point localDateTime(int year, int month, int day, int hour,
                                                           int minute, int second)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

} // namespace testsupport
