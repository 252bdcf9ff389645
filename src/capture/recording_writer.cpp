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
        std::error_code ignored;
        const auto written = std::filesystem::file_size(m_recording.path, ignored);
        const double elapsed = m_context.clock.seconds() - m_startTime;
        double growthReserve = 0.0;
        if (!ignored && elapsed > 0.0)
            growthReserve =
                static_cast<double>(written) / elapsed * m_context.limits.recordingReserveSeconds;
        const double reserve =
            std::max(static_cast<double>(m_context.limits.recordingReserveBytes), growthReserve);
        return static_cast<double>(free) >= reserve;
    }

    void stopForFullDisk()
    {
        m_diskFull = true;
        m_context.warning.set("Recording stopped: disk full");
        m_context.diagnostics.error("Recording stopped: disk full: " + m_recording.path.string());
        m_context.commands.stop();
    }

    void writeAll(std::deque<cv::Mat> frames)
    {
        long long failed = 0;
        for (cv::Mat& frame : frames) {
            if (m_recording.writer && !m_diskFull && !m_recording.writer->write(frame) &&
                failed++ == 0)
                m_context.diagnostics.error("Recording frame not written: " +
                                            m_recording.writer->lastError());
            m_context.buffers.release(frame);
            frame.release();
        }
        if (failed > 1)
            m_context.diagnostics.error("Recording frames not written: " + std::to_string(failed));
    }

    // What has been written reaches the disk before the next drain, so a
    // crash or a power cut costs at most the frames of the last seconds.
    void syncFile()
    {
        if (m_recording.writer && !m_diskFull && !m_recording.writer->sync())
            m_context.diagnostics.error("Recording not synced: " + m_recording.writer->lastError());
    }

    void finish()
    {
        // Closing the token first means nothing is put after the final
        // drain, so no frame is left behind for the next recording.
        RecordingBuffers::Ending ending = m_context.buffers.closeToken(m_generation);
        if (!m_recording.writer)
            m_recording = std::move(ending.recording);
        if (!ending.frames.empty() && m_recording.writer && !m_diskFull && !enoughSpace())
            stopForFullDisk();
        writeAll(std::move(ending.frames));

        Diagnostics& out = m_context.diagnostics;
        out.line("record end1");
        out.line("record end1 " + localTimeText(m_context.clock.wallTime(), kClockStampFormat));
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%.6f", m_context.clock.seconds() - m_startTime);
        out.line(seconds);

        if (m_recording.writer && !m_recording.writer->release() &&
            !m_recording.writer->lastError().empty())
            out.error("Recording not completed: " + m_recording.writer->lastError());
        m_recording = {};

        if (ending.dropped > 0) {
            const std::string count = std::to_string(ending.dropped);
            out.line("dropped frames: " + count);
            m_context.warning.set("Recording incomplete: " + count +
                                  " frames dropped (the encoder fell behind)");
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
    RecordingBuffers::Recording m_recording; // its video writer, alone
};

} // namespace

void runRecordingWriter(const WriterContext& context, RecordingBuffers::Generation generation)
{
    Writer(context, generation).run();
}
