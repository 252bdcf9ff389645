#pragma once
// The session controller's window side: Start Session, End Session and Quit.
// The capture commands and the state they share with worker threads (status
// line, record button, foot pedal type) are SessionCommands's; this class owns
// only the course of a session: which window shows, when the capture thread
// starts, and waiting for the last session's workers. End Session and Quit
// set their request for the capture loop first, then publish their message.
//
// Threads: GUI thread only. It never waits for a worker inside a handler:
// where it must (a quick restart, Quit while a recording is still being
// written), it disables the start window and goes on from a queued completion.
// The WorkerTracker's change callback runs on the leaving worker's thread and
// only posts to the GUI thread. Pauses are single-shot timers, never sleeps,
// and no handler re-enters the event loop.
//
// processEnd ends the event loop (the program then destroys its objects and
// joins its threads) or, where a worker could not end in time, the process.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/worker_tracker.h"
#include "ports/session_params.h"

class SettingsFile;
class ControlChannel;
class Diagnostics;
class Dialogs;
class StartWindow;
class SessionWindow;
class SessionCommands;
struct SessionRequests;
class VideoSources;

// Every pause and limit of the window side, in one place so tests can name them.
struct SessionTimings {
    std::chrono::milliseconds startPause{100};            // Start Session, before the header
    std::chrono::milliseconds endPause{100};              // End Session, before hiding
    std::chrono::milliseconds previousSessionLimit{5000}; // wait for the last session's threads
    std::chrono::milliseconds quitPause{1000};            // Quit, at least this long in all
    std::chrono::milliseconds quitRecordingLimit{30000};  // Quit, wait for a recording's file
    // Quit asked from outside (a signal, a lost display): the recording's
    // file is finished within 10 s in all, or the process ends without it.
    std::chrono::milliseconds outsideQuitLimit{8000};
};

// Runs `job` on the GUI thread once `delay` has passed. The default is a
// QTimer single shot tied to the controller; tests pass one they fire by hand.
using RunLater = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;

// What the controller works with; all of it outlives the controller.
struct SessionControllerParts {
    SettingsFile& settings;
    StartWindow& startWindow;
    SessionWindow& sessionWindow;
    SessionCommands& commands;
    SessionRequests& requests;
    // Starts the capture thread of a session (CaptureEngine::startCapture).
    std::function<void(SessionParams)> startCapture;
    VideoSources& sources;
    WorkerTracker& workers;
    Dialogs& dialogs;
    Diagnostics& diagnostics;
    ControlChannel& channel;
    // Ends the program with a status: `workersEnded` says whether the
    // capture and writer threads have ended (else they cannot be joined).
    std::function<void(int status, bool workersEnded)> processEnd;
    RunLater runLater = {};
    SessionTimings timings = {};
};

class SessionController : public QObject {
    Q_OBJECT
  public:
    enum class State {
        Idle,     // start window shown, no session
        Waiting,  // Start Session waits for the last session's threads
        Starting, // Start Session's pause before the header and the threads
        Running,  // a session runs
        Ending,   // End Session's pause before the windows change
        Quitting, // Quit waits for its pause and for a recording's file
    };

    // What the start window's title shows while Quit waits for a recording.
    static constexpr const char* kSavingRecordingText = "Saving recording\u2026";

    explicit SessionController(SessionControllerParts parts, QObject* parent = nullptr);
    ~SessionController() override;

    // Hands the commands to the windows: Start Session and Quit to the start
    // window, the session window's buttons, keys and close box to
    // SessionCommands and End Session.
    void connectCommands();

    void startSession();
    // Return in the reference field.
    void startSessionFromReturn() { startSession(); }
    void endSession();
    void quit();
    // The start window's close box.
    void quitFromCloseBox() { quit(); }

    // SIGTERM, SIGINT or SIGHUP, delivered through the event loop: Quit in
    // whatever state. A running session is ended first, without asking, so
    // that its recording is closed and indexed before the process ends.
    void quitFromSignal();
    // The display connection is gone and the toolkit is about to end the
    // process: no event loop runs any more, so this does what quitFromSignal
    // does, waiting on the calling thread, and then ends the process. The
    // one place the GUI thread blocks on workers: nothing else can run.
    void quitWithoutDisplay();

    // Takes the source list again and shows it in the start window: when the
    // window shows again, and whenever capture devices come or go. It runs
    // only while the start window shows and no session is under way (Idle);
    // asked at any other time, it is held until the controller is Idle again.
    // That keeps it clear of a session's capture thread, which opens the
    // position the operator chose from the last list: from Start Session on
    // the list stays as it was, and a session's capture thread opens its
    // source first thing, long before End Session (a confirmation and a
    // pause) brings the start window back.
    void relistSources();

    State state() const { return m_state; }
    // The number of the current (or last) session; 0 before the first.
    int session() const { return m_session; }

  private:
    struct StartValues {
        QString reference;
        QString destination;
        int sourceIndex = -1;
    };
    struct Wait {
        int id = 0;
        std::vector<WorkerTracker::Kind> kinds;
        std::function<void(bool idle)> then;
    };
    struct WakeUp;

    void beginSession(const StartValues& values);
    void finishStart(const StartValues& values);
    void finishEnd();
    // Ends a session in any of its states without a box, for a quit from
    // outside; nothing of that session can publish afterwards.
    void endSessionForQuit();
    void waitForRecordingThenEnd(std::chrono::milliseconds limit);
    void quitStepDone();
    void endCommandHandling();

    // Calls `then(true)` once no worker of `kinds` runs, or `then(false)` after
    // `limit`. At once when none runs now. A new wait replaces a pending one.
    void waitForWorkers(std::vector<WorkerTracker::Kind> kinds, std::chrono::milliseconds limit,
                        std::function<void(bool idle)> then);
    void workersChanged();
    bool idle(const std::vector<WorkerTracker::Kind>& kinds) const;
    void later(std::chrono::milliseconds delay, std::function<void()> job);
    void setStartWindowEnabled(bool enabled);

    SessionControllerParts m_parts;
    std::shared_ptr<WakeUp> m_wakeUp;
    State m_state = State::Idle;
    int m_session = 0;
    std::optional<Wait> m_wait;
    int m_nextWaitId = 0;
    bool m_quitPauseOver = false;
    bool m_quitWorkersDone = false;
    bool m_quitWorkersEnded = false; // the workers ended within Quit's limit
    // A relist was asked while the controller was not Idle.
    bool m_relistHeld = false;
};
