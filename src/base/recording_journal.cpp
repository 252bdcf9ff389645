#include "base/recording_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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

std::string unescapeLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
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
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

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

namespace {

auto findEntry(std::vector<RecordingJournal::Entry>& entries, const fs::path& recording)
{
    return std::find_if(entries.begin(), entries.end(), [&](const RecordingJournal::Entry& entry) {
        return entry.recording == recording;
    });
}

} // namespace

std::string RecordingJournal::add(const fs::path& recording)
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    std::vector<Entry> entries = readLocked();
    if (findEntry(entries, recording) != entries.end())
        return {};
    entries.push_back({recording, 0});
    return writeLocked(entries);
}

std::string RecordingJournal::remove(const fs::path& recording)
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    std::vector<Entry> entries = readLocked();
    const auto end = std::remove_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.recording == recording;
    });
    if (end == entries.end())
        return {};
    entries.erase(end, entries.end());
    return writeLocked(entries);
}

std::string RecordingJournal::markAttempt(const fs::path& recording)
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    std::vector<Entry> entries = readLocked();
    const auto entry = findEntry(entries, recording);
    if (entry == entries.end())
        entries.push_back({recording, 1});
    else
        ++entry->attempts;
    return writeLocked(entries);
}

std::vector<fs::path> RecordingJournal::entries() const
{
    std::vector<fs::path> paths;
    for (const Entry& entry : entriesWithAttempts())
        paths.push_back(entry.recording);
    return paths;
}

std::vector<RecordingJournal::Entry> RecordingJournal::entriesWithAttempts() const
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    return readLocked();
}

std::string RecordingJournal::encode(const std::vector<fs::path>& entries)
{
    std::vector<Entry> plain;
    for (const fs::path& entry : entries)
        plain.push_back({entry, 0});
    return encodeEntries(plain);
}

std::vector<fs::path> RecordingJournal::decode(const std::string& text)
{
    std::vector<fs::path> paths;
    for (const Entry& entry : decodeEntries(text))
        paths.push_back(entry.recording);
    return paths;
}

std::string RecordingJournal::encodeEntries(const std::vector<Entry>& entries)
{
    std::string text;
    for (const Entry& entry : entries) {
        if (entry.attempts > 0)
            text += "%!" + std::to_string(entry.attempts) + " ";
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
        if (!line.empty() && line.back() == '\r')
            line.pop_back(); // a journal edited on Windows
        Entry entry;
        if (line.rfind("%!", 0) == 0) {
            const std::size_t space = line.find(' ');
            const std::string count =
                line.substr(2, space == std::string::npos ? std::string::npos : space - 2);
            const bool digits = !count.empty() && count.size() < 6 &&
                                std::all_of(count.begin(), count.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (digits && space != std::string::npos) {
                entry.attempts = std::stoi(count);
                line.erase(0, space + 1);
            }
        }
        if (!line.empty()) {
            entry.recording = unescapeLine(line);
            entries.push_back(entry);
        }
    }
    return entries;
}

std::vector<RecordingJournal::Entry> RecordingJournal::readLocked() const
{
    std::ifstream in(m_file, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return decodeEntries(text.str());
}

std::string RecordingJournal::writeLocked(const std::vector<Entry>& entries)
{
    const fs::path folder = m_file.parent_path();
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
    const fs::path temporary = m_file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errnoText("cannot create", temporary);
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
