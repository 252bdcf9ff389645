#pragma once
// Local time written as the program's time stamps: "%Y%m%d%H%M%S" for folder
// and file names, "%H:%M:%S" for the status line and diagnostics.

#include <chrono>
#include <ctime>
#include <string>

inline constexpr const char* kNameStampFormat = "%Y%m%d%H%M%S";
inline constexpr const char* kClockStampFormat = "%H:%M:%S";

inline std::string localTimeText(std::chrono::system_clock::time_point when, const char* format)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}
