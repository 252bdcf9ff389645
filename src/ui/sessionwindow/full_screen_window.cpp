#include "ui/sessionwindow/full_screen_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

#include <opencv2/imgproc.hpp>

#include <chrono>

#include "ui/kit/latest_mailbox.h"
#include "ui/kit/post_to_gui.h"
#include "ui/kit/rgb_image.h"
#include "ui/sessionwindow/key_codes.h"

FullScreenWidget::FullScreenWidget(std::function<void(int)> keySink)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_keySink(std::move(keySink))
{
    setWindowTitle("fullcreen");
    setProperty(kOwnKeyPollProperty, true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void FullScreenWidget::setImage(QImage image)
{
    m_image = std::move(image);
    update();
}

bool FullScreenWidget::event(QEvent* event)
{
    // Every key is the key poll's: no shortcut may take it first.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void FullScreenWidget::closeEvent(QCloseEvent* event)
{
    // Closed from outside (the window manager's close, Alt+F4): the key poll
    // takes it as Esc, so the capture loop leaves the view as it does on Esc
    // and resets the full-screen request; the loop then closes the window itself.
    // The program's own close deletes the widget and sends no close event.
    event->ignore();
    if (m_keySink)
        m_keySink(kEscapeKeyCode);
}

void FullScreenWidget::keyPressEvent(QKeyEvent* event)
{
    const int code = keyCodeFor(*event);
    if (code != -1 && m_keySink)
        m_keySink(code);
    event->accept();
}

void FullScreenWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull())
        return;
    const QSize scaled = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2),
                       scaled);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_image);
}

FullScreenWindow::FullScreenWindow(QObject* parent)
    : QObject(parent),
      m_mailbox(std::make_unique<LatestMailbox<QImage>>(this, [this](QImage image) {
          if (m_widget)
              m_widget->setImage(std::move(image));
      }))
{
}

FullScreenWindow::~FullScreenWindow() = default;

void FullScreenWindow::open()
{
    // The loop asks in every pass; only the first ask after a close counts.
    if (m_openRequested.exchange(true))
        return;
    clearKeys();
    postToGui(this, [this] { openOnGui(); });
}

void FullScreenWindow::close()
{
    if (!m_openRequested.exchange(false))
        return;
    postToGui(this, [this] { closeOnGui(); });
}

void FullScreenWindow::show(const cv::Mat& bgrImage)
{
    if (!isThreeChannel8Bit(bgrImage))
        return;
    cv::Mat rgb;
    cv::cvtColor(bgrImage, rgb, cv::COLOR_BGR2RGB);
    m_mailbox->put(qimageFromRgb(rgb));
}

int FullScreenWindow::waitKey(int timeoutMs)
{
    std::unique_lock lock(m_keyLock);
    if (timeoutMs > 0)
        m_keyArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return !m_keys.empty(); });
    if (m_keys.empty())
        return -1;
    const int code = m_keys.front();
    m_keys.pop_front();
    return code;
}

void FullScreenWindow::openOnGui()
{
    if (!m_widget)
        m_widget = std::make_unique<FullScreenWidget>([this](int code) { pushKey(code); });
    // The screen's geometry first: without a window manager (a kiosk
    // session) the full-screen state alone does not resize the window.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_widget->setGeometry(screen->geometry());
    m_widget->showFullScreen();
    m_widget->raise();
    m_widget->activateWindow();
    clearKeys();
}

void FullScreenWindow::closeOnGui()
{
    m_widget.reset();
}

void FullScreenWindow::pushKey(int code)
{
    {
        std::lock_guard guard(m_keyLock);
        m_keys.push_back(code);
    }
    m_keyArrived.notify_one();
}

void FullScreenWindow::clearKeys()
{
    std::lock_guard guard(m_keyLock);
    m_keys.clear();
}
