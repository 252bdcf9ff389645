/*
 * Dresses the capture list and draws the play mark on a recording's thumbnail. The two tree
 * functions act on one ScrolledTreeView and keep no state of their own: applyTreeStyle sets its
 * frame and palette, setupCaptureList its column, selection, scrolling and row delegate.
 * composePlayMark touches no widget.
 */
#include "ui/sessionwindow/capture_list_look.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include "ui/kit/theme.h"
#include "ui/sessionwindow/scrolled_tree_view.h"
#include "ui/sessionwindow/session_geometry.h"

namespace {

using session_geometry::kPlayMarkPlace;
using session_geometry::kRowHeight;
using session_geometry::kThumbnailSize;
using theme::kBandBackground;

// Rows are 200 pixels high, whatever their text would need.
class RowHeightDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize hint = QStyledItemDelegate::sizeHint(option, index);
        hint.setHeight(kRowHeight);
        return hint;
    }
};

} // namespace

void applyTreeStyle(ScrolledTreeView* tree)
{
    tree->setFrameShape(QFrame::NoFrame);
    QPalette palette = tree->palette();
    const QColor colour(kBandBackground);
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::AlternateBase, QPalette::Window,
                                     QPalette::Text, QPalette::WindowText})
        palette.setColor(role, colour);
    // A selected row is marked in the selected-state colour; its path stays
    // unseen there too.
    palette.setColor(QPalette::Highlight, QColor(theme::kLightGrey));
    palette.setColor(QPalette::HighlightedText, QColor(theme::kLightGrey));
    tree->setPalette(palette);
    tree->setAutoFillBackground(true);
}

void setupCaptureList(ScrolledTreeView* tree)
{
    tree->setColumnCount(1);
    tree->setHeaderHidden(true);
    tree->header()->setMinimumSectionSize(0);
    tree->setColumnWidth(0, 150);
    // The one column is also the last, so it is stretched over the viewport and the 150 above does
    // not limit it.
    tree->header()->setStretchLastSection(true);
    tree->setRootIsDecorated(false);
    tree->setIndentation(0);
    // Lets the view measure one row and use that height for all, which holds because the delegate
    // gives each row the same height.
    tree->setUniformRowHeights(true);
    tree->setIconSize(kThumbnailSize);
    // The view does not own its delegate; the tree as parent deletes it.
    tree->setItemDelegate(new RowHeightDelegate(tree));
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setExpandsOnDoubleClick(false);
    // The vertical bar counts rows in this mode, so scrollByWheel moves by whole rows.
    tree->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    tree->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

QImage composePlayMark(const QImage& thumbnail, const QImage& playMark)
{
    // Even if the format already matches and the pixels are shared, painting detaches this copy,
    // so the caller's thumbnail stays as it was.
    QImage composed = thumbnail.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&composed);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(kPlayMarkPlace, playMark);
    painter.end();
    return composed;
}
