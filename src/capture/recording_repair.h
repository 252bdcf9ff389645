#pragma once
// The repair of recordings that a crash or power cut left open: such a file
// has every frame the writer synced but no frame count and no index. The
// repair copies its packets (no re-encoding) into a complete, indexed AVI
// beside it, syncs that and renames it over the original. A file that cannot
// be repaired is left exactly as it is.
//
// Threads: any one thread; the program runs it at start-up, before the start
// window shows and before any recording can start.

#include <filesystem>
#include <string>
#include <vector>

class RecordingJournal;

namespace recording_repair {

enum class Outcome { Repaired, Failed, Missing };

struct Result {
    std::filesystem::path path;
    Outcome outcome = Outcome::Failed;
    std::string reason;   // why it failed; empty otherwise
    long long frames = 0; // frames in the repaired file
};

// Repairs one recording in place.
Result repairRecording(const std::filesystem::path& path);

// Repairs every recording the journal names that is still there, and takes
// each one (repaired, failed or gone) out of the journal.
std::vector<Result> repairJournalled(RecordingJournal& journal);

// The line that reports a result, for standard error and the box:
// "Recovered recording: <path>" or "Recording could not be repaired: <path>".
// Empty for a recording that is no longer there.
std::string reportLine(const Result& result);

} // namespace recording_repair
