#pragma once
// Counts the session's worker threads (capture thread, recording writer)
// that are still running. Their owners join them; Start Session and Quit
// use this to wait for them without blocking the GUI thread, and with a
// bound (a writer stuck in a sync on a pulled-out stick never ends), and
// tests use it to wait for a worker to finish.
//
// Threads: enter/leave on the worker's own thread; the change callback runs
// on that worker thread (the Qt side posts from it to the GUI thread).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>

class WorkerTracker {
  public:
    enum class Kind { Capture = 0, Writer = 1 };

    // Marks one worker of a kind as running for its lifetime.
    class Scope {
      public:
        Scope(WorkerTracker& tracker, Kind kind) : m_tracker(&tracker), m_kind(kind)
        {
            tracker.enter(kind);
        }
        ~Scope()
        {
            if (m_tracker)
                m_tracker->leave(m_kind);
        }
        Scope(Scope&& other) noexcept : m_tracker(other.m_tracker), m_kind(other.m_kind)
        {
            other.m_tracker = nullptr;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Scope& operator=(Scope&&) = delete;

      private:
        WorkerTracker* m_tracker;
        Kind m_kind;
    };

    void enter(Kind kind)
    {
        std::lock_guard guard(m_lock);
        ++m_running[index(kind)];
    }

    void leave(Kind kind)
    {
        std::function<void()> onChange;
        {
            std::lock_guard guard(m_lock);
            --m_running[index(kind)];
            onChange = m_onChange;
            // Notified under the lock: a waiter that sees the count reach 0
            // may destroy the tracker (tests do) as soon as it returns, so
            // nothing of the tracker may be touched after the lock is left.
            m_changed.notify_all();
        }
        if (onChange)
            onChange();
    }

    int running(Kind kind) const
    {
        std::lock_guard guard(m_lock);
        return m_running[index(kind)];
    }

    bool idle(std::initializer_list<Kind> kinds) const
    {
        std::lock_guard guard(m_lock);
        return idleLocked(kinds);
    }

    // Blocks until no worker of the given kinds runs, or the time-out passes.
    // Never call it on the GUI thread.
    bool waitIdle(std::initializer_list<Kind> kinds, std::chrono::milliseconds timeout) const
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return idleLocked(kinds); });
    }

    // Called after every leave(), on the leaving worker's thread.
    void setOnChange(std::function<void()> onChange)
    {
        std::lock_guard guard(m_lock);
        m_onChange = std::move(onChange);
    }

  private:
    static int index(Kind kind) { return static_cast<int>(kind); }
    bool idleLocked(std::initializer_list<Kind> kinds) const
    {
        for (Kind kind : kinds)
            if (m_running[index(kind)] != 0)
                return false;
        return true;
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    int m_running[2] = {0, 0};
    std::function<void()> m_onChange;
};
