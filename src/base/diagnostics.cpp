#include "base/diagnostics.h"

#include <iostream>

Diagnostics::Diagnostics() : Diagnostics(std::cout, std::cerr) {}

Diagnostics::Diagnostics(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

void Diagnostics::line(std::string_view text)
{
    std::lock_guard guard(m_lock);
    m_out << text << '\n';
}

void Diagnostics::flush()
{
    std::lock_guard guard(m_lock);
    m_out.flush();
}

void Diagnostics::error(std::string_view text)
{
    std::lock_guard guard(m_lock);
    m_err << text << '\n';
    m_err.flush();
}
