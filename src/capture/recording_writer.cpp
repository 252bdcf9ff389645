#include "capture/recording_writer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/local_time.h"
#include "capture/avi_writer.h"
#include "capture/capture_files.h"
#include "capture/recording_summary.h"
#include "control/control_flags.h"
#include "ports/capture_commands.h"
#include "ports/session_view.h"

namespace {

constexpr double kSlotWait = 1.0;   // waiting for the capture loop to open the file
constexpr double kIdleWait = 1.0;   // both buffers empty
constexpr double kDrainPause = 2.0; // after writing out a buffer

class Writer {
  public:
    Writer(const WriterContext& context, RecordingBuffers::Generation generation)
        : m_context(context), m_generation(generation)
    {
    }

    void run()
    {
        m_context.diagnostics.line(std::to_string(m_context.buffers.activeBuffer()));
        m_startTime = m_context.clock.seconds();
        try {
            passes();
        } catch (const std::exception& error) {
            // Whatever went wrong, the file is closed and the button returns
            // to idle, so the operator can record again.
            m_context.diagnostics.error(std::string("Recording writer failed: ") + error.what());
        }
        finish();
    }

  private:
    bool recordOn() const { return m_context.flags.record.isOn(); }
    bool tokenOpen() const { return m_context.buffers.isOpen(m_generation); }

    void passes()
    {
        for (;;) {
            // 1. Auto-stop, requested once.
            if (!m_autoStopRequested &&
                m_context.clock.seconds() - m_startTime > m_context.limits.recordingLimitSeconds) {
                m_autoStopRequested = true;
                noteStop(kTimeLimitText);
                m_context.diagnostics.error(kTimeLimitText);
                m_context.commands.stop();
            }

            // 2. Wait for the video writer.
            if (!m_recording.writer) {
                m_recording = m_context.buffers.takeSlot(m_generation);
                if (!m_recording.writer) {
                    if (stoppedBeforeFirstFrame())
                        return;
                    m_context.buffers.pause(m_generation, m_context.clock, kSlotWait);
                    m_context.diagnostics.line("None");
                    continue;
                }
            }

            // 3. Idle.
            if (m_context.buffers.bothEmpty()) {
                if (!recordOn() || !tokenOpen())
                    return;
                m_context.buffers.pause(m_generation, m_context.clock, kIdleWait);
                m_context.diagnostics.line("3");
                continue;
            }

            // 4. Buffer 1, then 5. buffer 2.
            for (int which : {1, 2}) {
                if (!m_context.buffers.activeHolds(which))
                    continue;
                if (!enoughSpace()) {
                    stopForFullDisk();
                    return;
                }
                writeAll(m_context.buffers.switchFrom(m_generation, which));
                syncFile();
                if (m_failed)
                    return;
                m_context.buffers.pause(m_generation, m_context.clock, kDrainPause);
            }

            // 6. Stop test; the final drain follows in finish().
            if (!recordOn() || !tokenOpen())
                return;
        }
    }

    // The writer holds no video writer yet. A stop that came before the
    // capture loop saw the record flag leaves flags.record off with the button
    // Finishing; the end of the session closes the token. While the button is
    // still Recording and flags.record has never been on, "recordyes" is only on its
    // way.
    bool stoppedBeforeFirstFrame()
    {
        if (!tokenOpen())
            return true;
        const bool on = recordOn();
        m_sawRecordOn = m_sawRecordOn || on;
        return !on &&
               (m_sawRecordOn || m_context.view.recordButtonState() != RecordState::Recording);
    }

    // The free space a recording keeps at its destination: the larger of a
    // fixed reserve and about 30 s of the file's growth so far. Checked before
    // every drain, so every second or two while the recording runs.
    bool enoughSpace() const
    {
        if (m_recording.path.empty())
            return true;
        const long long free = capture_files::freeBytes(m_recording.path.parent_path());
        if (free < 0)
            return true; // unknown: do not stop a recording on a guess
        const double written = static_cast<double>(m_seriesBytes + currentFileBytes());
        const double elapsed = m_context.clock.seconds() - m_startTime;
        double growthReserve = 0.0;
        if (elapsed > 0.0)
            growthReserve = written / elapsed * m_context.limits.recordingReserveSeconds;
        const double reserve =
            std::max(static_cast<double>(m_context.limits.recordingReserveBytes), growthReserve);
        return static_cast<double>(free) >= reserve;
    }

    long long currentFileBytes() const
    {
        return m_recording.writer ? m_recording.writer->bytesWritten() : 0;
    }

    // The warning now, and the reason in the recording's summary.
    void noteStop(const std::string& text)
    {
        m_context.warning.set(text);
        m_context.buffers.noteStopReason(m_generation, text);
    }

    void stopForFullDisk()
    {
        m_diskFull = true;
        noteStop("Recording stopped: disk full");
        m_context.diagnostics.error("Recording stopped: disk full: " + m_recording.path.string());
        m_context.commands.stop();
    }

    // The file's folder has gone (a stick pulled out, a share unmounted, the
    // folder removed), or the file itself: writes may still succeed into a
    // file nobody can reach any more.
    bool destinationGone() const
    {
        if (m_recording.path.empty())
            return false;
        std::error_code error;
        const bool present = std::filesystem::exists(m_recording.path, error);
        return !present && !error;
    }

    // Ends the recording at the first failure of its file or its encoder:
    // no frame after it is written, and Stop is asked for as the operator
    // would.
    void stopForWriteFailure(const std::string& detail, int fileError)
    {
        if (m_failed)
            return;
        m_failed = true;
        const std::string text = writeFailureText(fileError, detail, destinationGone());
        noteStop(text);
        m_context.diagnostics.error(text + ": " + m_recording.path.string() + ": " + detail);
        m_context.commands.stop();
    }

    void stopForWriterFailure()
    {
        stopForWriteFailure(m_recording.writer->lastError(), m_recording.writer->fileError());
    }

    bool writing() const { return m_recording.writer && !m_diskFull && !m_failed; }

    void writeAll(std::deque<VideoFrame> frames)
    {
        long long notWritten = 0;
        long long refused = 0; // frames the video writer would not take
        long long gap = 0;     // dropped frames waiting for their places
        for (VideoFrame& frame : frames) {
            if (frame.empty()) {
                ++gap;
                continue;
            }
            if (writing() && gap > 0 && !m_recording.writer->skip(gap))
                stopForWriterFailure();
            gap = 0;
            if (writing() && fileWouldPassItsLimit())
                continueInNextFile(frame);
            if (writing()) {
                if (m_recording.writer->write(frame))
                    ++m_framesInFile;
                else if (m_recording.writer->failed())
                    stopForWriterFailure();
                else if (refused++ == 0)
                    m_context.diagnostics.error("Recording frame not written: " +
                                                m_recording.writer->lastError());
            }
            if (!writing())
                ++notWritten;
            m_context.buffers.release(frame);
            frame.image.release();
        }
        if (writing() && gap > 0 && !m_recording.writer->skip(gap))
            stopForWriterFailure();
        if (notWritten > 0)
            m_context.diagnostics.error("Recording frames not written: " +
                                        std::to_string(notWritten));
    }

    // Whether one more frame could take the file past the largest size its
    // destination allows, once its index is written.
    bool fileWouldPassItsLimit() const
    {
        // A file without a frame goes on whatever the estimate says: a
        // new one would be no better.
        return m_recording.largestFileBytes > 0 && m_framesInFile > 0 &&
               m_recording.writer->projectedBytes(1) > m_recording.largestFileBytes;
    }

    // The recording goes on in the next file: opened first, so the frames
    // keep flowing, then the full one is completed. Each file is whole on
    // its own.
    void continueInNextFile(const VideoFrame& firstFrame)
    {
        RecordingBuffers::Recording next;
        if (m_recording.continuation)
            next = m_recording.continuation(firstFrame);
        if (!next.writer) {
            const std::string detail =
                "the next file of the recording could not be opened" +
                (next.path.empty() ? std::string() : ": " + next.path.string());
            stopForWriteFailure(detail, 0);
            return;
        }
        const long long fullBytes = m_recording.writer->bytesWritten();
        const bool complete = m_recording.writer->release();
        m_seriesBytes += std::max(0LL, fullBytes);
        if (!complete) {
            stopForWriterFailure();
            m_recording.writer.reset();
            next.writer->release();
            std::error_code ignored;
            std::filesystem::remove(next.path, ignored);
            return;
        }
        m_context.diagnostics.line("record next " + next.path.filename().string());
        next.continuation = std::move(m_recording.continuation);
        m_recording = std::move(next);
        m_framesInFile = 0;
    }

    // What the encoders have finished reaches the disk before the next
    // drain, so a crash or a power cut costs at most the frames of the last
    // seconds. The sync itself runs off this thread.
    void syncFile()
    {
        if (!writing())
            return;
        if (destinationGone()) {
            stopForWriteFailure("the file is gone", 0);
            return;
        }
        if (!m_recording.writer->syncMuxed())
            stopForWriterFailure();
    }

    void finish()
    {
        // Closing the token first means nothing is put after the final
        // drain, so no frame is left behind for the next recording.
        RecordingBuffers::Ending ending = m_context.buffers.closeToken(m_generation);
        if (!m_recording.writer)
            m_recording = std::move(ending.recording);
        if (!ending.frames.empty() && writing() && !enoughSpace())
            stopForFullDisk();
        writeAll(std::move(ending.frames));

        Diagnostics& out = m_context.diagnostics;
        out.line("record end1");
        out.line("record end1 " + localTimeText(m_context.clock.wallTime(), kClockStampFormat));
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%.6f", m_context.clock.seconds() - m_startTime);
        out.line(seconds);

        if (m_recording.writer) {
            const bool complete = m_recording.writer->release();
            if (!complete && !m_recording.writer->lastError().empty()) {
                out.error("Recording not completed: " + m_recording.writer->lastError());
                // A close that fails is a write failure too; the recording
                // has ended already, so only the reason is left to tell.
                if (!m_failed && m_recording.writer->failed()) {
                    m_failed = true;
                    ending.summary.noteStopReason(writeFailureText(m_recording.writer->fileError(),
                                                                   m_recording.writer->lastError(),
                                                                   destinationGone()));
                }
            }
        }
        m_recording = {};

        if (ending.dropped > 0)
            out.line("dropped frames: " + std::to_string(ending.dropped));
        const std::string summary = ending.summary.sentence();
        if (!summary.empty()) {
            m_context.warning.set(summary);
            // Each part has had its own line on standard error when it
            // happened; the sentence that joins them gets one too.
            if (ending.summary.parts() > 1)
                out.error(summary);
        }
        out.flush();
        // The very last act: a new recording may start from here on.
        m_context.commands.recordingFinished();
    }

    const WriterContext& m_context;
    const RecordingBuffers::Generation m_generation;
    double m_startTime = 0.0;
    bool m_autoStopRequested = false;
    bool m_sawRecordOn = false;
    bool m_diskFull = false;
    bool m_failed = false;                   // a write, sync, close or encoder failed
    long long m_seriesBytes = 0;             // the completed files of this recording
    long long m_framesInFile = 0;            // frames the current file has taken
    RecordingBuffers::Recording m_recording; // its video writer, alone
};

} // namespace

void runRecordingWriter(const WriterContext& context, RecordingBuffers::Generation generation)
{
    Writer(context, generation).run();
}
