/*
 * Picks one of two fixed layouts from the screen size and computes each widget's rectangle for it;
 * horizontally the two differ only in the three image buttons.
 */
#include "ui/sessionwindow/session_geometry.h"

using session_geometry::kWindowWidth;

SessionLayout chooseLayout(QSize screen)
{
    return screen == QSize(1366, 768) ? SessionLayout::Short : SessionLayout::Tall;
}

SessionGeometry sessionGeometry(SessionLayout layout)
{
    const bool tall = layout == SessionLayout::Tall;
    const int buttonY = tall ? 700 : 555;
    // 0.17 of 1300 is 221, so the button ends at 1075 + 221 = 1296, inside the window.
    const int restartWidth = static_cast<int>(0.17 * kWindowWidth);
    SessionGeometry g;
    g.windowHeight = tall ? 750 : 600;
    g.btnFullscreen = tall ? QRect(48, buttonY, 38, 38) : QRect(28, buttonY, 38, 38);
    g.btnTakePicture = tall ? QRect(98, buttonY, 38, 38) : QRect(78, buttonY, 38, 38);
    g.btnRecord = tall ? QRect(150, buttonY, 38, 38) : QRect(130, buttonY, 38, 38);
    g.btnRestart = QRect(1075, buttonY, restartWidth, 38);
    g.labLiveVideo = QRect(3, 87, 1067, tall ? 600 : 460);
    g.Scrolledtreeview1 = QRect(1075, 87, 222, tall ? 558 : 418);
    // Starts 2 pixels below the list (87 + 558 = 645, short 505) and ends level with the live
    // video: 647 + 40 = 87 + 600, short 507 + 40 = 87 + 460.
    g.imageCount = QRect(1075, tall ? 647 : 507, 222, 40);
    g.labtitle = QRect(0, 0, kWindowWidth, 34);
    g.labBG = QRect(0, 34, kWindowWidth, 50);
    // As wide as the room before labRN: "Reference Number:" at 12 pt needs
    // more than 135 pixels in the metric-compatible fonts.
    g.labRNName = QRect(35, 42, 140, 17);
    g.labRN = QRect(175, 42, 650, 17);
    g.labPathName = QRect(35, 60, 50, 17);
    g.labPath = QRect(85, 60, 800, 17);
    g.labWarning = QRect(900, 42, 380, 34);
    return g;
}
