#pragma once
// The session window: live view, the four command buttons, the capture list
// with its count, and the header with the reference number, the destination
// folder and the warning line. Built hidden on the first turn of the event
// loop; Start Session shows it, End Session and Quit hide it. Its parts by
// job: the places (session_geometry), the widgets (session_widgets), the
// list's look (capture_list_look), the keys (shortcut_filter); its own
// operations by job: the lifecycle (session_window.cpp), the header (session_window_header),
// the capture list (session_window_capture_list) and the calls of the workers
// (session_window_view).
//
// Threads: every widget is touched by the GUI thread alone. The SessionView
// calls (live frame, thumbnail, record button, list scrolling, warning) may
// come from any thread and are posted to the GUI thread; live frames go
// through a newest-only mailbox, thumbnails one by one in order.

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "ports/capture_commands.h"
#include "ports/session_view.h"
#include "ui/sessionwindow/capture_list_look.h"
#include "ui/sessionwindow/session_geometry.h"
#include "ui/sessionwindow/session_widgets.h"

class Attachment;
class Diagnostics;
class ShortcutFilter;
template <typename Item> class LatestMailbox;

// Opens a file with the desktop's default application; false on failure.
using FileOpener = std::function<bool(const QString& path)>;

// The default opener: false for a file that does not exist (the desktop
// would report success for it), else the desktop's answer.
bool openWithDesktop(const QString& path);

class SessionWindow : public QObject, public SessionView {
    Q_OBJECT
  public:
    SessionWindow(Attachment& attachment, Diagnostics& diagnostics,
                  std::function<FootPedalType()> footPedalType, FileOpener opener = {});
    ~SessionWindow() override;

    void setCommands(SessionWindowCommands commands);

    // Builds the window hidden, in the layout for `screen`. Throws
    // MissingAttachment when an image is missing.
    void build(QSize screen);
    void hide();
    void show();
    void updateShortcutKey();

    // Header.
    void setHeader(const QString& referenceNumber, const QString& destination);

    // Capture list.
    void resetCaptureCount();
    void countCapture();
    int captureCount() const;
    void clearCaptureList();
    void openSelectedCaptures();

    // The session whose thumbnails the list accepts; 0 while none runs.
    void beginSession(int session);
    void endSession();

    // SessionView (any thread).
    void update(const cv::Mat& rgbFrame) override;
    void addCapture(const cv::Mat& rgbThumbnail, const std::string& path, CaptureKind kind,
                    int session) override;
    void setRecordButton(RecordState state) override;
    RecordState recordButtonState() const override;
    void moveListTo(double fraction) override;
    void setWarning(const std::string& text) override;

    CloseBoxWindow* window() const { return m_window.get(); }
    SessionWidgets& widgets() const { return *m_widgets; }

    // For tests and benchmarks: the live view's mailbox, and how many live
    // frames the GUI thread has put on screen.
    const LatestMailbox<QImage>& liveMailbox() const { return *m_liveMailbox; }
    int liveFramesShown() const { return m_liveFramesShown; }

  private:
    SessionWindowCommands forwarders();
    void showLiveFrame(const QImage& frame);
    void showRecordImage();
    void insertThumbnail(const QImage& rgbThumbnail, const QString& path, CaptureKind kind,
                         int session);

    Attachment& m_attachment;
    Diagnostics& m_diagnostics;
    std::function<FootPedalType()> m_footPedalType;
    FileOpener m_opener;
    SessionWindowCommands m_commands;
    std::unique_ptr<CloseBoxWindow> m_window;
    std::unique_ptr<SessionWidgets> m_widgets;
    std::unique_ptr<ShortcutFilter> m_shortcuts;
    std::unique_ptr<LatestMailbox<QImage>> m_liveMailbox;
    std::atomic<RecordState> m_recordButtonState{RecordState::Idle};
    std::atomic<int> m_session{0};
    int m_imageCount = 0;      // GUI thread only
    int m_liveFramesShown = 0; // GUI thread only
};
