#pragma once
// The foot pedal: its type as the program holds it, the holder every thread
// reads it from, and the keys each type types.
//
// Threads: FootPedalSetting may be read and set from any thread (one lock).
// The rest are values and constants.

#include <mutex>
#include <string>

// The foot pedal type as the controller holds it: "0" or "1", or the text of
// a stored setting that was neither, which matches no key set.
struct FootPedalType {
    std::string text = "0";

    // 0 or 1 for the two key sets, -1 for any other text.
    int keySet() const { return text == "0" ? 0 : text == "1" ? 1 : -1; }
    bool operator==(const FootPedalType&) const = default;
};

// The pedal type of the run: set by the start window, read by the session
// window's shortcut keys and the capture loop's key poll. Built before both,
// so neither has to reach the other for it.
class FootPedalSetting {
  public:
    FootPedalType get() const
    {
        std::lock_guard guard(m_lock);
        return m_type;
    }
    void set(FootPedalType type)
    {
        std::lock_guard guard(m_lock);
        m_type = std::move(type);
    }

  private:
    mutable std::mutex m_lock;
    FootPedalType m_type;
};

// What a pedal key asks for.
enum class PedalCommand { None, TakePicture, Record, Stop };

// The keys of both pedal types: type 0 types the lower-case letter, type 1
// Ctrl with the function key F<functionKey>.
struct PedalKey {
    PedalCommand command;
    char letter;
    int functionKey;
};
inline constexpr PedalKey kPedalKeys[] = {
    {PedalCommand::TakePicture, 'a', 12},
    {PedalCommand::Record, 'b', 9},
    {PedalCommand::Stop, 'c', 10},
};

// The key code of Fn as the full-screen view's key poll gives it: the
// Windows virtual-key code (0x70 + n - 1) shifted into bits 16 to 23.
constexpr int functionKeyCode(int n)
{
    return (0x70 + n - 1) << 16;
}
