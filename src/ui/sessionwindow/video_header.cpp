/*
 * Writes the session's reference number and destination into the header labels, if the widgets
 * exist.
 */
#include "ui/sessionwindow/video.h"

#include <QLabel>

void video::setHeader(const QString& referenceNumber, const QString& destination)
{
    if (m_widgets) {
        m_widgets->labRN->setText(referenceNumber);
        m_widgets->labPath->setText(destination);
    }
}
