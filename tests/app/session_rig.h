#pragma once
// The real start window, session window, settings file, control channel,
// session requests and commands around a SessionController, with fakes only
// where the outside world comes in: the boxes, the video sources, the
// capture thread, the recorder, timers and the process end. What the
// program publishes is read by a subscriber of its own, as a peer would.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/session_controller.h"
#include "base/worker_tracker.h"
#include "capture/capture_engine.h"
#include "control/control_test_support.h"
#include "control/session_commands.h"
#include "control/session_requests.h"
#include "ports/video_sources.h"
#include "settings/settings_file.h"
#include "support/fake_recorder.h"
#include "ui/kit/attachment.h"
#include "ui/kit/dialogs.h"
#include "ui/sessionwindow/session_window.h"
#include "ui/startwindow/start_window.h"

namespace controltest {

using namespace std::chrono_literals;
using Kind = WorkerTracker::Kind;

struct Box {
    QString title;
    QString text;
    bool operator==(const Box&) const = default;
};

inline std::ostream& operator<<(std::ostream& stream, const Box& box)
{
    return stream << '"' << box.title.toStdString() << "\" / \"" << box.text.toStdString() << '"';
}

class FakeDialogs final : public Dialogs {
  public:
    void warning(const QString& title, const QString& text) override
    {
        warnings.push_back({title, text});
    }
    bool confirm(const QString& title, const QString& text) override
    {
        confirms.push_back({title, text});
        return answer;
    }
    void error(const QString& title, const QString& text) override
    {
        errors.push_back({title, text});
    }
    QString chooseFolder(const QString&) override { return {}; }

    bool answer = true;
    std::vector<Box> warnings;
    std::vector<Box> confirms;
    std::vector<Box> errors;
};

class FakeSources final : public VideoSources {
  public:
    std::vector<std::string> getDeviceList() override
    {
        ++listed;
        return names;
    }
    std::unique_ptr<FrameSource> open(int) override { return nullptr; }

    std::vector<std::string> names{"Cam A", "Pelmor USB", "Cam C"};
    int listed = 0;
};

// Timers that run only when the test fires them.
class ManualTimers {
  public:
    RunLater runLater()
    {
        return [this](std::chrono::milliseconds delay, std::function<void()> job) {
            m_pending.push_back({delay, std::move(job)});
        };
    }

    std::vector<std::chrono::milliseconds> delays() const
    {
        std::vector<std::chrono::milliseconds> result;
        for (const auto& pending : m_pending)
            result.push_back(pending.delay);
        return result;
    }

    // Runs the oldest pending timer of that delay; false when there is none.
    bool fire(std::chrono::milliseconds delay)
    {
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->delay == delay) {
                auto job = std::move(it->job);
                m_pending.erase(it);
                job();
                return true;
            }
        }
        return false;
    }

  private:
    struct Pending {
        std::chrono::milliseconds delay;
        std::function<void()> job;
    };
    std::vector<Pending> m_pending;
};

// Runs the GUI thread's events until `condition` holds (or 10 s pass).
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline void pumpEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

class SessionRig {
  public:
    SessionRig()
        : configPath(folder.path() + "/PelmorViewer/config.txt"),
          settings(configPath, out.diagnostics), channel(testsupport::openBoundChannel()),
          outside(channel->endpoint()), attachment(QStringList{QStringLiteral(PELMOR_SOURCE_DIR)}),
          sessionWindow(attachment, out.diagnostics, [this] { return footPedal.get(); }),
          recorder(&sessionWindow),
          commands(*channel, requests, sessionWindow, recorder, footPedal, clock, out.diagnostics),
          startWindow(
              settings, [this](FootPedalType type) { footPedal.set(std::move(type)); }, attachment,
              dialogs, out.diagnostics)
    {
        destination = folder.path() + "/captures";
        QDir().mkpath(destination);

        primed = outside.prime(*channel);

        settings.createConfigFile();
        startWindow.build();
        startWindow.fillFromSettings();
        startWindow.showSources(sources.names);
        startWindow.window()->show();
        sessionWindow.build(QSize(1920, 1080));

        controller = std::make_unique<SessionController>(SessionControllerParts{
            .settings = settings,
            .startWindow = startWindow,
            .sessionWindow = sessionWindow,
            .commands = commands,
            .requests = requests,
            .startCapture = [this](SessionParams params) { startCapture(std::move(params)); },
            .sources = sources,
            .workers = workers,
            .dialogs = dialogs,
            .diagnostics = out.diagnostics,
            .channel = *channel,
            .processEnd =
                [this](int status, bool workersEnded) {
                    processEnds.push_back(status);
                    workersEndedAtEnd.push_back(workersEnded);
                },
            .runLater = timers.runLater(),
        });
        controller->connectCommands();
        // Lines of the set-up are not what the tests look at.
        linesBefore = out.lines().size();
    }

    ~SessionRig()
    {
        stopCapture = true;
        for (std::thread& capture : captureThreads)
            capture.join();
        controller.reset();
    }

    // The diagnostic lines written since the rig was set up.
    std::vector<std::string> lines() const
    {
        auto all = out.lines();
        return std::vector<std::string>(all.begin() + static_cast<long>(linesBefore), all.end());
    }

    // What was published since the last call.
    std::vector<std::string> published()
    {
        channel->send("sentinel");
        return outside.receiveUntil("sentinel");
    }

    void fillStartWindow(const QString& reference, const QString& destinationText)
    {
        startWindow.widgets().Entry1->setText(reference);
        startWindow.widgets().Entry2->setText(destinationText);
    }

    // Start Session through its button, its pause run at once.
    bool startSessionNow(const QString& reference)
    {
        fillStartWindow(reference, destination);
        startWindow.widgets().Button2->click();
        return timers.fire(100ms) && controller->state() == SessionController::State::Running;
    }

    bool startWindowShown() const { return startWindow.window()->isVisible(); }
    bool sessionWindowShown() const { return sessionWindow.window()->isVisible(); }

    QTemporaryDir folder;
    QString configPath;
    QString destination;
    CapturedDiagnostics out;
    SettingsFile settings;
    std::unique_ptr<ControlChannel> channel;
    OutsideSubscriber outside;
    bool primed = false;
    SessionRequests requests;
    WorkerTracker workers;
    FakeClock clock;
    Attachment attachment;
    FakeDialogs dialogs;
    FakeSources sources;
    FootPedalSetting footPedal;
    SessionWindow sessionWindow;
    // Tells the session window of each state, as the recorder does.
    testsupport::FakeRecorder recorder;
    SessionCommands commands;
    StartWindow startWindow;
    ManualTimers timers;

    // The capture thread stand-in: when `simulateCapture` is set, it runs
    // as a Capture worker until the end-session or quit request comes on,
    // then resets the requests as the capture loop does at its end. While
    // `holdCaptureEnd` is set it waits before that reset, as a capture loop
    // still closing its source does.
    bool simulateCapture = false;
    std::atomic<bool> holdCaptureEnd{false};
    std::atomic<bool> stopCapture{false};
    std::vector<SessionParams> captures;
    std::vector<int> processEnds;
    // processEnd's `workersEnded`, one per call.
    std::vector<bool> workersEndedAtEnd;
    std::unique_ptr<SessionController> controller;
    std::size_t linesBefore = 0;

  private:
    void startCapture(SessionParams params)
    {
        captures.push_back(params);
        if (!simulateCapture)
            return;
        WorkerTracker::Scope scope(workers, Kind::Capture);
        captureThreads.emplace_back([this, scope = std::move(scope)] {
            while (!stopCapture && !requests.endSession.isOn() && !requests.quit.isOn())
                std::this_thread::sleep_for(1ms);
            while (holdCaptureEnd && !stopCapture)
                std::this_thread::sleep_for(1ms);
            requests.resetAll();
        });
    }

    std::vector<std::thread> captureThreads;
};

} // namespace controltest
