#pragma once
// The program's diagnostic lines: plain lines on standard output, flushed
// where a command says so; errors go to standard error at once.
// One writer for the whole run, shared by every thread; tests give it their
// own streams and read back what was written.
//
// A line that cannot be written (standard output closed, or piped to a
// logger that has ended: write_signals.h keeps SIGPIPE from ending the
// program) is dropped; the lines after it are written once the stream takes
// them again. Nothing here throws or retries.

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
    // Writes one line to standard error and flushes it: what an operator or
    // a log reader should know besides the fixed lines (a problem, what the
    // program did about it, a recording's account).
    void report(std::string_view text);

  private:
    std::mutex m_lock;
    std::ostream& m_out;
    std::ostream& m_err;
};
