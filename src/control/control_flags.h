#pragma once
// The five control flags. Each holds the full text of the latest control
// message of its kind, or its "no" text; it is on when its text lacks "no".
// Written by the listener (from messages) and by the capture loop (resets),
// read by the capture loop, the recording writer and Record. Each flag is
// one whole value behind its own lock; no lock spans two flags.

#include <mutex>
#include <string>

class ControlFlag {
  public:
    explicit ControlFlag(std::string noText);

    std::string get() const;
    void set(std::string text);
    // Back to the "no" text.
    void reset();
    // On when the text does not contain "no".
    bool isOn() const;
    bool contains(const std::string& fragment) const;
    const std::string& noText() const { return m_noText; }

  private:
    const std::string m_noText;
    mutable std::mutex m_lock;
    std::string m_text;
};

struct ControlFlags {
    ControlFlag takePicture{"takepicno"};
    ControlFlag record{"recordno"};
    ControlFlag fullScreen{"fullscreenno"};
    ControlFlag endSession{"newexamno"};
    ControlFlag quit{"saveexitno"};

    // The capture loop's reset at the end of a session, in this order.
    void resetAll();
    // True when all five hold their "no" texts.
    bool allOff() const;
};

// A flag text is on when it does not contain "no".
bool flagTextIsOn(const std::string& text);
