#pragma once
// The key codes that the capture loop's key poll compares (the codes the
// full-screen window's key polling gives on Windows): a letter its character
// code (a = 97, A = 65), the function key Fn (0x70 + n - 1) << 16, Esc 27,
// any other key its character code where it has one, else its Windows
// virtual-key code shifted left by 16. Modifiers never change the code, so
// the pedal's Ctrl+F12 is the same code as F12, and a modifier pressed alone
// gives no code.
//
// Pure functions, no widgets: testable headless.

#include <QString>

#include "ports/foot_pedal.h"

class QKeyEvent;

inline constexpr int kEscapeKeyCode = 27;

// The code of a key given as Qt reports it (Qt::Key value and the text it
// typed); -1 for a key that has no code (a modifier alone).
int keyCodeFor(int qtKey, const QString& text);
int keyCodeFor(const QKeyEvent& event);
