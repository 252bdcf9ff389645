#include "base/diagnostics.h"

#include <iostream>

namespace {

// A line that cannot be written (standard output closed, or a pipe whose
// reader has ended) is dropped and the program goes on. The failure leaves
// the stream in a failed state that would swallow every later line; cleared
// before and after each write, the next line is tried again.
void writeOrDrop(std::ostream& stream, std::string_view text)
{
    stream.clear();
    stream << text << '\n';
    stream.clear();
}

void flushOrDrop(std::ostream& stream)
{
    stream.clear();
    stream.flush();
    stream.clear();
}

} // namespace

Diagnostics::Diagnostics() : Diagnostics(std::cout, std::cerr) {}

Diagnostics::Diagnostics(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

void Diagnostics::line(std::string_view text)
{
    std::lock_guard guard(m_lock);
    writeOrDrop(m_out, text);
}

void Diagnostics::flush()
{
    std::lock_guard guard(m_lock);
    flushOrDrop(m_out);
}

void Diagnostics::report(std::string_view text)
{
    std::lock_guard guard(m_lock);
    writeOrDrop(m_err, text);
    flushOrDrop(m_err);
}
