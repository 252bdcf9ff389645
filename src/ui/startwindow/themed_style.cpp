#include "ui/startwindow/themed_style.h"

#include <QApplication>
#include <QColor>

QPalette themedPalette()
{
    QPalette palette = QApplication::palette();
    const QColor background(QStringLiteral("#d9d9d9"));
    const QColor foreground(QStringLiteral("#000000"));
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Button, background);
    palette.setColor(QPalette::WindowText, foreground);
    palette.setColor(QPalette::ButtonText, foreground);
    palette.setColor(QPalette::Highlight, background);
    palette.setColor(QPalette::HighlightedText, foreground);
    palette.setColor(QPalette::Light, QColor(QStringLiteral("#ececec")));
    return palette;
}

void applyThemedStyle()
{
    // A class palette, not a style sheet: a later window's setting replaces
    // it, and the widgets keep the fonts their style functions give them.
    QApplication::setPalette(themedPalette(), "QComboBox");
}
