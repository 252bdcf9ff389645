/*
 * Builds style sheet text and fonts for widgets to apply themselves, and sets a palette for a few
 * widget classes across the application. The style functions only return values and keep no state;
 * applyThemedStyle() changes the application.
 */
#include "ui/kit/theme.h"

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace theme {

QString buttonStyle(const char* background, const char* hoverBackground, HoverStates states)
{
    const QString hover = states == HoverStates::HoverAndPressed
                              ? QStringLiteral("QPushButton:hover, QPushButton:pressed")
                              : QStringLiteral("QPushButton:hover");
    // The focus rule changes only the border's colour, so the text does not shift. The disabled
    // rule stands last because, between rules of equal weight, the later one wins.
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                          " padding-top: 0px; padding-bottom: 0px; }"
                          "QPushButton:focus { border-color: black; }"
                          "%4 { background-color: %5; color: %6; }"
                          "QPushButton:disabled { color: %7; }")
        .arg(QLatin1String(background), QLatin1String(kWhite), QLatin1String(kLightGrey), hover,
             QLatin1String(hoverBackground), QLatin1String(kBlack), QLatin1String(kDisabledText));
}

QString labelStyle(const char* background, const char* foreground)
{
    return QStringLiteral("QLabel { background-color: %1; color: %2; }"
                          "QLabel:disabled { color: %3; }")
        .arg(QLatin1String(background), QLatin1String(foreground), QLatin1String(kDisabledText));
}

QFont arial(int points)
{
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(points);
    return font;
}

void applyThemedStyle()
{
#ifdef Q_OS_WIN
    // Set before the palette is read below, since a change of style can change the application's
    // palette.
    QApplication::setStyle(QStringLiteral("windows"));
#endif
    // A class palette, not a style sheet: the widgets keep the fonts their
    // style functions give them. The highlighted text keeps the
    // application's own colour.
    QPalette palette = QApplication::palette();
    const QColor background(kWindowBackground);
    const QColor foreground(kBlack);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Button, background);
    palette.setColor(QPalette::WindowText, foreground);
    palette.setColor(QPalette::ButtonText, foreground);
    palette.setColor(QPalette::Highlight, QColor(kLightGrey));
    palette.setColor(QPalette::Light, QColor(kHoverBackground));
    // Qt matches these names against a widget's class and its base classes at run time, so a
    // renamed class loses the palette without a compile error. Other widgets keep the
    // application's palette.
    for (const char* themed : {"QScrollBar", "QComboBox", "ScrolledTreeFrame"})
        QApplication::setPalette(palette, themed);
}

} // namespace theme
