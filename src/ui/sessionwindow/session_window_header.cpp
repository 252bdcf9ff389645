/*
 * Writes the reference number and the destination into the header once its labels exist.
 */
#include "ui/sessionwindow/session_window.h"

#include <QLabel>

void SessionWindow::setHeader(const QString& referenceNumber, const QString& destination)
{
    if (m_widgets) {
        m_widgets->labRN->setText(referenceNumber);
        m_widgets->labPath->setText(destination);
    }
}
