/*
 * Keeps the number of captures and opens the files of the selected rows. The number is a member of
 * its own, not read from the tree, so clearing the rows and resetting the count are separate
 * calls.
 */
#include "ui/sessionwindow/session_window.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QUrl>

#include "base/diagnostics.h"
#include "ui/sessionwindow/scrolled_tree_view.h"

bool openWithDesktop(const QString& path)
{
    if (!QFileInfo::exists(path))
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void SessionWindow::resetCaptureCount()
{
    if (m_widgets)
        m_widgets->imageCount->setText(QStringLiteral("count: 0"));
    m_imageCount = 0;
}

void SessionWindow::countCapture()
{
    // Leaves the label alone; insertThumbnail() writes it afterwards from captureCount().
    ++m_imageCount;
}

int SessionWindow::captureCount() const
{
    return m_imageCount;
}

void SessionWindow::clearCaptureList()
{
    // Each row owns its thumbnail: removing the rows releases them.
    if (m_widgets)
        m_widgets->Scrolledtreeview1->clear();
}

void SessionWindow::openSelectedCaptures()
{
    if (!m_widgets)
        return;
    ScrolledTreeView* tree = m_widgets->Scrolledtreeview1;
    for (int row = 0; row < tree->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = tree->topLevelItem(row);
        if (!item->isSelected())
            continue;
        const QString path = item->text(0);
        // The first failure ends the walk: with rows 0, 2 and 5 selected and row 2 failing, row 0
        // has been opened and logged and row 5 is not tried.
        if (!m_opener(path)) {
            // The diagnostic lines keep their established names ("video.*"), which
            // log readers match; they are not this program's identifiers.
            m_diagnostics.report("video.treeviewClick: cannot open \"" + path.toStdString() + "\"");
            return;
        }
        m_diagnostics.line(path.toStdString());
        m_diagnostics.flush();
    }
}
