#pragma once
// The repair of recordings that a crash or power cut left open: such a file
// has every frame the writer synced but no closing index and no frame count.
// The repair works in place, with no copy: it reads the file's RIFF parts and
// chunk headers from the start (seeking over the frames), cuts the file after
// the last whole frame of its last part (a torn chunk or garbage goes), then
// writes what the AVI muxer writes when a recording is closed: the last
// part's index, the sizes of its lists, the legacy index of a one-part file,
// the extended index entries and the frame counts in the header; then it
// syncs the file. Parts that were already closed keep their own indexes
// (checked, not rewritten), so the time and the space it takes follow the
// damaged last part (at most about 1 GiB), not the length of the recording.
// A crash while the muxer closed a part at 1 GiB can leave any subset of
// that close on the disk (the part's ix00, its idx1, its sizes, its entry
// in the header's indx): what survived is completed as the muxer would
// have written it, so the part stays reachable through the extended index.
//
// Every step can be done again: a repair that is cut short (another crash,
// Quit) and run again on the half-repaired file gives the same complete
// file. A file that cannot be repaired is found out before anything is
// written to it, and is left exactly as it is.
//
// Threads: repairRecording and repairJournalled may run on any one thread
// (the program runs them on a worker at start-up while the start window
// waits); the observer's callbacks run on that thread. No two repairs may
// work on the same file at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/recording_journal.h"

namespace recording_repair {

enum class Outcome {
    Repaired,
    Failed,          // left as it is; named once, then out of the journal
    Missing,         // the file is no longer there; named once, then out of the journal
    Unreadable,      // cannot be opened or looked at; named once, then out of the journal
    NotTheRecording, // another file stands at its path; left as it is, named once
    Unreachable,     // its folder is not there (a stick unplugged): kept for a later start
    Postponed,       // not tried: the journal cannot count the attempt; kept
    Interrupted      // stopped before it was done (Quit): kept, done again at the next start
};

struct Result {
    std::filesystem::path path;
    Outcome outcome = Outcome::Failed;
    std::string reason;     // why it failed; empty otherwise
    long long frames = 0;   // frames in the repaired file
    long long cutBytes = 0; // the torn tail taken off
    bool tryAgain = false;  // failed on an error of the disk: tried again at the next start
    // Unreachable: the operator was told so at an earlier start already.
    bool toldBefore = false;
};

// The most frames one RIFF part may hold. A recording's part ends at about
// 1 GiB, so this is over 38 hours of frames at 30 per second, each under
// 256 bytes; a part of more (a crafted file of empty chunks) is not
// repaired, and the repair's list of a part's frames stays within 32 MiB.
constexpr uint32_t kMostFramesInAPart = 1u << 22;

// What a repair tells while it works, and where tests stop it as a crash
// would.
struct Observer {
    // The share of the file's repair done so far, 0 to 1, now and then.
    std::function<void(double)> progress;
    // Asked before each change to the file (the cut is change 0, then each
    // write in order); false stops the repair there, leaving the file as a
    // crash at that point would.
    std::function<bool(int change)> mayChange;
};

// Repairs one recording in place. The file is opened without following a
// symlink and must be a regular file; where `identity` names the id the
// writer gave the file, the file must carry that id, else it is left byte
// for byte as it is (NotTheRecording). Device and inode change when a stick
// is plugged in again or a share remounted, so they do not decide.
Result repairRecording(const std::filesystem::path& path, const Observer& observer = {},
                       const RecordingJournal::Identity& identity = {});

// Repairs every recording the journal names. Each is marked in the journal
// before its repair starts, so a repair cut short is done again at the next
// start; a file whose repairs were cut short three times is given up as one
// that cannot be repaired, so a file that brings the program down cannot do
// so at every start; where the mark cannot be written, the file is not
// touched (Postponed). Repaired recordings leave the journal, and so do
// those that cannot be repaired, are missing, cannot be read or are no
// longer the recording (each named once, not at every start). One whose
// folder is not there (a stick unplugged), one stopped by the observer, and
// one whose repair failed on an error of the disk stay for the next start.
// A journal that cannot be read repairs nothing and leaves `journalError`
// set. `starting` is called with each path before its repair.
std::vector<Result>
repairJournalled(RecordingJournal& journal, const Observer& observer = {},
                 const std::function<void(const std::filesystem::path&)>& starting = {},
                 std::string* journalError = nullptr);

// The line that tells the operator of a result, in the box and on standard
// error: "Recovered recording: <path>", "Recording could not be repaired:
// <path>", "Recording not found, not repaired: <path>", "Recording could
// not be read, not repaired: <path> (<reason>)", "Recording not repaired:
// <path> is no longer the recording that was interrupted", "Recording not
// repaired yet, its folder is not there: <path>", "Recording not repaired
// yet: <path> (<reason>)". Empty for a repair stopped by Quit.
std::string reportLine(const Result& result);

} // namespace recording_repair
