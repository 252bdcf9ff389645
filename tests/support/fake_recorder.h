#pragma once
// The recorder without a writer, for the commands' and the controller's
// tests: it follows the recorder's state machine (Idle, Recording,
// Finishing) and counts what it was asked; finish() plays the writer's end.
// Thread-safe.

#include <atomic>
#include <mutex>

#include "ports/recording_control.h"
#include "ports/session_view.h"

namespace testsupport {

class FakeRecorder final : public RecordingControl {
  public:
    // The view is told of every change, as the recorder tells the window.
    explicit FakeRecorder(SessionView* view = nullptr) : m_view(view) {}

    RecordState state() const override
    {
        std::lock_guard guard(m_lock);
        return m_state;
    }
    bool start() override
    {
        std::lock_guard guard(m_lock);
        if (m_state != RecordState::Idle)
            return false;
        ++started;
        set(RecordState::Recording);
        return true;
    }
    bool requestStop() override
    {
        std::lock_guard guard(m_lock);
        if (m_state != RecordState::Recording)
            return false;
        ++stopsTaken;
        set(RecordState::Finishing);
        return true;
    }
    // The writer has closed the file.
    void finish()
    {
        std::lock_guard guard(m_lock);
        set(RecordState::Idle);
    }

    std::atomic<int> started{0};
    std::atomic<int> stopsTaken{0};

  private:
    void set(RecordState state)
    {
        m_state = state;
        if (m_view)
            m_view->setRecordButton(state);
    }

    SessionView* m_view;
    mutable std::mutex m_lock;
    RecordState m_state = RecordState::Idle;
};

} // namespace testsupport
