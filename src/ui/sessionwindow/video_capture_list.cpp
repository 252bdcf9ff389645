/*
 * Counts captures and opens the selected rows' files on the desktop. The count in m_imageCount is
 * separate from the tree, so emptying the tree leaves it unchanged, and addListCount raises it
 * without touching the label.
 */
#include "ui/sessionwindow/video.h"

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

void video::clearListCount()
{
    if (m_widgets)
        m_widgets->imageCount->setText(QStringLiteral("count: 0"));
    m_imageCount = 0;
}

void video::addListCount()
{
    ++m_imageCount;
}

int video::getListCount() const
{
    return m_imageCount;
}

void video::cleartree()
{
    // Each row owns its thumbnail: removing the rows releases them.
    if (m_widgets)
        m_widgets->Scrolledtreeview1->clear();
}

void video::treeviewClick()
{
    if (!m_widgets)
        return;
    ScrolledTreeView* tree = m_widgets->Scrolledtreeview1;
    for (int row = 0; row < tree->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = tree->topLevelItem(row);
        if (!item->isSelected())
            continue;
        const QString path = item->text(0);
        // The first path that fails to open ends the whole pass: with rows 0, 2 and 5 selected and
        // row 2 failing, row 5 is not tried.
        if (!m_opener(path)) {
            m_diagnostics.error("video.treeviewClick: cannot open \"" + path.toStdString() + "\"");
            return;
        }
        m_diagnostics.line(path.toStdString());
        m_diagnostics.flush();
    }
}
