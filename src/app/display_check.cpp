/*
 * Chooses from the platform name which display variable has to be set, and words the reason when
 * it is not. With no platform named, either variable is enough.
 */
#include "app/display_check.h"

#include <string_view>

namespace {

bool isSet(const char* value)
{
    return value != nullptr && *value != '\0';
}

const char* const kAdvice = ". Start it from a desktop session.";

} // namespace

std::optional<std::string> noDisplayReason(const char* platform, const char* display,
                                           const char* waylandDisplay)
{
    if (isSet(platform)) {
        const std::string_view chosen(platform);
        // Both tests go by prefix, so "wayland-egl" counts as wayland: with that chosen and only
        // DISPLAY set, the reason names WAYLAND_DISPLAY.
        if (chosen.starts_with("xcb") && !isSet(display))
            return std::string("Pelmor Viewer cannot show its windows: DISPLAY is not set") +
                   kAdvice;
        if (chosen.starts_with("wayland") && !isSet(waylandDisplay))
            return std::string(
                       "Pelmor Viewer cannot show its windows: WAYLAND_DISPLAY is not set") +
                   kAdvice;
        return std::nullopt;
    }
    if (!isSet(display) && !isSet(waylandDisplay))
        return std::string("Pelmor Viewer cannot show its windows: no display is set (DISPLAY "
                           "and WAYLAND_DISPLAY are empty)") +
               kAdvice;
    return std::nullopt;
}
