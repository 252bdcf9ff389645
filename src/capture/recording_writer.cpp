#include "capture/recording_writer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/local_time.h"
#include "base/log_lines.h"
#include "capture/avi_writer.h"
#include "capture/capture_files.h"
#include "capture/frame_pixels.h"
#include "capture/recording_summary.h"
#include "ports/capture_commands.h"
#include "ports/session_view.h"

namespace fs = std::filesystem;

namespace {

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
            stopForException(error.what());
        } catch (...) {
            stopForException("unknown error");
        }
        try {
            finish();
        } catch (const std::exception& error) {
            stopForException(error.what());
            abandonFile();
        } catch (...) {
            stopForException("unknown error");
            abandonFile();
        }
        // Whatever happened, no capture waits for a first file any more.
        m_context.buffers.firstFileSettled(m_generation);
    }

  private:
    // Stop asked, or the session's end closed the token.
    bool ending() const
    {
        return !m_context.buffers.isOpen(m_generation) ||
               m_context.buffers.stopRequested(m_generation);
    }

    void passes()
    {
        for (;;) {
            // 1. Auto-stop, requested once.
            if (!m_autoStopRequested &&
                m_context.clock.seconds() - m_startTime > m_context.limits.recordingLimitSeconds) {
                m_autoStopRequested = true;
                noteStop(kTimeLimitText);
                m_context.diagnostics.report(kTimeLimitText);
                m_context.commands.stop();
            }

            // 2. Idle.
            if (m_context.buffers.bothEmpty()) {
                if (ending())
                    return;
                m_context.buffers.pause(m_generation, m_context.clock, kIdleWait);
                m_context.diagnostics.line(log_lines::kWriterIdle);
                continue;
            }

            // 3. The first file, once the first frame is there.
            if (!m_file.writer && !m_gaveUp) {
                if (!openFirstFile()) {
                    m_gaveUp = true;
                    return;
                }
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
            if (ending())
                return;
        }
    }

    // Opens the recording's first file at the first frame's size, or stops
    // the recording with the reason. Until it has returned, the capture side
    // holds back the rows of pictures, so the recording's row comes first.
    bool openFirstFile()
    {
        std::optional<RecordingBuffers::Start> start = m_context.buffers.takeStart(m_generation);
        if (!start) {
            // Frames without a start cannot come from the capture loop;
            // nothing can be made of them.
            stopWithReason("Recording not saved: the video file could not be opened",
                           "no start was described");
            return false;
        }
        m_start = std::move(*start);
        const long long free = capture_files::freeBytes(m_start.folder);
        if (free >= 0 && free < m_context.limits.recordingReserveBytes) {
            m_diskFull = true;
            stopWithReason("Recording not saved: disk full", m_start.folder.string());
            return false;
        }
        m_largestFileBytes =
            m_context.limits.largestFileBytes > 0 ? m_context.limits.largestFileBytes
            : m_start.largestFileBytes > 0        ? m_start.largestFileBytes
                                                  : capture_files::largestFileBytes(
                                                        capture_files::probeFileSizeFacts(m_start.folder));

        const std::string stamp = localTimeText(m_context.clock.wallTime(), kNameStampFormat);
        const fs::path path = capture_files::uniquePath(
            m_start.folder, capture_files::recordingName(m_start.referenceNumber, stamp));
        m_file = openFile(path, m_start.firstFrame);
        if (!m_file.writer) {
            stopWithReason("Recording not saved: the video file could not be opened",
                           path.string());
            return false;
        }
        m_firstPath = path;
        m_context.diagnostics.line(std::to_string(m_start.firstFrame.width()));
        m_context.diagnostics.line(std::to_string(m_start.firstFrame.height()));
        listRecording(path, m_start.firstFrame);
        m_context.buffers.firstFileSettled(m_generation);
        m_start.firstFrame = {};
        return true;
    }

    struct OpenFile {
        std::unique_ptr<AviWriter> writer;
        fs::path path;
    };

    // One file of the recording at the size of `frame` (the encoder drops
    // frames of any other size); an empty writer when it cannot be opened.
    // A journal that cannot name it leaves the file without crash
    // protection: the recording goes on, and the operator is told.
    OpenFile openFile(const fs::path& path, const VideoFrame& frame)
    {
        AviWriter::Tuning tuning = m_context.fileTuning;
        tuning.heldBytes = &m_context.buffers.encoderHeldBytes();
        auto writer = std::make_unique<AviWriter>(&m_context.journal, tuning);
        const bool opened = writer->open(path, m_start.rate, frame.size());
        const std::string& error = writer->lastError();
        if (!error.empty())
            m_context.diagnostics.report("Video writer: " + error);
        if (!opened)
            return {nullptr, path};
        const std::string journalError = writer->journalError();
        if (!journalError.empty())
            m_context.warning.set("Recording without crash protection: " + journalError);
        return {std::move(writer), path};
    }

    void listRecording(const fs::path& path, const VideoFrame& frame)
    {
        const std::string name = path.filename().string();
        const std::string& reference = m_start.referenceNumber;
        const std::string line2 =
            name.rfind(reference, 0) == 0 ? name.substr(reference.size()) : name;
        const cv::Mat thumbnail =
            capture_files::composeThumbnail(frame_pixels::bgrImage(frame), reference, line2);
        const fs::path shown =
            m_start.shownFolder.empty() ? path : m_start.shownFolder / path.filename();
        m_context.view.addCapture(thumbnail, shown.string(), CaptureKind::Recording,
                                  m_start.session);
    }

    // Ends the recording from inside, as Stop does: the reason now in the
    // warning line and in the summary, one line on standard error, and Stop
    // asked so the peer hears "recordno" and the status line says so.
    void stopWithReason(const std::string& text, const std::string& detail)
    {
        noteStop(text);
        m_context.diagnostics.report(detail.empty() ? text : text + " (" + detail + ")");
        // No picture waits for a first file that will not come.
        m_context.buffers.firstFileSettled(m_generation);
        m_context.commands.stop();
    }

    // Anything that went wrong on this thread outside the file's own
    // errors (no memory for a frame, a conversion): the recording ends as
    // Stop ends it, and the frames already written stay a whole file.
    void stopForException(const std::string& what)
    {
        if (m_failed)
            return;
        m_failed = true;
        stopWithReason("Recording stopped: internal error (" + what + ")", "");
    }

    // The last resort when even the end failed: the file is closed as far
    // as it goes; what is not indexed stays in the journal for the repair.
    void abandonFile()
    {
        try {
            if (m_file.writer)
                m_file.writer->release();
        } catch (...) {
        }
        m_file = {};
    }

    // The free space a recording keeps at its destination: the larger of a
    // fixed reserve and about 30 s of the file's growth so far. Checked before
    // every drain, so every second or two while the recording runs.
    bool enoughSpace() const
    {
        if (m_file.path.empty())
            return true;
        const long long free = capture_files::freeBytes(m_file.path.parent_path());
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

    long long currentFileBytes() const { return m_file.writer ? m_file.writer->bytesWritten() : 0; }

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
        m_context.diagnostics.report("Recording stopped: disk full: " + m_file.path.string());
        m_context.commands.stop();
    }

    // The file's folder has gone (a stick pulled out, a share unmounted, the
    // folder removed), or the file itself: writes may still succeed into a
    // file nobody can reach any more.
    bool destinationGone() const
    {
        if (m_file.path.empty())
            return false;
        std::error_code error;
        const bool present = std::filesystem::exists(m_file.path, error);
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
        m_context.diagnostics.report(text + ": " + m_file.path.string() + ": " + detail);
        m_context.commands.stop();
    }

    void stopForWriterFailure()
    {
        stopForWriteFailure(m_file.writer->lastError(), m_file.writer->fileError());
    }

    bool writing() const { return m_file.writer && !m_diskFull && !m_failed; }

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
            if (writing() && gap > 0 && !m_file.writer->skip(gap))
                stopForWriterFailure();
            gap = 0;
            if (writing() && fileWouldPassItsLimit())
                continueInNextFile(frame);
            if (writing()) {
                if (m_file.writer->write(frame))
                    ++m_framesInFile;
                else if (m_file.writer->failed())
                    stopForWriterFailure();
                else if (refused++ == 0)
                    m_context.diagnostics.report("Recording frame not written: " +
                                                 m_file.writer->lastError());
            }
            if (!writing())
                ++notWritten;
            m_context.buffers.release(frame);
            frame.image.release();
        }
        if (writing() && gap > 0 && !m_file.writer->skip(gap))
            stopForWriterFailure();
        if (notWritten > 0)
            m_context.diagnostics.report("Recording frames not written: " +
                                         std::to_string(notWritten));
    }

    // Whether one more frame could take the file past the largest size its
    // destination allows, once its index is written.
    bool fileWouldPassItsLimit() const
    {
        // A file without a frame goes on whatever the estimate says: a
        // new one would be no better.
        return m_largestFileBytes > 0 && m_framesInFile > 0 &&
               m_file.writer->projectedBytes(1) > m_largestFileBytes;
    }

    // The recording goes on in the next file: opened first, so the frames
    // keep flowing, then the full one is completed. Each file is whole on
    // its own.
    void continueInNextFile(const VideoFrame& firstFrame)
    {
        ++m_part;
        const fs::path nextPath = capture_files::uniquePath(
            m_firstPath.parent_path(),
            capture_files::continuationName(m_firstPath.filename().string(), m_part));
        OpenFile next = openFile(nextPath, firstFrame);
        if (!next.writer) {
            stopForWriteFailure(
                "the next file of the recording could not be opened: " + nextPath.string(), 0);
            return;
        }
        listRecording(nextPath, firstFrame);
        const long long fullBytes = m_file.writer->bytesWritten();
        const bool complete = m_file.writer->release();
        m_seriesBytes += std::max(0LL, fullBytes);
        if (!complete) {
            stopForWriterFailure();
            m_file = {};
            next.writer->release();
            std::error_code ignored;
            fs::remove(next.path, ignored);
            return;
        }
        m_context.diagnostics.line(std::string(log_lines::kRecordingNextFilePrefix) +
                                   next.path.filename().string());
        m_file = std::move(next);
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
        if (!m_file.writer->syncMuxed())
            stopForWriterFailure();
    }

    void finish()
    {
        // Closing the token first means nothing is put after the final
        // drain, so no frame is left behind for the next recording.
        RecordingBuffers::Ending ending = m_context.buffers.closeToken(m_generation);
        // Frames left only when no file could take them (it never opened,
        // or this thread failed before): their loss is told already.
        if (!m_file.writer) {
            for (const VideoFrame& frame : ending.frames)
                m_context.buffers.release(frame);
            ending.frames.clear();
        }
        if (!ending.frames.empty() && writing() && !enoughSpace())
            stopForFullDisk();
        writeAll(std::move(ending.frames));

        Diagnostics& out = m_context.diagnostics;
        out.line(log_lines::kRecordingEnd);
        out.line(std::string(log_lines::kRecordingEndTimePrefix) +
                 localTimeText(m_context.clock.wallTime(), kClockStampFormat));
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%.6f", m_context.clock.seconds() - m_startTime);
        out.line(seconds);

        if (m_file.writer) {
            const bool complete = m_file.writer->release();
            if (!complete) {
                const std::string reason = m_file.writer->lastError().empty()
                                               ? std::string("the file could not be closed")
                                               : m_file.writer->lastError();
                out.report("Recording not completed: " + reason);
                // The recording has ended already; what is left is to say
                // that its file lacks its end (the journal keeps it for the
                // repair). A write failure told before stays the reason.
                if (!m_failed) {
                    m_failed = true;
                    ending.summary.noteStopReason("Recording not completed: " + reason);
                }
            }
        }
        m_file = {};

        if (ending.dropped > 0)
            out.line(std::string(log_lines::kDroppedFramesPrefix) + std::to_string(ending.dropped));
        const std::string summary = ending.summary.sentence();
        if (!summary.empty()) {
            m_context.warning.set(summary);
            // Each part has had its own line on standard error when it
            // happened; the sentence that joins them gets one too.
            if (ending.summary.parts() > 1)
                out.report(summary);
        }
        out.flush();
    }

    const WriterContext& m_context;
    const RecordingBuffers::Generation m_generation;
    double m_startTime = 0.0;
    bool m_autoStopRequested = false;
    bool m_diskFull = false;
    bool m_failed = false;           // a write, sync, close, encoder or this thread failed
    bool m_gaveUp = false;           // the first file could not be opened
    RecordingBuffers::Start m_start; // the recording's folder, rate and names
    long long m_largestFileBytes = 0;
    fs::path m_firstPath;
    int m_part = 1;               // the number of the current file in the series
    long long m_seriesBytes = 0;  // the completed files of this recording
    long long m_framesInFile = 0; // frames the current file has taken
    OpenFile m_file;              // the current file and its video writer
};

} // namespace

void runRecordingWriter(const WriterContext& context, RecordingBuffers::Generation generation)
{
    Writer(context, generation).run();
}
