#pragma once
// The repair of recordings a crash or power cut left open, at start-up,
// without holding up the start window: the repair runs on a worker thread of
// its own while a progress box names the file being repaired; the box is
// application-modal, so the start window, already shown, can be used as soon
// as the repair is done and the box goes. Each recording is marked in the
// journal before its repair begins and every step of the repair can be done
// again, so a repair cut short (another crash, the program ended from
// outside) is done again at the next start.
//
// Threads: start() runs on the GUI thread. The worker thread is a member of
// StartupRepair; it touches only the program's journal object (thread-safe,
// it outlives this object) and the results, its own; it reaches the box only through postToGui (at
// most one post per thousandth of progress), and `done` runs on the GUI thread once the worker is
// finished with everything. The destructor joins the worker; running() tells the program's end
// whether that would wait for a repair still under way (then the process ends without it: the
// repair is done again at the next start).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/recording_repair.h"

class QWidget;
class RecordingJournal;

class StartupRepair {
  public:
    StartupRepair() = default;
    ~StartupRepair();
    StartupRepair(const StartupRepair&) = delete;
    StartupRepair& operator=(const StartupRepair&) = delete;

    // What `done` is told: each recording's result, and why the journal
    // could not be read (empty when it was).
    using Done = std::function<void(const std::vector<recording_repair::Result>& results,
                                    const std::string& journalError)>;

    // Starts repairing the recordings the journal names; false when it names
    // none. `done` is called, on the GUI thread, once the repair has ended,
    // or at once when the journal cannot be read. `parent` owns the
    // progress box.
    bool start(RecordingJournal& journal, QWidget* parent, Done done);
    // Whether the worker still runs.
    bool running() const { return m_running->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> m_running = std::make_shared<std::atomic<bool>>(false);
    std::thread m_worker;
};
