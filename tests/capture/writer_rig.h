#pragma once
// The recording writer on a thread of the test's own, with the capture side
// played by the test: it opens a recording's token as the recorder does,
// describes the start with the first frame as the capture loop does, and
// puts frames. Stop goes through FakeCommands to a stand-in of the recorder
// that asks the buffers to stop; the writer's end returns it to Idle.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/recording_journal.h"
#include "capture/avi_writer.h"
#include "capture/engine_fakes.h"
#include "capture/recording_buffers.h"
#include "capture/recording_writer.h"
#include "ports/recording_control.h"

namespace enginetest {

// The recorder's state machine over the rig's buffers; start() belongs to
// the rig (beginRecording), which runs the writer itself.
class RigRecorder final : public RecordingControl {
  public:
    RigRecorder(SessionView& view, std::function<RecordingBuffers&()> buffers)
        : m_view(view), m_buffers(std::move(buffers))
    {
    }
    RecordState state() const override
    {
        std::lock_guard guard(m_lock);
        return m_state;
    }
    bool start() override { return false; }
    bool requestStop() override
    {
        std::lock_guard guard(m_lock);
        if (m_state != RecordState::Recording)
            return false;
        m_buffers().requestStop(m_generation);
        set(RecordState::Finishing);
        return true;
    }
    void began(RecordingBuffers::Generation generation)
    {
        std::lock_guard guard(m_lock);
        m_generation = generation;
        set(RecordState::Recording);
    }
    void ended()
    {
        std::lock_guard guard(m_lock);
        set(RecordState::Idle);
    }

  private:
    void set(RecordState state)
    {
        m_state = state;
        m_view.setRecordButton(state);
    }
    SessionView& m_view;
    std::function<RecordingBuffers&()> m_buffers;
    mutable std::mutex m_lock;
    RecordState m_state = RecordState::Idle;
    RecordingBuffers::Generation m_generation = 0;
};

class WriterRig {
  public:
    using Generation = RecordingBuffers::Generation;

    // Files go to `folder` (a temporary one when empty); the journal is
    // kept in `journalFile` (none when empty).
    explicit WriterRig(fs::path where = {}, fs::path journalFile = {})
        : folder(where.empty() ? m_temp.path() : std::move(where)), journal(std::move(journalFile)),
          commands(requests), warning(view),
          recorder(view, [this]() -> RecordingBuffers& { return buffers(); })
    {
        commands.setRecorder(&recorder);
        // Idle passes add virtual time fast; only the auto-stop test wants the limit.
        limits.recordingLimitSeconds = 1e12;
    }
    ~WriterRig()
    {
        if (m_thread.joinable()) {
            if (m_buffers)
                m_buffers->closeOpenToken();
            m_thread.join();
        }
        std::error_code ignored;
        if (journal.enabled())
            fs::remove(journal.file(), ignored);
    }

    RecordingBuffers& buffers()
    {
        std::call_once(m_buffersMade, [this] {
            m_buffers = std::make_unique<RecordingBuffers>(limits.bufferCapBytes);
        });
        return *m_buffers;
    }

    // Record, as the recorder does it: a new token, the button Recording.
    Generation beginRecording()
    {
        const Generation generation = buffers().openToken();
        recorder.began(generation);
        return generation;
    }

    // The capture loop's first frame of the recording: its start described
    // (the session folder, 30 fps), then the frame put.
    RecordingBuffers::PutResult startWith(Generation generation, const VideoFrame& first,
                                          int wakeFrames = 30)
    {
        RecordingBuffers::Start start;
        start.folder = folder;
        start.referenceNumber = referenceNumber;
        start.session = 7;
        start.rate = 30.0;
        start.wakeFrames = wakeFrames;
        start.firstFrame = first;
        EXPECT_TRUE(buffers().describeStart(generation, std::move(start)));
        return buffers().put(generation, first);
    }

    void startWriter(Generation generation)
    {
        m_done = false;
        m_thread = std::thread([this, generation] {
            const WriterContext context{buffers(),        warning, commands, view,      clock,
                                        diag.diagnostics, limits,  journal,  fileTuning};
            runRecordingWriter(context, generation);
            recorder.ended();
            m_done = true;
        });
    }

    bool done() const { return m_done; }
    bool join()
    {
        if (!waitUntil([this] { return done(); }))
            return false;
        m_thread.join();
        return true;
    }

    // The recording's files in the folder, in the order of the series.
    std::vector<fs::path> recordings() const
    {
        std::vector<fs::path> files;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            if (entry.path().extension() == ".avi")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            return a.string().size() != b.string().size() ? a.string().size() < b.string().size()
                                                          : a < b;
        });
        return files;
    }
    // The one recording file; empty when there is not exactly one.
    fs::path recording() const
    {
        const std::vector<fs::path> files = recordings();
        return files.size() == 1 ? files.front() : fs::path();
    }

    std::vector<std::string> lines() const { return diag.lines(); }

  private:
    TempFolder m_temp;

  public:
    fs::path folder;
    std::string referenceNumber = "RN01";
    FakeClock clock;
    CapturedDiagnostics diag;
    SessionRequests requests;
    FakeSessionView view;
    RecordingJournal journal;
    FakeCommands commands;
    WarningLine warning;
    RigRecorder recorder;
    CaptureLimits limits;
    AviWriter::Tuning fileTuning;

  private:
    std::once_flag m_buffersMade;
    std::unique_ptr<RecordingBuffers> m_buffers;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
};

} // namespace enginetest
