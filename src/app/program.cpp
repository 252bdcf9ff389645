#include "app/program.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/device_node_watcher.h"
#include "app/display_check.h"
#include "app/outside_end.h"
#include "app/session_controller.h"
#include "app/startup_repair.h"
#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/recording_journal.h"
#include "base/worker_tracker.h"
#include "base/write_signals.h"
#include "capture/capture_engine.h"
#include "capture/recording_repair.h"
#include "control/control_channel.h"
#include "control/session_commands.h"
#include "control/session_requests.h"
#include "ports/foot_pedal.h"
#include "ports/video_sources.h"
#include "settings/settings_file.h"
#include "sources/capture_format.h"
#include "sources/source_list.h"
#include "ui/kit/attachment.h"
#include "ui/kit/dialogs.h"
#include "ui/sessionwindow/full_screen_window.h"
#include "ui/sessionwindow/session_window.h"
#include "ui/startwindow/start_window.h"

namespace {

// Ends the process at once: flushes the diagnostic lines and destroys
// nothing. Only for an end where a worker could not be joined (a writer
// stuck in a sync on a pulled-out stick) or no event loop runs any more.
[[noreturn]] void endProcess(int status)
{
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(status);
}

// A start that cannot go on: one line on standard error and the same text in
// a box, then exit status 1.
int refuseStart(Diagnostics& diagnostics, const QString& text)
{
    diagnostics.report(text.toStdString());
    QtDialogs(nullptr).error("Pelmor Viewer", text);
    return 1;
}

// The size cameras are asked for: the settings key "resolution". A value that
// is not <width>x<height> in whole numbers means 1920x1080, said once on
// standard error; the file keeps its text.
CaptureSize requestedCaptureSize(const SettingsFile& settings, Diagnostics& diagnostics)
{
    QString text;
    try {
        text = settings.getParam(QStringLiteral("resolution"));
    } catch (const SettingsError&) {
        text = SettingsFile::freshValue(QStringLiteral("resolution"));
    }
    if (const std::optional<CaptureSize> size =
            capture_format::parseCaptureSize(text.toStdString()))
        return *size;
    const CaptureSize fallback;
    diagnostics.report("Settings: \"resolution\" = \"" + text.toStdString() +
                       "\" is not <width>x<height>; the cameras are asked for " +
                       std::to_string(fallback.width) + "x" + std::to_string(fallback.height));
    return fallback;
}

// The recording journal lives beside the settings file.
std::filesystem::path journalFile()
{
    const std::filesystem::path settings = SettingsFile::defaultPath().toLocal8Bit().toStdString();
    return settings.parent_path() / "recordings.journal";
}

// Tells what the start-up repair did: one line on standard error for each
// recording, and a box that names every one the operator should know of.
// A recording whose folder is still missing is in the box only at the first
// start that finds it so; standard error names it at every start.
void reportRepairs(const std::vector<recording_repair::Result>& results,
                   const std::string& journalError, Diagnostics& diagnostics, Dialogs& dialogs,
                   QWidget* window)
{
    QStringList lines;
    if (!journalError.empty()) {
        const std::string line = "Recordings cut short cannot be looked for: the recordings "
                                 "journal could not be read (" +
                                 journalError + ")";
        diagnostics.report(line);
        lines << QString::fromLocal8Bit(line.c_str());
    }
    for (const recording_repair::Result& result : results) {
        const std::string line = recording_repair::reportLine(result);
        if (line.empty())
            continue;
        using recording_repair::Outcome;
        if (result.outcome == Outcome::Unreachable)
            diagnostics.report(line + " (repaired at a later start)");
        else if (result.outcome == Outcome::Failed || result.outcome == Outcome::NotTheRecording)
            diagnostics.report(result.reason.empty() ? line : line + " (" + result.reason + ")");
        else
            diagnostics.report(line);
        if (result.outcome != Outcome::Unreachable || !result.toldBefore)
            lines << QString::fromLocal8Bit(line.c_str());
    }
    diagnostics.flush();
    if (lines.isEmpty())
        return;
    // Opened from a timer, not from inside the posted job that reports.
    const QString text = lines.join('\n');
    QTimer::singleShot(0, window,
                       [&dialogs, text] { dialogs.warning("Recovered recordings", text); });
}

} // namespace

int runProgram(int argc, char** argv, std::unique_ptr<VideoSources> sources, ProgramHooks hooks)
{
    // Standard output piped to a logger that ends, or a recording past the
    // file-size limit, must fail a write, not end a recording with the process.
    installWriteSignalHandlers();
    if (const auto reason = noDisplayReason(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                            std::getenv("WAYLAND_DISPLAY"))) {
        std::fprintf(stderr, "%s\n", reason->c_str());
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setApplicationName("Pelmor Viewer");

    // The objects of the whole run, destroyed in the reverse order when it
    // ends: the engine joins its capture and writer threads, the repair
    // its worker.
    Diagnostics diagnostics;
    SystemClock clock;
    WorkerTracker workers;
    SessionRequests requests;
    ControlChannel channel(kControlEndpoint);
    SettingsFile settings(SettingsFile::defaultPath(), diagnostics);
    Attachment attachment;
    QtDialogs dialogs;
    FootPedalSetting footPedal;
    SessionWindow sessionWindow(attachment, diagnostics, [&footPedal] { return footPedal.get(); });
    FullScreenWindow fullScreen;
    // The one journal of the run; it also holds the lock that keeps a
    // second instance out. Declared before the repair, whose worker uses it.
    RecordingJournal journal(journalFile());
    StartupRepair repair;
    CaptureEngine engine(requests, channel, *sources, sessionWindow, fullScreen, workers, clock,
                         diagnostics, CaptureLimits{}, &journal);
    SessionCommands commands(channel, requests, sessionWindow, engine.recorder(), footPedal, clock,
                             diagnostics);
    engine.setCommands(commands);
    StartWindow startWindow(
        settings, [&footPedal](FootPedalType type) { footPedal.set(std::move(type)); }, attachment,
        dialogs, diagnostics);

    // The control channel; a port held by another program refuses the start.
    try {
        channel.bindPublisher();
    } catch (const ControlChannelBindError&) {
        return refuseStart(diagnostics,
                           "Pelmor Viewer cannot start: 127.0.0.1:5001 is in use (is Pelmor Viewer "
                           "already running?)");
    }

    // The port keeps out an instance in the same network namespace; the
    // lock beside the settings file keeps out any other of the same user.
    std::string lockProblem;
    switch (journal.lockForThisRun(lockProblem)) {
    case RecordingJournal::LockResult::Taken:
        break;
    case RecordingJournal::LockResult::HeldByAnother:
        return refuseStart(diagnostics,
                           QString("Pelmor Viewer cannot start: %1 is held (is Pelmor Viewer "
                                   "already running?)")
                               .arg(QString::fromLocal8Bit(journal.lockFile().c_str())));
    case RecordingJournal::LockResult::Unavailable:
        diagnostics.report("Instance lock not taken: " + lockProblem);
        break;
    }

    try {
        attachment.verifyAll();
    } catch (const MissingAttachment& missing) {
        return refuseStart(diagnostics, QString::fromStdString(missing.what()));
    }

    // The settings file in its normal form. A file that cannot be
    // written leaves the program running on the defaults.
    try {
        settings.createConfigFile();
    } catch (const SettingsError& error) {
        diagnostics.report(std::string("Settings not saved: ") + error.what());
    }

    // The size cameras are asked for, from the settings.
    sources->setCaptureRequest(requestedCaptureSize(settings, diagnostics), diagnostics);

    // Set by Quit: whether the workers ended in time. Where they did not,
    // they cannot be joined, and the process ends without destroying what
    // they use.
    bool workersEnded = true;
    SessionController controller({
        .settings = settings,
        .startWindow = startWindow,
        .sessionWindow = sessionWindow,
        .commands = commands,
        .requests = requests,
        .startCapture = [&engine](SessionParams params) { engine.startCapture(std::move(params)); },
        .sources = *sources,
        .workers = workers,
        .dialogs = dialogs,
        .diagnostics = diagnostics,
        .channel = channel,
        .processEnd =
            [&workersEnded](int status, bool ended) {
                if (!ended)
                    endProcess(status);
                workersEnded = ended;
                QApplication::exit(status);
            },
    });

    // Devices that come or go are watched from before the first list, so one
    // plugged in meanwhile is not missed; the start window lists them again
    // once the event loop runs.
    DeviceNodeWatcher watcher({}, diagnostics, [&controller] { controller.relistSources(); });
    const std::vector<std::string> names = listSources(*sources, diagnostics);
    diagnostics.line(formatSourceList(names));

    // The start window, built, filled and shown.
    try {
        startWindow.build();
        dialogs.setParent(startWindow.window());
        startWindow.fillFromSettings();
        startWindow.showSources(names);
        controller.connectCommands();
        startWindow.window()->show();
        // Recordings a crash left open are repaired on a worker while a box
        // names them; the start window takes input once they are whole.
        QWidget* window = startWindow.window();
        repair.start(journal, window,
                     [&diagnostics, &dialogs, window](const auto& results, const auto& error) {
                         reportRepairs(results, error, diagnostics, dialogs, window);
                     });
    } catch (const MissingAttachment& missing) {
        return refuseStart(diagnostics, QString::fromStdString(missing.what()));
    } catch (const SettingsError& error) {
        return refuseStart(diagnostics, QString("Pelmor Viewer cannot start: the settings file "
                                                "cannot be read (%1)")
                                            .arg(QString::fromStdString(error.what())));
    }
    diagnostics.flush();

    // On the first turn of the event loop: the session window, built hidden.
    QTimer::singleShot(1, &app, [&] {
        try {
            const QScreen* screen = QGuiApplication::primaryScreen();
            sessionWindow.build(screen ? screen->size() : QSize(1920, 1080));
        } catch (const MissingAttachment& missing) {
            endProcess(refuseStart(diagnostics, QString::fromStdString(missing.what())));
        }
    });

    // A shutdown, Ctrl+C, a closed terminal or a lost display: Quit, so that
    // a recording in progress is finished first.
    installOutsideEndSignals(&app, [&controller] { controller.quitFromSignal(); });
    installDisplayLossHandler([&controller] { controller.quitWithoutDisplay(); });

    if (hooks.afterStartUp)
        hooks.afterStartUp();

    const int status = app.exec();
    diagnostics.flush();
    // A repair still under way is done again at the next start; waiting
    // for it here could take minutes.
    if (!workersEnded || repair.running())
        endProcess(status);
    return status;
}
