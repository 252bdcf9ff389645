#include "ui/sessionwindow/session_window.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "base/diagnostics.h"
#include "ui/kit/attachment.h"
#include "ui/kit/latest_mailbox.h"
#include "ui/kit/post_to_gui.h"
#include "ui/kit/rgb_image.h"
#include "ui/sessionwindow/capture_list_look.h"
#include "ui/sessionwindow/scrolled_tree_view.h"

void SessionWindow::beginSession(int session)
{
    m_session.store(session);
}

void SessionWindow::endSession()
{
    m_session.store(0);
}

// Called by the capture thread: the conversion runs here, only the newest
// image waits for the GUI thread.
void SessionWindow::update(const cv::Mat& rgbFrame)
{
    if (!isThreeChannel8Bit(rgbFrame)) {
        // The diagnostic lines keep their established names ("video.*"), which
        // log readers match; they are not this program's identifiers.
        m_diagnostics.report("video.update: the live frame is not an 8-bit RGB image");
        return;
    }
    m_liveMailbox->put(qimageFromRgb(rgbFrame));
}

void SessionWindow::showLiveFrame(const QImage& frame)
{
    if (!m_widgets)
        return;
    m_widgets->labLiveVideo->setPixmap(QPixmap::fromImage(frame));
    ++m_liveFramesShown;
}

// Called by the capture thread: each hand-over is copied and posted on its
// own, so they arrive in order and none is lost.
void SessionWindow::addCapture(const cv::Mat& rgbThumbnail, const std::string& path,
                               CaptureKind kind, int session)
{
    if (!isThreeChannel8Bit(rgbThumbnail)) {
        m_diagnostics.report("video.addimage: the thumbnail of \"" + path +
                             "\" is not an 8-bit RGB image");
        return;
    }
    postToGui(this, [this, image = qimageFromRgb(rgbThumbnail), text = QString::fromStdString(path),
                     kind, session] { insertThumbnail(image, text, kind, session); });
}

void SessionWindow::insertThumbnail(const QImage& rgbThumbnail, const QString& path,
                                    CaptureKind kind, int session)
{
    if (session != m_session.load()) {
        m_diagnostics.report("video.addimage: dropped the thumbnail of an ended session: " +
                             path.toStdString());
        return;
    }
    if (!m_widgets)
        return;
    QImage shown = rgbThumbnail;
    if (kind == CaptureKind::Recording) {
        try {
            shown = composePlayMark(rgbThumbnail, m_attachment.image("play.png"));
        } catch (const MissingAttachment& missing) {
            m_diagnostics.report(missing.what());
        }
    }
    ScrolledTreeView* tree = m_widgets->Scrolledtreeview1;
    auto* item = new QTreeWidgetItem;
    item->setText(0, path);
    item->setIcon(0, QIcon(QPixmap::fromImage(shown)));
    item->setTextAlignment(0, Qt::AlignCenter);
    tree->insertTopLevelItem(0, item);
    tree->refresh();
    countCapture();
    m_widgets->imageCount->setText(QStringLiteral("count: %1").arg(captureCount()));
}

void SessionWindow::setRecordButton(RecordState state)
{
    m_recordButtonState.store(state);
    postToGui(this, [this] { showRecordImage(); });
}

RecordState SessionWindow::recordButtonState() const
{
    return m_recordButtonState.load();
}

void SessionWindow::showRecordImage()
{
    if (!m_widgets)
        return;
    // The state as it is now, not as it was when the job was posted: a late
    // job never shows idle while a new recording runs.
    const char* file =
        m_recordButtonState.load() == RecordState::Idle ? "BtnRecord_1.png" : "BtnRecord_2.png";
    try {
        setButtonImage(m_widgets->btnRecord, m_attachment.pixmap(file));
    } catch (const MissingAttachment& missing) {
        m_diagnostics.report(missing.what());
    }
}

void SessionWindow::moveListTo(double fraction)
{
    postToGui(this, [this, fraction] {
        if (!m_widgets || !std::isfinite(fraction))
            return;
        ScrolledTreeView* tree = m_widgets->Scrolledtreeview1;
        tree->refresh();
        QScrollBar* bar = tree->verticalScrollBar();
        // Limited so the view never passes the end of the list (1.2 is the end).
        const double limited = std::clamp(fraction, 0.0, 1.0);
        bar->setValue(bar->minimum() +
                      static_cast<int>(std::lround(limited * (bar->maximum() - bar->minimum()))));
    });
}

void SessionWindow::setWarning(const std::string& text)
{
    postToGui(this, [this, warning = QString::fromStdString(text)] {
        if (m_widgets)
            m_widgets->labWarning->setText(warning);
    });
}
