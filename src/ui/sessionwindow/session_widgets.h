#pragma once
// The session window and its widget set: the top-level window, the commands
// its buttons run, and the widgets at their absolute places.
//
// Threads: GUI thread only.

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

#include "ui/kit/close_box_window.h"
#include "ui/sessionwindow/session_geometry.h"

class Attachment;
class QLabel;
class QPixmap;
class ScrolledTreeView;

// A button that shows its image alone. Its text is kept (text(), the
// accessible name) for the tools that read it, but never drawn.
class ImageButton : public QPushButton {
    Q_OBJECT
  public:
    explicit ImageButton(QWidget* parent = nullptr) : QPushButton(parent) {}

  protected:
    void initStyleOption(QStyleOptionButton* option) const override;
};

// Style functions of the session window's buttons.
void initTextButton(QPushButton* button, std::function<void()> cmd, const QString& str);
void initImageButton(ImageButton* button, std::function<void()> cmd, const QString& str);
// Shows `image` on a button at the session window's button image size.
void setButtonImage(QPushButton* button, const QPixmap& image);

// The commands the window's buttons, keys and close box run (the session
// controller's).
struct SessionWindowCommands {
    std::function<void()> fullScreen;
    std::function<void()> takePicture;
    std::function<void()> toggleRecording;
    std::function<void()> endSession;
    std::function<void()> takePictureFromKey;
    std::function<void()> recordFromKey;
    std::function<void()> stopFromKey;
};

// The widget set, built into the window at absolute positions. The buttons
// run the given commands. Throws MissingAttachment when an image is missing.
class SessionWidgets {
  public:
    SessionWidgets(CloseBoxWindow* top, SessionLayout layout, Attachment& attachment,
                   SessionWindowCommands commands = {});

    CloseBoxWindow* top;
    SessionLayout layout;
    QPushButton* btnFullscreen;
    QPushButton* btnTakePicture;
    QPushButton* btnRecord;
    QPushButton* btnRestart;
    QLabel* labLiveVideo;
    // The capture list: the tree, named "captureTree"; its container, which
    // holds the list's place, carries the name "Scrolledtreeview1".
    ScrolledTreeView* Scrolledtreeview1;
    QLabel* imageCount;
    QLabel* labtitle;
    QLabel* labBG;
    QLabel* labRNName;
    QLabel* labRN;
    QLabel* labPathName;
    QLabel* labPath;
    QLabel* labWarning; // the warning line of the header band
};
