#pragma once
// The program's diagnostic lines: plain lines on standard output, flushed
// where a command says so; errors go to standard error at once.
// One writer for the whole run, shared by every thread; tests give it their
// own streams and read back what was written.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

class Diagnostics {
  public:
    Diagnostics(); // standard output and standard error
    Diagnostics(std::ostream& out, std::ostream& err);

    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Writes one line (a line break is added); not flushed.
    void line(std::string_view text);
    // Flushes standard output.
    void flush();
    // Writes one line to standard error and flushes it.
    void error(std::string_view text);

  private:
    std::mutex m_lock;
    std::ostream& m_out;
    std::ostream& m_err;
};
