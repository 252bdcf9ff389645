#pragma once
// The program's diagnostics written into memory, for the tests to read back:
// the stdout lines, the stderr lines and how often stdout was flushed. The
// texts may be read while worker threads still write.

#include <algorithm>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/diagnostics.h"

namespace testsupport {

// A stream buffer that keeps what is written and counts the flushes; it may
// be read while other threads write to it.
class RecordingBuffer final : public std::streambuf {
  public:
    std::string text() const
    {
        std::lock_guard guard(m_lock);
        return m_text;
    }
    int flushes() const
    {
        std::lock_guard guard(m_lock);
        return m_flushes;
    }

  protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            std::lock_guard guard(m_lock);
            m_text.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::lock_guard guard(m_lock);
        m_text.append(data, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override
    {
        std::lock_guard guard(m_lock);
        ++m_flushes;
        return 0;
    }

  private:
    mutable std::mutex m_lock;
    std::string m_text;
    int m_flushes = 0;
};

class CapturedDiagnostics {
  public:
    CapturedDiagnostics()
        : m_outStream(&m_out), m_errStream(&m_err), diagnostics(m_outStream, m_errStream)
    {
    }

    std::vector<std::string> lines() const { return split(m_out.text()); }
    std::vector<std::string> errorLines() const { return split(m_err.text()); }
    int flushes() const { return m_out.flushes(); }
    // How many stdout lines are exactly `line`.
    int count(const std::string& line) const
    {
        const std::vector<std::string> all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }

  private:
    static std::vector<std::string> split(const std::string& text)
    {
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    }

    RecordingBuffer m_out;
    RecordingBuffer m_err;
    std::ostream m_outStream;
    std::ostream m_errStream;

  public:
    Diagnostics diagnostics;
};

} // namespace testsupport
