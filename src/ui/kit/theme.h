#pragma once
// The look both windows share: the colours, the Arial fonts, the style
// sheets of buttons and labels, and the themed widgets' palette. A colour
// named here is the one place to change it.
//
// Threads: GUI thread only (widgets and the application palette).

#include <QFont>
#include <QString>

namespace theme {

inline constexpr const char* kWindowBackground = "#48525e";
inline constexpr const char* kBandBackground = "#373d44";
inline constexpr const char* kLiveVideoBackground = "#7a7a80";
inline constexpr const char* kButtonBackground = "#0eb3ce";
inline constexpr const char* kHoverBackground = "#ececec";
// The selected state of themed widgets and the focus ring without focus.
inline constexpr const char* kLightGrey = "#d9d9d9";
inline constexpr const char* kDisabledText = "#a3a3a3";
inline constexpr const char* kWarningText = "#ffcc00";
inline constexpr const char* kWhite = "#FFFFFF";
inline constexpr const char* kBlack = "#000000";

// Which states draw a button in its hover colours.
enum class HoverStates { HoverOnly, HoverAndPressed };

// A button with a 1-pixel border as its focus ring: light grey at rest,
// black while focused; white text, black over the hover colour.
QString buttonStyle(const char* background, const char* hoverBackground, HoverStates states);
// A label in the given colours; grey text when disabled.
QString labelStyle(const char* background, const char* foreground);
QFont arial(int points);

// The themed widgets of both windows (scroll bars, the capture list's
// container, the start window's drop-down) take the window background, black
// text and light grey for the selected state. Both windows call it when they
// are built; the result is the same whichever runs last.
void applyThemedStyle();

} // namespace theme
