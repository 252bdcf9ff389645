#pragma once
// The recording journal: a small text file beside the settings file that
// names every recording whose file is open. A recording is added as soon as
// its file is created, before anything of the recording is written, and
// removed once the file is complete and on disk, so after a crash or power
// cut the journal names exactly the files that lack their closing index.
// Every change is written to a temporary file, synced and renamed over the
// journal, so the journal itself is never half-written. A journal that
// cannot be read is an error, never an empty list: a change is refused
// rather than written over entries it could not see.
//
// Format: one path a line, UTF-8 (the local 8-bit encoding), with "%", CR
// and LF written as "%25", "%0D" and "%0A". Facts about an entry come
// before its path as words that begin with "%" and a mark no path can begin
// with (a path's "%" is written "%25"), each followed by one blank:
//   "%!<n>"                  repairs begun on it
//   "%@<id>:<device>:<inode>" the identity the writer gave its file
//   "%?"                     its folder was found missing, and that was told
// No entry: no file.
//
// The journal object also holds the program's instance lock (flock on a
// lock file in the journal's folder) for as long as it lives, so that two
// instances never share one journal.
//
// Threads: any thread; one lock serialises the reads and changes of this
// object. The program keeps exactly one object for the whole run.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class RecordingJournal {
  public:
    // What the writer knows of its file: the random id it put into the
    // file's header, and the file's device and inode when it was created.
    struct Identity {
        std::string recordingId; // empty: entries from before ids were written
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const Identity&) const = default;
    };

    struct Entry {
        std::filesystem::path recording;
        int attempts = 0; // repairs begun on it
        Identity identity;
        bool toldFolderMissing = false;
        bool operator==(const Entry&) const = default;
    };

    // The entries, or why the journal could not be read.
    struct Listing {
        std::vector<Entry> entries;
        std::string error; // empty when read (a journal not there is empty)
    };

    // An empty `file` makes a journal that keeps nothing (tests, or no
    // settings folder).
    explicit RecordingJournal(std::filesystem::path file);
    ~RecordingJournal();
    RecordingJournal(const RecordingJournal&) = delete;
    RecordingJournal& operator=(const RecordingJournal&) = delete;

    const std::filesystem::path& file() const { return m_file; }
    bool enabled() const { return !m_file.empty(); }

    // The instance lock, taken once for the run.
    enum class LockResult { Taken, HeldByAnother, Unavailable };
    // Unavailable (the folder cannot be written, say) lets the program run:
    // only another instance holding the lock refuses it. `why` tells.
    LockResult lockForThisRun(std::string& why);
    std::filesystem::path lockFile() const;

    // Each returns the reason when the journal could not be read or written
    // (the recording goes on all the same); empty text on success.
    std::string add(const std::filesystem::path& recording, const Identity& identity);
    std::string add(const std::filesystem::path& recording) { return add(recording, Identity{}); }
    std::string remove(const std::filesystem::path& recording);
    // Counts one more repair begun on a journalled recording, before the
    // repair changes its file: a repair cut short by a crash is known at the
    // next start.
    std::string markAttempt(const std::filesystem::path& recording);
    // Notes that the operator was told the recording's folder is missing.
    std::string markFolderMissingTold(const std::filesystem::path& recording);

    Listing list() const;
    // The recordings the journal names now; none when it cannot be read.
    std::vector<std::filesystem::path> entries() const;

    // The file's text for a list of entries, and back; exposed for tests.
    static std::string encode(const std::vector<std::filesystem::path>& entries);
    static std::vector<std::filesystem::path> decode(const std::string& text);
    static std::string encodeEntries(const std::vector<Entry>& entries);
    static std::vector<Entry> decodeEntries(const std::string& text);

  private:
    Listing readLocked() const;
    std::string writeLocked(const std::vector<Entry>& entries);
    template <typename Change> std::string changeLocked(Change change);

    const std::filesystem::path m_file;
    mutable std::mutex m_lock;
    int m_lockFd = -1;
};
