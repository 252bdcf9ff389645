/*
 * Keeps a list of recordings in a text file and rewrites the whole file for each change. The
 * public change methods hand a small function to changeLocked(), which takes m_lock, reads and
 * decodes the file, applies the function and writes the list back if it was changed. No list is
 * held in memory between calls, so the file's content at that moment is what counts. readLocked()
 * and writeLocked() take no lock themselves and need m_lock held. The instance lock is separate:
 * lockForThisRun() keeps its descriptor in m_lockFd until the destructor closes it.
 */
#include "base/recording_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The "%" must be escaped too, or a path that really contains "%0A" would come back with a line
// break. Such a path is written with "%250A", which unescapeLine() turns back into "%0A".
std::string escapeLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%')
            out += "%25";
        else if (c == '\n')
            out += "%0A";
        else if (c == '\r')
            out += "%0D";
        else
            out += c;
    }
    return out;
}

// A "%" that starts none of the three known codes is copied as it is. Decoded text is not scanned
// again, so "%250A" gives "%0A" and not a line break.
std::string unescapeLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both characters of the code must exist: in "a%2" the "%" is too near the end and is
        // kept.
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string code = text.substr(i + 1, 2);
            if (code == "25" || code == "0A" || code == "0D") {
                out += code == "25" ? '%' : code == "0A" ? '\n' : '\r';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Reads errno, so it must run before close() or unlink() can change it.
std::string errnoText(const std::string& what, const fs::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Writes all of `text` to `fd`; false with errno set on failure.
bool writeAll(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write() may take only part of the text, so the next round starts at the first byte not
        // yet taken.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Syncing a file does not cover its directory entry, so a rename or removal needs this to last
// through a power cut. A failure is not reported: the change itself has been made by then.
void syncFolder(const fs::path& folder)
{
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

RecordingJournal::RecordingJournal(fs::path file) : m_file(std::move(file)) {}

RecordingJournal::~RecordingJournal()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd); // releases the flock
}

fs::path RecordingJournal::lockFile() const
{
    return m_file.parent_path() / "pelmor-viewer.lock";
}

RecordingJournal::LockResult RecordingJournal::lockForThisRun(std::string& why)
{
    why.clear();
    // A disabled journal has no folder for a lock file, so nothing is locked. A repeated call
    // keeps the lock already held.
    if (!enabled() || m_lockFd >= 0)
        return LockResult::Taken;
    const fs::path path = lockFile();
    // Not checked, because the open() below fails as well and gives the reason.
    std::error_code ignored;
    if (!path.parent_path().empty())
        fs::create_directories(path.parent_path(), ignored);
    // A flock belongs to the open file, so a started program that inherited the descriptor could
    // hold the lock after this one ends; O_CLOEXEC prevents that. O_NOFOLLOW makes the open fail
    // when the lock file's name is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        why = errnoText("cannot open", path);
        return LockResult::Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since building the text and close() may change errno. Only EWOULDBLOCK
        // shows that the lock is held elsewhere.
        const int error = errno;
        why = errnoText("cannot lock", path);
        ::close(fd);
        return error == EWOULDBLOCK ? LockResult::HeldByAnother : LockResult::Unavailable;
    }
    m_lockFd = fd;
    return LockResult::Taken;
}

namespace {

auto findEntry(std::vector<RecordingJournal::Entry>& entries, const fs::path& recording)
{
    return std::find_if(entries.begin(), entries.end(), [&](const RecordingJournal::Entry& entry) {
        return entry.recording == recording;
    });
}

// Empty text fails, so the number conversions in readFact() get at least one digit.
bool allOf(const std::string& text, const char* allowed)
{
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

constexpr const char* kDigits = "0123456789";
constexpr const char* kHexDigits = "0123456789abcdef";

// One "%x..." word of an entry's line into `entry`; false when the word is
// not one the journal writes (then it belongs to the path).
bool readFact(const std::string& word, RecordingJournal::Entry& entry)
{
    if (word.size() < 2 || word[0] != '%')
        return false;
    const std::string value = word.substr(2);
    switch (word[1]) {
    case '!':
        // Five digits at most keep the value at 99999 or below, so std::stoi() cannot throw.
        if (!allOf(value, kDigits) || value.size() >= 6)
            return false;
        entry.attempts = std::stoi(value);
        return true;
    case '@': {
        // Splits at the first two colons: "ab:5:77" gives id "ab", device "5" and inode "77". A
        // third colon would land in the inode and fail the digit check.
        const std::size_t first = value.find(':');
        const std::size_t second =
            first == std::string::npos ? std::string::npos : value.find(':', first + 1);
        if (second == std::string::npos)
            return false;
        const std::string id = value.substr(0, first);
        const std::string device = value.substr(first + 1, second - first - 1);
        const std::string inode = value.substr(second + 1);
        // Nineteen digits fit in an unsigned 64-bit number, so std::stoull() cannot overflow. The
        // entry is set only after all the parts pass, so a refused word leaves it unchanged.
        if (!allOf(id, kHexDigits) || !allOf(device, kDigits) || !allOf(inode, kDigits) ||
            device.size() > 19 || inode.size() > 19)
            return false;
        entry.identity = {id, std::stoull(device), std::stoull(inode)};
        return true;
    }
    case '?':
        if (!value.empty())
            return false;
        entry.toldFolderMissing = true;
        return true;
    default:
        return false;
    }
}

} // namespace

// The change function edits the entries in place and returns whether it did; false skips the write
// and counts as success. The lock is held from read to write, or two threads could start from the
// same list and lose one change. The function must not call list() or another change method,
// because m_lock is not recursive.
template <typename Change> std::string RecordingJournal::changeLocked(Change change)
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    Listing listing = readLocked();
    if (!listing.error.empty())
        return listing.error; // never written over entries it could not see
    if (!change(listing.entries))
        return {};
    return writeLocked(listing.entries);
}

std::string RecordingJournal::add(const fs::path& recording, const Identity& identity)
{
    return changeLocked([&](std::vector<Entry>& entries) {
        const auto entry = findEntry(entries, recording);
        // The same file added again causes no write and keeps its attempt count. A different
        // identity resets the count and the missing-folder mark, which described the earlier file.
        if (entry != entries.end()) {
            if (entry->identity == identity)
                return false;
            *entry = {recording, 0, identity, false}; // a new file under the old name
            return true;
        }
        entries.push_back({recording, 0, identity, false});
        return true;
    });
}

// Drops every entry with this path, duplicates included. A path that is not listed is no error.
std::string RecordingJournal::remove(const fs::path& recording)
{
    return changeLocked([&](std::vector<Entry>& entries) {
        const auto end = std::remove_if(entries.begin(), entries.end(), [&](const Entry& entry) {
            return entry.recording == recording;
        });
        if (end == entries.end())
            return false;
        entries.erase(end, entries.end());
        return true;
    });
}

std::string RecordingJournal::markAttempt(const fs::path& recording)
{
    return changeLocked([&](std::vector<Entry>& entries) {
        const auto entry = findEntry(entries, recording);
        // An unlisted recording is added with one attempt and an empty identity, so the count is
        // kept even then.
        if (entry == entries.end())
            entries.push_back({recording, 1, {}, false});
        else
            ++entry->attempts;
        return true;
    });
}

std::string RecordingJournal::markFolderMissingTold(const fs::path& recording)
{
    return changeLocked([&](std::vector<Entry>& entries) {
        const auto entry = findEntry(entries, recording);
        // Unlike markAttempt(), this does not add an unlisted recording, and a mark already set
        // causes no rewrite.
        if (entry == entries.end() || entry->toldFolderMissing)
            return false;
        entry->toldFolderMissing = true;
        return true;
    });
}

RecordingJournal::Listing RecordingJournal::list() const
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    return readLocked();
}

std::vector<fs::path> RecordingJournal::entries() const
{
    std::vector<fs::path> paths;
    for (const Entry& entry : list().entries)
        paths.push_back(entry.recording);
    return paths;
}

std::string RecordingJournal::encode(const std::vector<fs::path>& entries)
{
    std::vector<Entry> plain;
    for (const fs::path& entry : entries)
        plain.push_back({entry, 0, {}, false});
    return encodeEntries(plain);
}

std::vector<fs::path> RecordingJournal::decode(const std::string& text)
{
    std::vector<fs::path> paths;
    for (const Entry& entry : decodeEntries(text))
        paths.push_back(entry.recording);
    return paths;
}

// Facts at their default values are left out, so a plain entry is just its path. Two attempts, id
// "ab", device 5, inode 77 and path "/r/a%b.avi" give "%!2 %@ab:5:77 /r/a%25b.avi".
std::string RecordingJournal::encodeEntries(const std::vector<Entry>& entries)
{
    std::string text;
    for (const Entry& entry : entries) {
        if (entry.attempts > 0)
            text += "%!" + std::to_string(entry.attempts) + " ";
        const Identity& id = entry.identity;
        // Device and inode are written only along with an id.
        if (!id.recordingId.empty())
            text += "%@" + id.recordingId + ":" + std::to_string(id.device) + ":" +
                    std::to_string(id.inode) + " ";
        if (entry.toldFolderMissing)
            text += "%? ";
        text += escapeLine(entry.recording.string()) + "\n";
    }
    return text;
}

std::vector<RecordingJournal::Entry> RecordingJournal::decodeEntries(const std::string& text)
{
    std::vector<Entry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A carriage return inside a path is escaped, so a raw one at the end cannot belong to it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back(); // a journal edited on Windows
        Entry entry;
        // Cuts facts off the front until a word is not one; the rest, blanks included, is the
        // path. "%? /r/my file.avi" loses "%? " and then stops at "/r/my". An escaped path such as
        // "%25x y" stops at once, as "2" is no fact mark.
        for (;;) {
            const std::size_t space = line.find(' ');
            if (space == std::string::npos || !readFact(line.substr(0, space), entry))
                break;
            line.erase(0, space + 1);
        }
        // A blank line, or one with facts but no path after them, gives no entry.
        if (!line.empty()) {
            entry.recording = unescapeLine(line);
            entries.push_back(entry);
        }
    }
    return entries;
}

RecordingJournal::Listing RecordingJournal::readLocked() const
{
    Listing listing;
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that does not exist counts as an empty journal; another failure must stop
        // changeLocked() from writing.
        if (errno != ENOENT)
            listing.error = errnoText("cannot read", m_file);
        return listing;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            listing.error = errnoText("cannot read", m_file);
            ::close(fd);
            return listing;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    listing.entries = decodeEntries(text);
    return listing;
}

std::string RecordingJournal::writeLocked(const std::vector<Entry>& entries)
{
    const fs::path folder = m_file.parent_path();
    // An empty list is stored as no file. fs::remove() reports no error for a file that is already
    // gone.
    if (entries.empty()) {
        std::error_code error;
        fs::remove(m_file, error);
        if (error)
            return "cannot remove " + m_file.string() + ": " + error.message();
        syncFolder(folder);
        return {};
    }
    std::error_code ignored;
    if (!folder.empty())
        fs::create_directories(folder, ignored);
    // Placed in the journal's own folder, because rename() replaces a file in one step only within
    // one file system.
    const fs::path temporary = m_file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errnoText("cannot create", temporary);
    // The data must be on disk before the rename, or a power cut could leave the journal's name on
    // incomplete content. Until the rename the old journal stays untouched, so a failure here
    // loses no entries.
    if (!writeAll(fd, encodeEntries(entries)) || ::fsync(fd) != 0) {
        const std::string reason = errnoText("cannot write", temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return reason;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), m_file.c_str()) != 0) {
        const std::string reason = errnoText("cannot rename over", m_file);
        ::unlink(temporary.c_str());
        return reason;
    }
    syncFolder(folder);
    return {};
}
