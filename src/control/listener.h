#pragma once
// The listener: one thread per session that receives the control messages and
// keeps the latest message of each kind in its control flag. The capture loop
// and the recording writer read the flags, never the messages.
//
// Threads: iniv() runs on the GUI thread and starts one detached listener
// thread (receiveLoop). That thread touches only the subscriber (through
// ControlChannel::receive), the flags, lastMessage, the diagnostics and onQuit.
// The Listener object lives for the whole run (tests wait for the thread
// through the WorkerTracker before they destroy it). The thread counts as a
// WorkerTracker::Kind::Listener from iniv() until it has ended.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

class Clock;
class ControlChannel;
struct ControlFlags;
class Diagnostics;
class WorkerTracker;

class Listener {
  public:
    // `onQuit` runs on the listener thread when a quit message reaches it; the
    // Qt side posts the closing of the full-screen view to the GUI thread.
    Listener(ControlChannel& channel, ControlFlags& flags, WorkerTracker& workers, Clock& clock,
             Diagnostics& diagnostics, std::function<void()> onQuit);

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Drops every message published before now, so that a new session's
    // listener starts with none of the last session's commands. GUI thread,
    // only while no listener thread runs; waits at most kReceiveTimeout.
    void dropStaleMessages();

    // Starts one listener thread and returns at once.
    void iniv();

    // Asks every listener thread started so far to leave its loop; each does
    // within one receive time-out. A thread started later is not affected.
    void requestStop();

    // The last message received; empty at start-up and once a listener ends.
    std::string lastMessage() const;

    // How long one receive waits before the stop request is looked at again.
    static constexpr std::chrono::milliseconds kReceiveTimeout{100};
    // The pause between leaving the loop and the end of the thread.
    static constexpr double kEndPauseSeconds = 0.5;

  private:
    // The listener thread's body; `generation` tells whether a stop request
    // covers this thread.
    void receiveLoop(unsigned generation);
    bool stopRequested(unsigned generation) const;
    void setSignal(std::string text);

    ControlChannel& m_channel;
    ControlFlags& m_flags;
    WorkerTracker& m_workers;
    Clock& m_clock;
    Diagnostics& m_diagnostics;
    const std::function<void()> m_onQuit;

    std::atomic<unsigned> m_generation{0};  // number of the newest thread
    std::atomic<unsigned> m_stoppedUpTo{0}; // threads up to this number stop

    mutable std::mutex m_signalLock;
    std::string m_signal; // lastMessage()
};
