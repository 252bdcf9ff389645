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
// Threads: startRepairAtStartUp runs on the GUI thread. The worker touches
// only the journal object and the results, both its own; it reaches the box
// only through postToGui (at most one post per thousandth of progress), and
// `done` runs on the GUI thread once the worker is finished with everything.
// The worker is detached: the process may end while it runs.

#include <filesystem>
#include <functional>
#include <vector>

#include "capture/recording_repair.h"

class QWidget;

// Starts repairing the recordings the journal names; false, with `done`
// never called, when it names none. `parent` owns the progress box.
bool startRepairAtStartUp(const std::filesystem::path& journalFile, QWidget* parent,
                          std::function<void(const std::vector<recording_repair::Result>&)> done);
