#pragma once
// The recording journal: a small text file beside the settings file that
// names every recording whose file is open. A recording is added before its
// file is created and removed once the file is complete and on disk, so
// after a crash or power cut the journal names exactly the files that lack
// their closing index. Every change is written to a temporary file, synced
// and renamed over the journal, so the journal itself is never half-written.
//
// Format: one path a line, UTF-8 (the local 8-bit encoding), with "%", CR
// and LF written as "%25", "%0D" and "%0A". A recording whose repair has
// begun carries the number of repairs begun before its path: "%!<n> <path>"
// (no path starts with "%!", since "%" is written "%25"). No entry: no file.
//
// Threads: any thread; one lock serialises the changes of this object.
// Objects on the same file do not lock each other: the program's start-up
// repair uses one on its worker thread while its box keeps the start window
// from starting a session (so no recording can start), the engine its own
// afterwards.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class RecordingJournal {
  public:
    // An empty `file` makes a journal that keeps nothing (tests, or no
    // settings folder).
    explicit RecordingJournal(std::filesystem::path file);

    const std::filesystem::path& file() const { return m_file; }
    bool enabled() const { return !m_file.empty(); }

    // Each returns the reason when the journal could not be written (the
    // recording goes on all the same); empty text on success.
    std::string add(const std::filesystem::path& recording);
    std::string remove(const std::filesystem::path& recording);
    // Counts one more repair begun on a journalled recording, before the
    // repair changes its file: a repair cut short by a crash is known at the
    // next start.
    std::string markAttempt(const std::filesystem::path& recording);

    // The recordings the journal names now. A journal that cannot be read
    // names none.
    std::vector<std::filesystem::path> entries() const;

    struct Entry {
        std::filesystem::path recording;
        int attempts = 0; // repairs begun on it
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entriesWithAttempts() const;

    // The file's text for a list of entries, and back; exposed for tests.
    static std::string encode(const std::vector<std::filesystem::path>& entries);
    static std::vector<std::filesystem::path> decode(const std::string& text);
    static std::string encodeEntries(const std::vector<Entry>& entries);
    static std::vector<Entry> decodeEntries(const std::string& text);

  private:
    std::vector<Entry> readLocked() const;
    std::string writeLocked(const std::vector<Entry>& entries);

    const std::filesystem::path m_file;
    mutable std::mutex m_lock;
};
