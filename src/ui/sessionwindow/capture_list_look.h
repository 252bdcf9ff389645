#pragma once
// The capture list's look: one column of thumbnails in rows 200 pixels high,
// on the band colour, and the play mark of a recording's thumbnail.
//
// Threads: GUI thread only (composePlayMark: any thread).

#include <QImage>

class ScrolledTreeView;

// The list's colours: the tree column alone, no border, text in the band
// colour so only the thumbnails show.
void applyTreeStyle(ScrolledTreeView* tree);
// The list's column, rows, selection and scrolling, and the delegate that
// fixes the row height.
void setupCaptureList(ScrolledTreeView* tree);

// A recording's thumbnail: the play mark composed onto a copy of it through
// the mark's alpha channel, its top-left corner at (60, 40).
QImage composePlayMark(const QImage& thumbnail, const QImage& playMark);
