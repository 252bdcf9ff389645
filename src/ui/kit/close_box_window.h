#pragma once
// A top-level window whose close box runs a command instead of closing it:
// the start window's close box asks for Quit, the session window's for End
// Session. GUI thread only.

#include <QWidget>

#include <functional>

class QCloseEvent;

class CloseBoxWindow : public QWidget {
    Q_OBJECT
  public:
    explicit CloseBoxWindow(QWidget* parent = nullptr);
    // Runs on a press of the close box (or a window manager's close request).
    std::function<void()> onClose;

  protected:
    void closeEvent(QCloseEvent* event) override;
};
