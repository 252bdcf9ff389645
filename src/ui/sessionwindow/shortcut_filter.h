#pragma once
// The shortcut keys: one filter on the application sees every key press.
// The window's own bindings fire only for keys typed into the session
// window; the application-wide Ctrl+F10 fires in every window except one
// that polls its keys itself (the full-screen view).
//
// Threads: GUI thread only (installed on the application).

#include <QObject>

#include "ui/sessionwindow/session_widgets.h"

class QWidget;

class ShortcutFilter : public QObject {
  public:
    // Both must outlive the filter: the session window whose own keys it
    // binds, and the commands that it runs (read at each key press).
    ShortcutFilter(const QWidget* sessionWindow, const SessionWindowCommands& commands);

    // The key set bound: 0 the letters on the window, 1 Ctrl with the
    // function keys on the window (Stop's application-wide), -1 none yet.
    int keySet = -1;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    const QWidget* m_sessionWindow;
    const SessionWindowCommands& m_commands;
};
