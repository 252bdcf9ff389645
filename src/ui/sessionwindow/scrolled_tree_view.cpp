#include "ui/sessionwindow/scrolled_tree_view.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QWheelEvent>

int WheelAccumulator::take(int angleDelta)
{
    m_rest += angleDelta;
    const int units = m_rest / 120; // C++ division cuts toward zero
    m_rest -= units * 120;
    return units;
}

void ReportingScrollBar::sliderChange(SliderChange change)
{
    QScrollBar::sliderChange(change);
    emit changed();
}

AutoScroll::AutoScroll(ScrolledTreeFrame* container, QAbstractItemView* tree)
    : m_container(container), m_vbar(new QScrollBar(Qt::Vertical, container)),
      m_hbar(new QScrollBar(Qt::Horizontal, container)), m_grid(new QGridLayout(container))
{
    // The tree's own bars stay hidden and keep computing the ranges; ours
    // mirror them and drive them back.
    auto* innerV = new ReportingScrollBar(Qt::Vertical);
    auto* innerH = new ReportingScrollBar(Qt::Horizontal);
    tree->setVerticalScrollBar(innerV);
    tree->setHorizontalScrollBar(innerH);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setSpacing(0);
    m_grid->addWidget(tree, 0, 0);
    m_grid->addWidget(m_vbar, 0, 1);
    m_grid->addWidget(m_hbar, 1, 0);
    m_grid->setRowStretch(0, 1);
    m_grid->setColumnStretch(0, 1);

    QObject::connect(innerV, &ReportingScrollBar::changed, m_vbar,
                     [this, innerV] { follow(innerV, m_vbar); });
    QObject::connect(innerH, &ReportingScrollBar::changed, m_hbar,
                     [this, innerH] { follow(innerH, m_hbar); });
    QObject::connect(m_vbar, &QScrollBar::valueChanged, innerV, &QScrollBar::setValue);
    QObject::connect(m_hbar, &QScrollBar::valueChanged, innerH, &QScrollBar::setValue);
    follow(innerV, m_vbar);
    follow(innerH, m_hbar);
}

void AutoScroll::follow(QScrollBar* inner, QScrollBar* outer)
{
    // Everything visible in this direction: the bar leaves the grid (hidden
    // widgets take no space) and the tree gets its room.
    const bool allVisible = inner->maximum() <= inner->minimum();
    outer->setHidden(allVisible);
    // A one-way copy: the bar must not push a half-updated value back.
    const QSignalBlocker quiet(outer);
    outer->setRange(inner->minimum(), inner->maximum());
    outer->setPageStep(inner->pageStep());
    outer->setSingleStep(inner->singleStep());
    outer->setValue(inner->value());
}

void AutoScroll::place(const QRect& rect)
{
    m_container->setGeometry(rect);
}

QRect AutoScroll::placedGeometry() const
{
    return m_container->geometry();
}

QString AutoScroll::containerName() const
{
    return m_container->objectName();
}

namespace {

ScrolledTreeFrame* makeContainer(QWidget* parent)
{
    auto* frame = new ScrolledTreeFrame(parent);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

} // namespace

ScrolledTreeView::ScrolledTreeView(QWidget* parent)
    : QTreeWidget(makeContainer(parent)),
      AutoScroll(static_cast<ScrolledTreeFrame*>(QTreeWidget::parentWidget()), this)
{
    // The wheel over a bar scrolls by the same rule as over the tree.
    verticalBar()->installEventFilter(this);
    horizontalBar()->installEventFilter(this);
}

void ScrolledTreeView::refresh()
{
    executeDelayedItemsLayout();
    updateGeometries();
    if (isVisible())
        viewport()->repaint();
}

void ScrolledTreeView::scrollByWheel(int angleDelta, bool sideways)
{
    WheelAccumulator& accumulator = sideways ? m_wheelColumns : m_wheelRows;
    const int units = accumulator.take(angleDelta);
    if (units == 0)
        return;
    QScrollBar* bar = sideways ? horizontalScrollBar() : verticalScrollBar();
    // A positive delta (wheel away from the operator) moves toward the top.
    bar->setValue(bar->value() - units * bar->singleStep());
}

void ScrolledTreeView::handleWheel(QWheelEvent* event)
{
    const QPoint delta = event->angleDelta();
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    if (delta.y() != 0)
        scrollByWheel(delta.y(), shift);
    else if (delta.x() != 0)
        scrollByWheel(delta.x(), true);
    event->accept();
}

void ScrolledTreeView::wheelEvent(QWheelEvent* event)
{
    handleWheel(event);
}

bool ScrolledTreeView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel &&
        (watched == verticalBar() || watched == horizontalBar())) {
        handleWheel(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QTreeWidget::eventFilter(watched, event);
}

ScrolledTreeView::Selection ScrolledTreeView::currentSelection() const
{
    Selection selection;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        selection.push_back(QPersistentModelIndex(index));
    return selection;
}

void ScrolledTreeView::mousePressEvent(QMouseEvent* event)
{
    m_beforePreviousPress = std::move(m_beforeLastPress);
    m_beforeLastPress = currentSelection();
    m_releasedSinceLastPress = false;
    QTreeWidget::mousePressEvent(event);
}

void ScrolledTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    m_releasedSinceLastPress = true;
    QTreeWidget::mouseReleaseEvent(event);
}

void ScrolledTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QTreeWidget::mouseDoubleClickEvent(event);
        return;
    }
    if (itemAt(event->position().toPoint()) != nullptr) {
        // On a row: its first press selected it, as the operator expects.
        QTreeWidget::mouseDoubleClickEvent(event);
    } else {
        // On the empty part the first press cleared the selection (and the
        // base class would press once more): the double click is meant for
        // the rows selected before it. The toolkit sends press, release,
        // press, double click; a lone press, release, double click (as some
        // tools synthesise) has only one press to look back past.
        const Selection& before =
            m_releasedSinceLastPress ? m_beforeLastPress : m_beforePreviousPress;
        QItemSelection selection;
        for (const QPersistentModelIndex& index : before)
            if (index.isValid())
                selection.select(index, index);
        selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    emit leftDoubleClicked();
}
