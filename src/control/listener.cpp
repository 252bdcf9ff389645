#include "control/listener.h"

#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/thread_name.h"
#include "base/worker_tracker.h"
#include "control/control_channel.h"
#include "control/control_flags.h"

namespace {

bool containsText(const std::string& text, const char* fragment)
{
    return text.find(fragment) != std::string::npos;
}

} // namespace

Listener::Listener(ControlChannel& channel, ControlFlags& flags, WorkerTracker& workers,
                   Clock& clock, Diagnostics& diagnostics, std::function<void()> onQuit)
    : m_channel(channel), m_flags(flags), m_workers(workers), m_clock(clock),
      m_diagnostics(diagnostics), m_onQuit(std::move(onQuit))
{
}

void Listener::dropStaleMessages()
{
    m_channel.dropPublishedSoFar(kReceiveTimeout);
}

void Listener::iniv()
{
    const unsigned generation = ++m_generation;
    // Counted before the thread exists, so a caller that looks at the tracker
    // right after iniv() already sees it running.
    WorkerTracker::Scope scope(m_workers, WorkerTracker::Kind::Listener);
    std::thread([this, generation, scope = std::move(scope)]() mutable {
        nameThisThread("pelmor-listen");
        receiveLoop(generation);
    }).detach();
}

void Listener::requestStop()
{
    m_stoppedUpTo.store(m_generation.load());
}

bool Listener::stopRequested(unsigned generation) const
{
    return m_stoppedUpTo.load() >= generation;
}

std::string Listener::lastMessage() const
{
    std::lock_guard guard(m_signalLock);
    return m_signal;
}

void Listener::setSignal(std::string text)
{
    std::lock_guard guard(m_signalLock);
    m_signal = std::move(text);
}

void Listener::receiveLoop(unsigned generation)
{
    while (!stopRequested(generation)) {
        std::optional<std::string> received = m_channel.receive(kReceiveTimeout);
        if (!received) {
            // A closed channel answers at once; waiting on would spin.
            if (m_channel.isClosed())
                break;
            continue;
        }
        const std::string message = std::move(*received);
        setSignal(message);

        if (containsText(message, "takepic"))
            m_flags.takePicture.set(message);
        if (containsText(message, "record"))
            m_flags.record.set(message);
        if (containsText(message, "fullscreen"))
            m_flags.fullScreen.set(message);
        if (containsText(message, "newexam"))
            m_flags.endSession.set(message);
        if (containsText(message, "saveexit"))
            m_flags.quit.set(message);

        // Decided on the message just stored, not on the flags: the capture
        // loop resets flags.endSession as soon as it sees it, and that must not keep
        // this thread running after an end-session message.
        if (containsText(message, "saveexit") && !containsText(message, "no")) {
            if (m_onQuit)
                m_onQuit();
            m_diagnostics.line("signal break");
            break;
        }
        if (containsText(message, "newexam") && !containsText(message, "no"))
            break;
    }
    m_clock.sleepFor(kEndPauseSeconds);
    setSignal(std::string());
}
