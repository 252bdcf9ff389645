#pragma once
// The capture list's widget: a tree view in a container frame whose grid
// holds the tree (0, 0), a vertical scroll bar (0, 1) and a horizontal one
// (1, 0). The bars are our own and mirror the tree's hidden built-in ones;
// each is taken out of the grid while everything is visible in its
// direction, and the tree takes its space. The window places the container,
// never the tree, and names it after the list. GUI thread only.

#include <QFrame>
#include <QList>
#include <QPersistentModelIndex>
#include <QScrollBar>
#include <QTreeWidget>

class QGridLayout;

// The mouse wheel's rule: rows = angle delta / 120, cut toward zero, and the
// rest carried to the next event so that small touchpad steps add up.
class WheelAccumulator {
  public:
    // The number of units to scroll toward the top (positive) or the end.
    int take(int angleDelta);
    void reset() { m_rest = 0; }

  private:
    int m_rest = 0;
};

// The container frame; its own class so the application style can address it.
class ScrolledTreeFrame : public QFrame {
    Q_OBJECT
  public:
    explicit ScrolledTreeFrame(QWidget* parent) : QFrame(parent) {}
};

// A built-in scroll bar of the tree that tells of every change of its range,
// steps or value (the tree reporting which part of it is visible).
class ReportingScrollBar : public QScrollBar {
    Q_OBJECT
  public:
    using QScrollBar::QScrollBar;

  signals:
    void changed();

  protected:
    void sliderChange(SliderChange change) override;
};

// The mix-in that gives a tree view its container's scroll bars.
class AutoScroll {
  public:
    AutoScroll(ScrolledTreeFrame* container, QAbstractItemView* tree);
    virtual ~AutoScroll() = default;

    ScrolledTreeFrame* container() const { return m_container; }
    QScrollBar* verticalBar() const { return m_vbar; }
    QScrollBar* horizontalBar() const { return m_hbar; }

    // The geometry operations of the list act on its container.
    void place(const QRect& rect);
    QRect placedGeometry() const;
    QString containerName() const;

  private:
    void follow(QScrollBar* inner, QScrollBar* outer);

    ScrolledTreeFrame* m_container;
    QScrollBar* m_vbar;
    QScrollBar* m_hbar;
    QGridLayout* m_grid;
};

class ScrolledTreeView : public QTreeWidget, public AutoScroll {
    Q_OBJECT
  public:
    // Creates the container in `parent`, the tree in the container, then
    // the bars.
    explicit ScrolledTreeView(QWidget* parent);

    // Lays the rows out now, so the bars and the scroll range are current
    // before the caller goes on; draws the view at once when it is shown.
    void refresh();

    // One wheel step over the tree or its bars (angle delta in eighths of a
    // degree; `sideways` for Shift).
    void scrollByWheel(int angleDelta, bool sideways);

  signals:
    // A double click of the left button anywhere in the list, after the
    // click's own selection handling.
    void leftDoubleClicked();

  protected:
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    using Selection = QList<QPersistentModelIndex>;

    void handleWheel(QWheelEvent* event);
    Selection currentSelection() const;

    // The selection before each of the last two presses: a press on the
    // empty part clears it, and a double click there opens what was
    // selected before its first press.
    Selection m_beforeLastPress;
    Selection m_beforePreviousPress;
    bool m_releasedSinceLastPress = true;

    WheelAccumulator m_wheelRows;
    WheelAccumulator m_wheelColumns;
};
