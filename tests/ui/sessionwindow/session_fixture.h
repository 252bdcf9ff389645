#pragma once
// A session window built on its own: generated window images in a temporary
// attachment folder, diagnostics captured in memory, the foot pedal type as
// a test variable, commands and the file opener recorded.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "ui/kit/attachment.h"
#include "ui/sessionwindow/scrolled_tree_view.h"
#include "ui/sessionwindow/session_window.h"

// Runs the event loop until `done` holds or the (generous) time-out passes.
template <typename Predicate> bool waitUntil(Predicate done, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// The attachment folder with an image of the right name and size for every
// file; each button image one plain colour, the play mark an opaque square
// in a transparent field.
class TestAttachment {
  public:
    static QColor colourOf(const QString& file)
    {
        if (file == "BtnFullScreen.png")
            return QColor(32, 80, 192);
        if (file == "BtnTakePicture.png")
            return QColor(32, 160, 64);
        if (file == "BtnRecord_1.png")
            return QColor(48, 192, 48);
        if (file == "BtnRecord_2.png")
            return QColor(208, 32, 32);
        return QColor(120, 120, 120);
    }

    TestAttachment()
    {
        QDir(m_dir.path()).mkpath("attachment");
        for (const QString& file : Attachment::allFiles()) {
            QImage image;
            if (file == "play.png") {
                image = QImage(64, 64, QImage::Format_ARGB32);
                image.fill(Qt::transparent);
                QPainter painter(&image);
                painter.fillRect(16, 16, 32, 32, Qt::white);
            } else if (file.endsWith("Title.png")) {
                image = QImage(1300, 34, QImage::Format_RGB32);
                image.fill(QColor(14, 179, 206));
            } else if (file.startsWith("Btn")) {
                image = QImage(38, 38, QImage::Format_RGB32);
                image.fill(colourOf(file));
            } else {
                image = QImage(32, 32, QImage::Format_RGB32);
                image.fill(colourOf(file));
            }
            const QString format = file.endsWith(".ico") ? "ICO" : "PNG";
            EXPECT_TRUE(image.save(filePath(file), format.toLatin1().constData()))
                << file.toStdString();
        }
    }

    QString filePath(const QString& file) const { return m_dir.filePath("attachment/" + file); }
    void remove(const QString& file) const { QFile::remove(filePath(file)); }
    Attachment attachment() const { return Attachment(QStringList{m_dir.path()}); }

  private:
    QTemporaryDir m_dir;
};

// An RGB image of one colour, as the capture engine hands them over.
inline cv::Mat plainRgb(int width, int height, cv::Vec3b rgb)
{
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2]));
}

inline QColor pixelOf(const QIcon& icon, QSize size, QPoint at)
{
    return icon.pixmap(size).toImage().pixelColor(at);
}

class SessionFixture : public ::testing::Test {
  protected:
    void build(QSize screen = QSize(1920, 1080))
    {
        view = std::make_unique<SessionWindow>(
            attachment, diagnostics, [this] { return FootPedalType{pedalType}; },
            [this](const QString& path) {
                opened.push_back(path.toStdString());
                return !failingPaths.count(path.toStdString());
            });
        view->build(screen);
        // Set after building: the buttons must call the commands current at the click.
        view->setCommands({
            [this] { ran.push_back("fullScreen"); },
            [this] { ran.push_back("takePicture"); },
            [this] { ran.push_back("toggleRecording"); },
            [this] { ran.push_back("endSession"); },
            [this] { ran.push_back("takePictureFromKey"); },
            [this] { ran.push_back("recordFromKey"); },
            [this] { ran.push_back("stopFromKey"); },
        });
    }

    void TearDown() override
    {
        view.reset();
        QCoreApplication::processEvents();
    }

    ScrolledTreeView* tree() const { return view->widgets().Scrolledtreeview1; }

    std::vector<std::string> rowTexts() const
    {
        std::vector<std::string> texts;
        for (int row = 0; row < tree()->topLevelItemCount(); ++row)
            texts.push_back(tree()->topLevelItem(row)->text(0).toStdString());
        return texts;
    }

    TestAttachment files;
    Attachment attachment = files.attachment();
    std::ostringstream out;
    std::ostringstream err;
    Diagnostics diagnostics{out, err};
    std::string pedalType = "0";
    std::vector<std::string> ran;
    std::vector<std::string> opened;
    std::set<std::string> failingPaths;
    std::unique_ptr<SessionWindow> view;
};
