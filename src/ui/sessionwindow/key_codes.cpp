#include "ui/sessionwindow/key_codes.h"

#include <QKeyEvent>

namespace {

// Windows virtual-key codes of the keys that type no character.
int virtualKeyOf(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Pause:
        return 0x13;
    case Qt::Key_CapsLock:
        return 0x14;
    case Qt::Key_PageUp:
        return 0x21;
    case Qt::Key_PageDown:
        return 0x22;
    case Qt::Key_End:
        return 0x23;
    case Qt::Key_Home:
        return 0x24;
    case Qt::Key_Left:
        return 0x25;
    case Qt::Key_Up:
        return 0x26;
    case Qt::Key_Right:
        return 0x27;
    case Qt::Key_Down:
        return 0x28;
    case Qt::Key_Print:
        return 0x2C;
    case Qt::Key_Insert:
        return 0x2D;
    case Qt::Key_Delete:
        return 0x2E;
    case Qt::Key_Menu:
        return 0x5D;
    case Qt::Key_NumLock:
        return 0x90;
    case Qt::Key_ScrollLock:
        return 0x91;
    default:
        return -1;
    }
}

} // namespace

int keyCodeFor(int qtKey, const QString& text)
{
    // A modifier pressed on its own is no key of its own: the pedal's Ctrl
    // before F12 must not take a pass of the key poll.
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return -1;
    default:
        break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return functionKeyCode(qtKey - Qt::Key_F1 + 1);

    // Letters by their case as typed; with Ctrl held the text is a control
    // character, and the modifier must not change the code: lower case then.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) {
        if (text.size() == 1 && text.at(0).isLetter() && text.at(0).unicode() < 0x80)
            return text.at(0).unicode();
        return 'a' + (qtKey - Qt::Key_A);
    }

    switch (qtKey) {
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 9;
    case Qt::Key_Backspace:
        return 8;
    default:
        break;
    }

    const int virtualKey = virtualKeyOf(qtKey);
    if (virtualKey >= 0)
        return virtualKey << 16;

    if (text.size() == 1 && text.at(0).unicode() >= 0x20 && text.at(0).unicode() != 0x7F)
        return text.at(0).unicode();
    // Ctrl with a digit or a sign types no text; its key is its ASCII code.
    if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde)
        return qtKey;
    return -1;
}

int keyCodeFor(const QKeyEvent& event)
{
    return keyCodeFor(event.key(), event.text());
}
