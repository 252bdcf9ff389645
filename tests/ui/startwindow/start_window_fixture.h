/*
 * Gives each test a start window with real settings, images and session controller around it, and
 * replaces only what would need a person or a device. SetUp fills a temporary folder and creates
 * the window object, but does not build it, so a test can store values or break the folder first.
 * A pedal choice travels through the window's callback into the controller, while Start and Quit
 * only raise counters. What the window writes goes into two string streams, which tests clear and
 * compare. The order of the data members matters, as they are destroyed from the last to the
 * first.
 */
#pragma once
// A start window built on its own: a settings file, attachment images and a
// controller in a temporary folder, a folder chooser that answers from a
// preset text, and diagnostics captured in memory.

#include "base/clock.h"
#include "base/diagnostics.h"
#include "control/control_channel.h"
#include "control/session_commands.h"
#include "control/session_requests.h"
#include "ports/session_view.h"
#include "settings/settings_file.h"
#include "support/fake_recorder.h"
#include "support/fake_session_view.h"
#include "support/test_channel.h"
#include "ui/kit/attachment.h"
#include "ui/kit/dialogs.h"
#include "ui/startwindow/start_window.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Stands in for the message boxes and the folder chooser, so no test waits for a click. Set
// folderAnswer before the click; the other two members record what was asked and are cleared by
// the test itself.
class RecordingDialogs final : public Dialogs {
  public:
    // Null until a test sets it, which means a cancelled chooser.
    QString folderAnswer;
    QStringList startFolders;
    std::vector<std::pair<QString, QString>> warnings;

    void warning(const QString& title, const QString& text) override
    {
        warnings.emplace_back(title, text);
    }
    // Questions are answered with no, and neither they nor errors are recorded.
    bool confirm(const QString&, const QString&) override { return false; }
    void error(const QString&, const QString&) override {}
    QString chooseFolder(const QString& startFolder) override
    {
        startFolders << startFolder;
        return folderAnswer;
    }
};

// Every image of the attachment folder, each a plain colour of its own so
// that one image can be told from another, at the size the windows expect.
inline void writeAttachmentImages(const QString& root, const QStringList& leaveOut = {})
{
    QDir(root).mkpath(QStringLiteral("attachment"));
    const QStringList files = Attachment::allFiles();
    // The colour comes from the file's position in the full list, so leaving a file out does not
    // change the colours of the others.
    for (int i = 0; i < files.size(); ++i) {
        const QString& name = files[i];
        if (leaveOut.contains(name))
            continue;
        QSize size(38, 38);
        if (name == QLatin1String("StartTitle.png"))
            size = QSize(793, 127);
        else if (name.startsWith(QLatin1String("FP")))
            size = QSize(250, 36);
        else if (name == QLatin1String("icon.ico"))
            size = QSize(32, 32);
        QImage image(size, QImage::Format_ARGB32);
        // Position 2, for example, gives hue 58 and brightness 140.
        image.fill(QColor::fromHsv(i * 29 % 360, 200, 120 + i * 10));
        // The left third is painted over in white, 83 of 250 pixels for a pedal image. The painter
        // is a temporary and ends with this statement, so it has let go of the image before it is
        // saved.
        QPainter(&image).fillRect(0, 0, size.width() / 3, size.height(), Qt::white);
        const QString path = root + QStringLiteral("/attachment/") + name;
        // Writing ICO depends on an image plugin that may not be installed. In that case PNG data
        // is stored under the .ico name.
        const QByteArray format = name.endsWith(QLatin1String(".ico")) &&
                                          QImageWriter::supportedImageFormats().contains("ico")
                                      ? QByteArray("ico")
                                      : QByteArray("png");
        if (!image.save(path, format.constData()))
            throw std::runtime_error("cannot write " + path.toStdString());
    }
}

class StartWindowTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Checked first because everything below writes into this folder.
        ASSERT_TRUE(tmp.isValid());
        writeAttachmentImages(tmp.path());
        attachment = std::make_unique<Attachment>(QStringList{tmp.path()});
        settings = std::make_unique<SettingsFile>(settingsPath(), diagnostics);
        // The file must exist before a window is built: build reads it and throws when it cannot.
        settings->createConfigFile();
        channel = testsupport::openBoundChannel();
        controller = std::make_unique<SessionCommands>(*channel, requests, view, recorder,
                                                       footPedal, clock, diagnostics);
        makeUi();
    }

    QString settingsPath() const { return tmp.path() + QStringLiteral("/PelmorViewer/config.txt"); }

    // Can be called again within a test to get a fresh, unbuilt window. The old one is destroyed
    // before the new one is constructed, so two never exist side by side. Both the counters and
    // the controller's type keep their values.
    void makeUi()
    {
        ui.reset();
        ui = std::make_unique<StartWindow>(
            *settings,
            [this](FootPedalType type) { controller->setFootPedalType(std::move(type)); },
            *attachment, dialogs, diagnostics);
        ui->setStartSessionCommand([this] { ++startSessionCalls; });
        ui->setQuitCommand([this] { ++quitCalls; });
    }

    // The stored values a run starts from.
    void store(const QString& path, const QString& footPedalType)
    {
        settings->updateConfig(path, footPedalType);
    }

    // Build and fill as start-up does; the lines written so far are dropped.
    void buildAndFill()
    {
        // Build comes first because the fill writes into widgets that only exist after it.
        ui->build();
        ui->fillFromSettings();
        clearOutput();
    }

    void showWindow()
    {
        ui->window()->show();
        // Key and mouse events need a window that is really on screen. A failed ASSERT leaves only
        // this helper, not the calling test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
    }

    void clearOutput()
    {
        out.str({});
        err.str({});
    }

    // No output gives an empty vector. The final line break adds no entry, while a blank line in
    // between counts as an empty string.
    std::vector<std::string> outputLines() const
    {
        std::vector<std::string> lines;
        std::istringstream stream(out.str());
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

    // The image a button shows, for comparison with an attachment file.
    static QImage shownImage(const QPushButton* button)
    {
        // Taken at the button's icon size, so an unscaled image can match its file pixel by pixel.
        // QImage equality also compares the format, hence the conversion to ARGB32 here and in
        // fileImage.
        return button->icon()
            .pixmap(button->iconSize())
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    }
    QImage fileImage(const QString& name) const
    {
        return attachment->image(name).convertToFormat(QImage::Format_ARGB32);
    }
    void expectPedalImages(const QString& first, const QString& second) const
    {
        const StartWidgets& w = ui->widgets();
        EXPECT_TRUE(shownImage(w.btnFP1) == fileImage(first))
            << "btnFP1 should show " << first.toStdString();
        EXPECT_TRUE(shownImage(w.btnFP2) == fileImage(second))
            << "btnFP2 should show " << second.toStdString();
        EXPECT_EQ(w.btnFP1->iconSize(), QSize(250, 36));
        EXPECT_EQ(w.btnFP2->iconSize(), QSize(250, 36));
    }

    QTemporaryDir tmp;
    std::ostringstream out;
    std::ostringstream err;
    // Writes into out and err, which must be declared before it.
    Diagnostics diagnostics{out, err};
    std::unique_ptr<Attachment> attachment;
    std::unique_ptr<SettingsFile> settings;
    std::unique_ptr<ControlChannel> channel;
    SessionRequests requests;
    testsupport::FakeSessionView view;
    testsupport::FakeRecorder recorder{&view};
    SystemClock clock;
    FootPedalSetting footPedal;
    // Declared after everything its constructor is given, so it is destroyed before them.
    std::unique_ptr<SessionCommands> controller;
    RecordingDialogs dialogs;
    int startSessionCalls = 0;
    int quitCalls = 0;
    std::unique_ptr<StartWindow> ui; // last: goes first
};
