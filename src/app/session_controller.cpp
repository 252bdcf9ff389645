#include "app/session_controller.h"

#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/diagnostics.h"
#include "base/log_lines.h"
#include "control/control_channel.h"
#include "control/session_commands.h"
#include "control/session_requests.h"
#include "settings/settings_file.h"
#include "sources/source_list.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/post_to_gui.h"
#include "ui/sessionwindow/session_window.h"
#include "ui/startwindow/start_window.h"

using Kind = WorkerTracker::Kind;

namespace {

// Tested in this order; the semicolon is refused but not listed in the box.
const QString kRefusedCharacters = QStringLiteral("\\/:*;?<>\"|");
const QString kListedCharacters = QStringLiteral("\\/:*?\"<>|");

} // namespace

// The worker side's way back: the tracker's change callback (on a worker
// thread) posts a check to the GUI thread while the controller lives. The
// lock keeps the destructor from finishing while a post is under way.
struct SessionController::WakeUp {
    std::mutex lock;
    SessionController* controller = nullptr;
};

SessionController::SessionController(SessionControllerParts parts, QObject* parent)
    : QObject(parent), m_parts(std::move(parts)), m_wakeUp(std::make_shared<WakeUp>())
{
    m_wakeUp->controller = this;
    m_parts.workers.setOnChange([wakeUp = m_wakeUp] {
        std::lock_guard guard(wakeUp->lock);
        if (SessionController* controller = wakeUp->controller)
            postToGui(controller, [controller] { controller->workersChanged(); });
    });
}

SessionController::~SessionController()
{
    {
        std::lock_guard guard(m_wakeUp->lock);
        m_wakeUp->controller = nullptr;
    }
    m_parts.workers.setOnChange({});
    // Posts already queued for this object are dropped by QObject's destructor.
}

void SessionController::connectCommands()
{
    m_parts.startWindow.setStartSessionCommand([this] { startSession(); });
    m_parts.startWindow.setQuitCommand([this] { quit(); });

    SessionCommands& commands = m_parts.commands;
    SessionWindowCommands windowCommands;
    windowCommands.fullScreen = [&commands] { commands.fullScreen(); };
    windowCommands.takePicture = [&commands] { commands.takePicture(); };
    windowCommands.toggleRecording = [&commands] { commands.toggleRecording(); };
    windowCommands.endSession = [this] { endSession(); };
    windowCommands.takePictureFromKey = [&commands] { commands.takePictureFromKey(); };
    windowCommands.recordFromKey = [&commands] { commands.recordFromKey(); };
    windowCommands.stopFromKey = [&commands] { commands.stopFromKey(); };
    m_parts.sessionWindow.setCommands(std::move(windowCommands));
}

void SessionController::startSession()
{
    // The start window is hidden or disabled in every other state.
    if (m_state != State::Idle)
        return;

    Diagnostics& out = m_parts.diagnostics;
    StartWindow& startWindow = m_parts.startWindow;
    StartValues values;
    values.reference = startWindow.referenceText();
    values.destination = startWindow.destinationText();
    values.sourceIndex = startWindow.sourceIndex();

    // The diagnostic lines keep their established names ("startui_support.*"), which
    // log readers match; they are not this program's identifiers.
    out.line(log_lines::kStartSession);
    out.line(startWindow.sourceText().toStdString());
    out.line(values.reference.toStdString());
    out.line(std::to_string(values.reference.toUcs4().size()));

    if (values.reference.isEmpty()) {
        m_parts.dialogs.warning(QStringLiteral("Notice"),
                                QStringLiteral("Please Enter a Reference No."));
        return;
    }
    // Control characters (a pasted tab, line break or NUL) cannot be part of
    // a folder name either: refused with the same box.
    const bool hasControl =
        std::any_of(values.reference.begin(), values.reference.end(),
                    [](QChar c) { return c.category() == QChar::Other_Control; });
    for (const QChar refused : kRefusedCharacters) {
        if (hasControl || values.reference.contains(refused)) {
            m_parts.dialogs.warning(
                QStringLiteral("Notice"),
                QStringLiteral(
                    "The Reference No. can't contain any of the following characters:\n") +
                    kListedCharacters);
            return;
        }
    }
    if (values.destination.size() < 2) {
        m_parts.dialogs.warning(QStringLiteral("Warning"),
                                QStringLiteral("Please choose a destination for your files."));
        return;
    }

    // A quick restart must not inherit the last session's end-session
    // request: wait until its capture thread has reset the requests and left.
    const std::vector<Kind> previous{Kind::Capture};
    if (idle(previous)) {
        beginSession(values);
        return;
    }
    m_state = State::Waiting;
    setStartWindowEnabled(false);
    waitForWorkers(previous, m_parts.timings.previousSessionLimit, [this, values](bool idle) {
        if (m_state != State::Waiting)
            return;
        m_state = State::Idle;
        setStartWindowEnabled(true);
        if (!idle) {
            // Devices that came or went during the wait; before the box,
            // whose own event loop could start another command.
            if (m_relistHeld)
                relistSources();
            m_parts.dialogs.warning(
                QStringLiteral("Notice"),
                QStringLiteral(
                    "The previous session is still closing. Please try again in a moment."));
            return;
        }
        beginSession(values);
    });
}

void SessionController::beginSession(const StartValues& values)
{
    m_state = State::Starting;
    // The last session's capture thread has reset every request; commands
    // given from here on are kept for the new one.
    m_parts.commands.openSession();
    m_parts.startWindow.hide();
    m_parts.sessionWindow.resetCaptureCount();
    m_parts.sessionWindow.show();
    // Until the pause is over the session window still shows the last labels.
    later(m_parts.timings.startPause, [this, values] { finishStart(values); });
}

void SessionController::finishStart(const StartValues& values)
{
    if (m_state != State::Starting)
        return;
    m_parts.sessionWindow.setHeader(values.reference, values.destination);
    try {
        m_parts.settings.updateConfig(
            values.destination, QString::fromStdString(m_parts.commands.getFootPedalType().text));
    } catch (const SettingsError& error) {
        // The old file stays whole; the session does not need it.
        m_parts.diagnostics.report(std::string("Settings not saved: ") + error.what());
    }
    m_session += 1;
    // The capture thread gets the values just put into the labels, so it
    // never has to ask the GUI thread for them.
    m_parts.startCapture(SessionParams{values.destination.toStdString(),
                                       values.reference.toStdString(), values.sourceIndex,
                                       m_session});
    m_parts.sessionWindow.beginSession(m_session);
    m_state = State::Running;
    m_parts.diagnostics.flush();
}

void SessionController::endSession()
{
    if (m_state != State::Running)
        return;
    if (!m_parts.dialogs.confirm(
            QStringLiteral("End Session"),
            QStringLiteral("Are you sure you would like to end this session?")))
        return;
    // The box is modal; nothing else can have ended the session meanwhile,
    // but a second close-box click queued behind it must not end it twice.
    if (m_state != State::Running)
        return;
    m_state = State::Ending;
    // From here on no command of this session acts or reaches the channel:
    // one given in the pause below would act in the next session.
    m_parts.commands.closeSession();
    m_parts.diagnostics.line(log_lines::kEndSession);
    // No stop is published: the capture loop's end of the session ends a
    // recording, and its writer then finishes the file.
    m_parts.requests.endSession.set();
    m_parts.channel.send("newexamyes");
    later(m_parts.timings.endPause, [this] { finishEnd(); });
}

void SessionController::finishEnd()
{
    if (m_state != State::Ending)
        return;
    m_parts.sessionWindow.hide();
    m_parts.sessionWindow.endSession();
    m_parts.sessionWindow.clearCaptureList();
    m_parts.startWindow.show();
    m_parts.diagnostics.flush();
    m_parts.commands.resetStatus();
    m_state = State::Idle;
    relistSources();
}

void SessionController::relistSources()
{
    const QWidget* window = m_parts.startWindow.window();
    if (m_state != State::Idle || !window || !window->isVisible()) {
        m_relistHeld = true;
        return;
    }
    m_relistHeld = false;
    const std::vector<std::string> names = listSources(m_parts.sources, m_parts.diagnostics);
    m_parts.diagnostics.line(formatSourceList(names));
    m_parts.startWindow.showSources(names);
}

void SessionController::quit()
{
    if (m_state == State::Quitting)
        return;
    m_state = State::Quitting;
    m_parts.diagnostics.line(log_lines::kQuit);
    m_parts.requests.quit.set();
    m_parts.channel.send("saveexityes");
    endCommandHandling();
    m_parts.sessionWindow.hide();
    setStartWindowEnabled(false);

    m_quitPauseOver = false;
    // A recording of the last session may still be being written: the file
    // is finished before the process ends, within a bound.
    if (!idle({Kind::Capture, Kind::Writer})) {
        if (QWidget* window = m_parts.startWindow.window())
            window->setWindowTitle(QString::fromUtf8(kSavingRecordingText));
    }
    later(m_parts.timings.quitPause, [this] {
        m_quitPauseOver = true;
        quitStepDone();
    });
    waitForRecordingThenEnd(m_parts.timings.quitRecordingLimit);
}

void SessionController::waitForRecordingThenEnd(std::chrono::milliseconds limit)
{
    m_quitWorkersDone = false;
    waitForWorkers({Kind::Capture, Kind::Writer}, limit, [this](bool idle) {
        if (!idle)
            m_parts.diagnostics.report(
                "Quit: the last recording did not finish in time; ending anyway");
        m_quitWorkersDone = true;
        m_quitWorkersEnded = idle;
        quitStepDone();
    });
}

void SessionController::endCommandHandling()
{
    // Quit ends the command handling of a session still open (a session's
    // end has closed it already in the program's own flow).
    if (!m_parts.commands.sessionOpen())
        return;
    m_parts.commands.closeSession();
    m_parts.diagnostics.line(log_lines::kQuitReceived);
}

void SessionController::endSessionForQuit()
{
    m_parts.commands.closeSession();
    if (m_state != State::Running)
        return; // no session, or its threads are not started, or it is ending already
    m_state = State::Ending;
    m_parts.diagnostics.line(log_lines::kEndSession);
    // As End Session: the capture loop ends on it and closes the recording's
    // token, and the recording writer then closes the file.
    m_parts.requests.endSession.set();
    m_parts.channel.send("newexamyes");
}

void SessionController::quitFromSignal()
{
    if (m_state == State::Quitting) {
        // Quit runs already; it may not take longer than a quit from outside.
        waitForRecordingThenEnd(m_parts.timings.outsideQuitLimit);
        return;
    }
    endSessionForQuit();
    quit();
    waitForRecordingThenEnd(m_parts.timings.outsideQuitLimit);
}

void SessionController::quitWithoutDisplay()
{
    m_parts.diagnostics.report("The display connection was lost; ending as Quit does");
    if (m_state != State::Quitting) {
        endSessionForQuit();
        m_state = State::Quitting;
        m_parts.diagnostics.line(log_lines::kQuit);
        m_parts.requests.quit.set();
        m_parts.channel.send("saveexityes");
    }
    const bool ended =
        m_parts.workers.waitIdle({Kind::Capture, Kind::Writer}, m_parts.timings.outsideQuitLimit);
    if (!ended)
        m_parts.diagnostics.report(
            "Quit: the last recording did not finish in time; ending anyway");
    m_parts.diagnostics.flush();
    // No event loop runs any more to return to.
    m_parts.processEnd(0, false);
}

void SessionController::quitStepDone()
{
    if (!m_quitPauseOver || !m_quitWorkersDone)
        return;
    m_quitPauseOver = false; // end once only
    m_parts.diagnostics.flush();
    m_parts.processEnd(0, m_quitWorkersEnded);
}

void SessionController::waitForWorkers(std::vector<Kind> kinds, std::chrono::milliseconds limit,
                                       std::function<void(bool idle)> then)
{
    m_wait.reset();
    if (idle(kinds)) {
        then(true);
        return;
    }
    const int id = ++m_nextWaitId;
    m_wait = Wait{id, std::move(kinds), std::move(then)};
    // A worker that leaves between the test above and here has posted a
    // check already; it runs after this handler and finds the wait.
    later(limit, [this, id] {
        if (!m_wait || m_wait->id != id)
            return;
        auto then = std::move(m_wait->then);
        m_wait.reset();
        then(false);
    });
}

void SessionController::workersChanged()
{
    if (!m_wait || !idle(m_wait->kinds))
        return;
    auto then = std::move(m_wait->then);
    m_wait.reset();
    then(true);
}

bool SessionController::idle(const std::vector<Kind>& kinds) const
{
    for (Kind kind : kinds)
        if (m_parts.workers.running(kind) != 0)
            return false;
    return true;
}

void SessionController::later(std::chrono::milliseconds delay, std::function<void()> job)
{
    if (m_parts.runLater)
        m_parts.runLater(delay, std::move(job));
    else
        QTimer::singleShot(delay, this, std::move(job));
}

void SessionController::setStartWindowEnabled(bool enabled)
{
    if (QWidget* window = m_parts.startWindow.window())
        window->setEnabled(enabled);
}
