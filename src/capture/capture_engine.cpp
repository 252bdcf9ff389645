#include "capture/capture_engine.h"

#include <exception>
#include <system_error>
#include <utility>

#include "base/diagnostics.h"
#include "base/recording_journal.h"
#include "base/thread_name.h"
#include "base/worker_tracker.h"
#include "capture/capture_loop.h"
#include "capture/recorder.h"
#include "capture/recording_buffers.h"
#include "control/session_requests.h"

CaptureEngine::CaptureEngine(SessionRequests& requests, ControlChannel& channel,
                             VideoSources& sources, SessionView& view, FullScreenView& fullScreen,
                             WorkerTracker& workers, Clock& clock, Diagnostics& diagnostics,
                             CaptureLimits limits, RecordingJournal* journal)
    : m_requests(requests), m_channel(channel), m_sources(sources), m_view(view),
      m_fullScreen(fullScreen), m_workers(workers), m_clock(clock), m_diagnostics(diagnostics),
      m_limits(limits),
      m_noJournal(journal ? nullptr : std::make_unique<RecordingJournal>(std::filesystem::path{})),
      m_journal(journal ? *journal : *m_noJournal), m_warning(std::make_unique<WarningLine>(view)),
      m_recorder(std::make_unique<Recorder>(
          Recorder::Parts{*m_warning, view, workers, clock, diagnostics, limits, m_journal}))
{
}

CaptureEngine::~CaptureEngine()
{
    // The session first: the capture loop feeds the recording. Its end
    // closes the recording's token, so the recorder's writer ends too.
    if (m_capture.joinable()) {
        m_requests.endSession.set();
        m_capture.join();
    }
    m_recorder.reset();
}

void CaptureEngine::setCommands(CaptureCommands& commands)
{
    m_commands = &commands;
    m_recorder->setCommands(commands);
}

RecordingControl& CaptureEngine::recorder()
{
    return *m_recorder;
}

void CaptureEngine::startCapture(SessionParams params)
{
    if (!m_commands) {
        m_diagnostics.report("Capture not started: the engine has no controller");
        return;
    }
    // The controller starts a session once the last one's capture thread
    // has left; what is left of it ends at once.
    if (m_capture.joinable())
        m_capture.join();
    // Counted here, on the starting thread, so a wait for the worker right
    // after this call already sees it running.
    WorkerTracker::Scope scope(m_workers, WorkerTracker::Kind::Capture);
    try {
        m_capture = std::thread([this, params = std::move(params), scope = std::move(scope)] {
            nameThisThread("pelmor-capture");
            const CaptureContext context{m_requests,
                                         m_channel,
                                         m_sources,
                                         m_view,
                                         m_fullScreen,
                                         *m_commands,
                                         m_recorder->buffers(),
                                         *m_warning,
                                         m_clock,
                                         m_diagnostics,
                                         m_limits};
            try {
                runCaptureLoop(context, params);
            } catch (const std::exception& error) {
                m_diagnostics.report(std::string("Capture thread failed: ") + error.what());
                // Its recording would wait for frames that never come.
                m_recorder->buffers().closeOpenToken();
            }
        });
    } catch (const std::system_error& error) {
        m_diagnostics.report(std::string("Capture not started: ") + error.what());
    }
}

long long CaptureEngine::bufferedBytes() const
{
    return m_recorder->buffers().bufferedBytes();
}
