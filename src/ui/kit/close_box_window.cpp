#include "ui/kit/close_box_window.h"

#include <QCloseEvent>

CloseBoxWindow::CloseBoxWindow(QWidget* parent) : QWidget(parent) {}

void CloseBoxWindow::closeEvent(QCloseEvent* event)
{
    // The window stays open; whatever the command decides closes or hides it.
    event->ignore();
    if (onClose)
        onClose();
}
