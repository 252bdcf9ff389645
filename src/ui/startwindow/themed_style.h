#pragma once
// The application-wide look of the themed widgets (the drop-down lists). On
// Linux the program runs on Qt's Fusion style; these colours are laid over
// it as the drop-downs' class palette. Each window sets the style again when
// it is built, the same way, so the last setting is the one in force.

#include <QPalette>

// Background "#d9d9d9" (also when selected), black text, "#ececec" as the
// active (hover) shade.
QPalette themedPalette();
// Sets it for every drop-down of the application. GUI thread only.
void applyThemedStyle();
