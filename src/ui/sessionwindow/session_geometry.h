#pragma once
// The session window's places and sizes: every widget at an absolute pixel
// position, in one of two layouts chosen from the screen size.
//
// Threads: any (constants and pure functions).

#include <QPoint>
#include <QRect>
#include <QSize>

// The layout of the session window, chosen from the screen size: exactly
// 1366 x 768 gives the short layout, every other size the tall one.
enum class SessionLayout { Tall, Short };
SessionLayout chooseLayout(QSize screen);

namespace session_geometry {

inline constexpr int kWindowWidth = 1300;
inline constexpr QPoint kWindowPlace(200, 118);
inline constexpr QSize kButtonImageSize(38, 38);
inline constexpr QSize kThumbnailSize(189, 193);
inline constexpr int kRowHeight = 200;
inline constexpr QPoint kPlayMarkPlace(60, 40);

} // namespace session_geometry

// Where each widget goes, in window coordinates, for one layout.
struct SessionGeometry {
    int windowHeight;
    QRect btnFullscreen, btnTakePicture, btnRecord, btnRestart;
    QRect labLiveVideo, Scrolledtreeview1, imageCount;
    QRect labtitle, labBG, labRNName, labRN, labPathName, labPath, labWarning;
};

SessionGeometry sessionGeometry(SessionLayout layout);
