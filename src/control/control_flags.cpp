/*
 * Stores each flag as text and works out on or off at every query, so no separate boolean can
 * disagree with it.
 */
#include "control/control_flags.h"

#include <utility>

bool flagTextIsOn(const std::string& text)
{
    return text.find("no") == std::string::npos;
}

// m_noText is declared before m_text, so it is already filled when copied here.
ControlFlag::ControlFlag(std::string noText) : m_noText(std::move(noText)), m_text(m_noText) {}

std::string ControlFlag::get() const
{
    std::lock_guard guard(m_lock);
    return m_text;
}

void ControlFlag::set(std::string text)
{
    std::lock_guard guard(m_lock);
    m_text = std::move(text);
}

void ControlFlag::reset()
{
    set(m_noText);
}

bool ControlFlag::isOn() const
{
    return flagTextIsOn(get());
}

bool ControlFlag::contains(const std::string& fragment) const
{
    return get().find(fragment) != std::string::npos;
}

void ControlFlags::resetAll()
{
    takePicture.reset();
    record.reset();
    fullScreen.reset();
    endSession.reset();
    quit.reset();
}

bool ControlFlags::allOff() const
{
    // Locks each flag in turn, so one set after its test goes unnoticed.
    return !takePicture.isOn() && !record.isOn() && !fullScreen.isOn() && !endSession.isOn() &&
           !quit.isOn();
}
