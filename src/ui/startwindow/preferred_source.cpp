/*
 * Picks a position in a list of source names, by fragment priority or by an earlier choice.
 */
#include "ui/startwindow/preferred_source.h"

CameraChoice preferredSource(const std::vector<std::string>& names)
{
    // The fragment order decides, not the list order: a later fragment's
    // match never beats an earlier fragment's.
    for (const std::string& fragment : cardCatch) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Case-sensitive substring match: {"QM7710cap", "Zelvio"} gives position 1, as
            // "Zelvio" is tried first.
            if (names[i].find(fragment) != std::string::npos)
                return {static_cast<int>(i), fragment};
        }
    }
    return {};
}

int keptSourcePosition(const std::vector<std::string>& names, const std::string& chosenName,
                       int chosenPosition)
{
    if (chosenPosition < 0)
        return -1;
    const auto position = static_cast<std::size_t>(chosenPosition);
    // The bounds test must come first, as the new list may be shorter: "A" chosen at 2 in {"B",
    // "A"} falls through to 1.
    if (position < names.size() && names[position] == chosenName)
        return chosenPosition;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == chosenName)
            return static_cast<int>(i);
    return -1;
}
