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

std::string RecordingJournal::add(const fs::path& recording)
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    std::vector<fs::path> entries = readLocked();
    if (std::find(entries.begin(), entries.end(), recording) != entries.end())
        return {};
    entries.push_back(recording);
    return writeLocked(entries);
}

std::string RecordingJournal::remove(const fs::path& recording)
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    std::vector<fs::path> entries = readLocked();
    const auto end = std::remove(entries.begin(), entries.end(), recording);
    if (end == entries.end())
        return {};
    entries.erase(end, entries.end());
    return writeLocked(entries);
}

std::vector<fs::path> RecordingJournal::entries() const
{
    if (!enabled())
        return {};
    std::lock_guard guard(m_lock);
    return readLocked();
}

std::string RecordingJournal::encode(const std::vector<fs::path>& entries)
{
    std::string text;
    for (const fs::path& entry : entries)
        text += escapeLine(entry.string()) + "\n";
    return text;
}

std::vector<fs::path> RecordingJournal::decode(const std::string& text)
{
    std::vector<fs::path> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back(); // a journal edited on Windows
        if (!line.empty())
            entries.emplace_back(unescapeLine(line));
    }
    return entries;
}

std::vector<fs::path> RecordingJournal::readLocked() const
{
    std::ifstream in(m_file, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return decode(text.str());
}

std::string RecordingJournal::writeLocked(const std::vector<fs::path>& entries)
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
    if (!writeAll(fd, encode(entries)) || ::fsync(fd) != 0) {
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
