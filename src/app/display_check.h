#pragma once
// Whether the windows can be shown at all. Without a display the toolkit
// ends the process with an abort, which tells the user nothing; the program
// checks first and exits with a sentence instead.

#include <optional>
#include <string>

// Why no window can be shown, from the environment's values (null or empty
// when unset): QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY. Nothing when a
// display may be there, or when a platform that needs none is chosen
// ("offscreen", "minimal", ...). Pure, for tests.
std::optional<std::string> noDisplayReason(const char* platform, const char* display,
                                           const char* waylandDisplay);
