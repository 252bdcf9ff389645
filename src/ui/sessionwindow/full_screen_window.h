#pragma once
// The full-screen view: a frameless top-level window titled "fullcreen",
// full screen and kept on top, showing the capture loop's frames (with the
// overlay the loop draws) scaled to the screen, aspect ratio kept.
//
// Threads: open, show, waitKey and close come from the capture thread. The
// window itself lives on the GUI thread: open and close are posted to it,
// frames go through a newest-only mailbox, and the keys typed into the
// window go into a queue (mutex and condition variable) that waitKey reads.
// The object itself is created and destroyed on the GUI thread.

#include <QImage>
#include <QObject>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "ports/full_screen_view.h"

template <typename Item> class LatestMailbox;

// Windows whose keys belong to their own key poll carry this property; the
// session window's application-wide shortcut leaves their keys alone.
inline constexpr const char* kOwnKeyPollProperty = "pelmorOwnKeyPoll";

// The window widget: draws the newest image and hands each key on.
class FullScreenWidget : public QWidget {
    Q_OBJECT
  public:
    explicit FullScreenWidget(std::function<void(int)> keySink);
    void setImage(QImage image);
    QImage image() const { return m_image; }

  protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::function<void(int)> m_keySink;
    QImage m_image;
};

class FullScreenWindow : public QObject, public FullScreenView {
    Q_OBJECT
  public:
    explicit FullScreenWindow(QObject* parent = nullptr);
    ~FullScreenWindow() override;

    // FullScreenView (any thread).
    void open() override;
    void show(const cv::Mat& bgrImage) override;
    int waitKey(int timeoutMs) override;
    void close() override;

    // GUI thread: the window while it is open, else null.
    FullScreenWidget* widget() const { return m_widget.get(); }
    const LatestMailbox<QImage>& mailbox() const { return *m_mailbox; }

  private:
    void openOnGui();
    void closeOnGui();
    void pushKey(int code);
    void clearKeys();

    std::unique_ptr<FullScreenWidget> m_widget; // GUI thread only
    std::unique_ptr<LatestMailbox<QImage>> m_mailbox;
    std::atomic<bool> m_openRequested{false}; // the capture thread's view of it

    std::mutex m_keyLock;
    std::condition_variable m_keyArrived;
    std::deque<int> m_keys;
};
