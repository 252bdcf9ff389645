/*
 * Runs each recording on its own writer thread and moves the state along with it. A successful
 * start opens a token, launches the thread, then publishes the generation and state; the thread
 * runs the writing loop and finishes through writerEnded, which puts the state back to Idle. One
 * mutex guards state, generation and thread handle, and the record button is set under it, so the
 * button is told of changes in the order they happen.
 */
#include "capture/recorder.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/diagnostics.h"
#include "base/thread_name.h"
#include "base/worker_tracker.h"
#include "capture/recording_writer.h"
#include "ports/session_view.h"

Recorder::Recorder(Parts parts) : m_parts(parts), m_buffers(parts.limits.bufferCapBytes) {}

Recorder::~Recorder()
{
    // The handle is moved out and joined with the lock released, because the writer takes the same
    // lock in writerEnded: joining while holding it would deadlock.
    std::unique_lock guard(m_lock);
    m_buffers.closeOpenToken();
    std::thread writer = std::move(m_writer);
    guard.unlock();
    if (writer.joinable())
        writer.join();
}

void Recorder::setCommands(CaptureCommands& commands)
{
    m_commands = &commands;
}

RecordState Recorder::state() const
{
    std::lock_guard guard(m_lock);
    return m_state;
}

bool Recorder::start()
{
    std::lock_guard guard(m_lock);
    if (m_state != RecordState::Idle)
        return false;
    if (!m_commands) {
        m_parts.diagnostics.report("Recording not started: the recorder has no controller");
        return false;
    }
    // Idle comes with the last writer's last act; what is left of it ends
    // at once.
    if (m_writer.joinable())
        m_writer.join();

    const RecordingBuffers::Generation generation = m_buffers.openToken();
    // Counted here, on the starting thread, so a wait right after this call
    // already sees the writer running.
    WorkerTracker::Scope scope(m_parts.workers, WorkerTracker::Kind::Writer);
    try {
        // The new thread may finish before the generation and state below are set; its writerEnded
        // then waits for the lock held here, so a late Recording cannot overwrite its Idle.
        m_writer = std::thread([this, generation, scope = std::move(scope)]() mutable {
            nameThisThread("pelmor-writer");
            const WriterContext context{m_buffers,      m_parts.warning, *m_commands,
                                        m_parts.view,   m_parts.clock,   m_parts.diagnostics,
                                        m_parts.limits, m_parts.journal, {}};
            runRecordingWriter(context, generation);
            writerEnded(generation);
            // The tracker hears of the end last: a waiter may then let
            // the recorder go.
            WorkerTracker::Scope last = std::move(scope);
        });
    } catch (const std::system_error& error) {
        // The token was opened before the thread was tried, so it is closed again here; left open,
        // it would accept frames that no writer drains.
        m_buffers.closeToken(generation);
        m_parts.diagnostics.report(std::string("Recording not started: ") + error.what());
        m_parts.warning.set("Recording not saved: the recording could not be started");
        return false;
    }
    m_generation = generation;
    m_state = RecordState::Recording;
    m_parts.view.setRecordButton(RecordState::Recording);
    return true;
}

bool Recorder::requestStop()
{
    std::lock_guard guard(m_lock);
    if (m_state != RecordState::Recording)
        return false;
    m_buffers.requestStop(m_generation);
    m_state = RecordState::Finishing;
    m_parts.view.setRecordButton(RecordState::Finishing);
    return true;
}

void Recorder::writerEnded(RecordingBuffers::Generation generation)
{
    std::lock_guard guard(m_lock);
    if (generation != m_generation)
        return;
    m_state = RecordState::Idle;
    m_parts.view.setRecordButton(RecordState::Idle);
}
