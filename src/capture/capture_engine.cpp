#include "capture/capture_engine.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "base/diagnostics.h"
#include "base/recording_journal.h"
#include "base/thread_name.h"
#include "base/worker_tracker.h"
#include "capture/capture_loop.h"
#include "capture/recording_buffers.h"
#include "capture/recording_writer.h"
#include "ports/capture_commands.h"

// Everything the capture thread and the writer threads touch. Each thread
// holds a shared_ptr to it, so it outlives the engine object if need be; the
// references point at objects that live for the whole run.
struct CaptureEngine::Shared {
    Shared(ControlChannel& channel, ControlFlags& flags, VideoSources& sources, SessionView& view,
           FullScreenView& fullScreen, WorkerTracker& workers, Clock& clock,
           Diagnostics& diagnostics, CaptureLimits limits, std::filesystem::path journalFile)
        : channel(channel), flags(flags), sources(sources), view(view), fullScreen(fullScreen),
          workers(workers), clock(clock), diagnostics(diagnostics), limits(limits),
          journal(std::move(journalFile)), buffers(limits.bufferCapBytes), warning(view)
    {
    }

    CaptureContext captureContext(CaptureCommands& commands)
    {
        return {channel, flags,   sources, view,        fullScreen, commands,
                buffers, warning, clock,   diagnostics, limits,     journal};
    }

    WriterContext writerContext(CaptureCommands& commands)
    {
        return {buffers, warning, flags, commands, view, clock, diagnostics, limits};
    }

    ControlChannel& channel;
    ControlFlags& flags;
    VideoSources& sources;
    SessionView& view;
    FullScreenView& fullScreen;
    WorkerTracker& workers;
    Clock& clock;
    Diagnostics& diagnostics;
    const CaptureLimits limits;
    RecordingJournal journal;
    // Set once at start-up, before any worker starts.
    std::atomic<CaptureCommands*> commands{nullptr};
    RecordingBuffers buffers;
    WarningLine warning;
};

CaptureEngine::CaptureEngine(ControlChannel& channel, ControlFlags& flags, VideoSources& sources,
                             SessionView& view, FullScreenView& fullScreen, WorkerTracker& workers,
                             Clock& clock, Diagnostics& diagnostics, CaptureLimits limits,
                             std::filesystem::path journalFile)
    : m_shared(std::make_shared<Shared>(channel, flags, sources, view, fullScreen, workers, clock,
                                        diagnostics, limits, std::move(journalFile)))
{
}

CaptureEngine::~CaptureEngine() = default;

void CaptureEngine::setCommands(CaptureCommands& commands)
{
    m_shared->commands = &commands;
}

void CaptureEngine::startCapture(SessionParams params)
{
    CaptureCommands* commands = m_shared->commands;
    if (!commands) {
        m_shared->diagnostics.error("Capture not started: the engine has no controller");
        return;
    }
    // Entered here, on the starting thread, so a wait for the worker right
    // after this call already sees it running.
    WorkerTracker::Scope scope(m_shared->workers, WorkerTracker::Kind::Capture);
    std::thread([shared = m_shared, params = std::move(params), commands,
                 scope = std::move(scope)]() mutable {
        nameThisThread("pelmor-capture");
        {
            const CaptureContext context = shared->captureContext(*commands);
            try {
                runCaptureLoop(context, params);
            } catch (const std::exception& error) {
                shared->diagnostics.error(std::string("Capture thread failed: ") + error.what());
            }
        }
        // Let go of the shared state before the tracker says this worker has
        // ended, so a waiter may tear everything down at once.
        WorkerTracker::Scope last = std::move(scope);
        shared.reset();
    }).detach();
}

long long CaptureEngine::bufferedBytes() const
{
    return m_shared->buffers.bufferedBytes();
}

void CaptureEngine::startWriter()
{
    CaptureCommands* commands = m_shared->commands;
    if (!commands) {
        m_shared->diagnostics.error("Recording writer not started: the engine has no controller");
        return;
    }
    const RecordingBuffers::Generation generation = m_shared->buffers.openToken();
    WorkerTracker::Scope scope(m_shared->workers, WorkerTracker::Kind::Writer);
    std::thread([shared = m_shared, generation, commands, scope = std::move(scope)]() mutable {
        nameThisThread("pelmor-writer");
        {
            const WriterContext context = shared->writerContext(*commands);
            try {
                runRecordingWriter(context, generation);
            } catch (const std::exception& error) {
                shared->diagnostics.error(std::string("Recording writer failed: ") + error.what());
                commands->recordingFinished();
            }
        }
        WorkerTracker::Scope last = std::move(scope);
        shared.reset();
    }).detach();
}
