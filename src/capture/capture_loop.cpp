#include "capture/capture_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/local_time.h"
#include "capture/avi_writer.h"
#include "capture/capture_files.h"
#include "capture/fps_counter.h"
#include "capture/frame_drawing.h"
#include "capture/frame_pixels.h"
#include "capture/frame_rate_window.h"
#include "control/control_channel.h"
#include "control/control_flags.h"
#include "ports/capture_commands.h"
#include "ports/foot_pedal.h"
#include "ports/full_screen_view.h"
#include "ports/session_view.h"
#include "ports/video_sources.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKeyWaitMs = 2;
constexpr int kInfoPass = 50;
// Without a source there is no read to wait on; this paces the passes.
constexpr double kNoSourcePause = 0.1;
// The "No video signal" frame is shown at most this often.
constexpr double kNoSignalShowInterval = 0.25;
// A late frame is not a lost signal: a source counts as silent (the "No video
// signal" frame, a refused picture) only after this long without a frame. A
// picture asked for in a shorter gap waits for the next frame.
constexpr double kSignalLostSeconds = 1.0;
constexpr double kFallbackNominalRate = 25.0;
// The writer takes the frames over once this much of them waits, instead of
// pausing its full 2 s: what a recording holds in memory, and the bursts the
// encoders get, stay a few frames (at 1080p each one is 3 MB).
constexpr double kWriterWakeSeconds = 0.25;

std::string fixed2(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

class CaptureLoop {
  public:
    CaptureLoop(const CaptureContext& context, const SessionParams& params)
        : m_context(context), m_params(params), m_fps(context.clock)
    {
    }

    void run()
    {
        setUp();
        for (;;) {
            // 1. Quit check: nothing else happens, the process is ending.
            if (m_context.flags.quit.isOn()) {
                m_context.channel.closeSockets();
                return;
            }
            try {
                // 2. Read.
                const std::optional<VideoFrame> frame = read();
                // 3. Picture step (a picture in a short gap waits for a frame).
                if (m_context.flags.takePicture.isOn())
                    pictureStepOnce(frame);
                // 4. Recording step.
                recordingStep(frame);
                // 5. Display step.
                displayStep(frame);
            } catch (const std::exception& error) {
                // A failed frame operation costs this pass, not the session:
                // End Session must keep working.
                m_context.diagnostics.error(std::string("Capture pass failed: ") + error.what());
            }
            // 6. End-session check.
            if (m_context.flags.endSession.isOn()) {
                endSession();
                return;
            }
            // 7. Count step.
            countStep();
            // 8. Key poll.
            keyPoll();
        }
    }

  private:
    enum class StartResult { Started, NoToken, Failed };

    void setUp()
    {
        Diagnostics& out = m_context.diagnostics;
        m_reader = m_context.sources.open(m_params.sourceIndex);
        if (m_reader && !m_reader->start())
            m_reader.reset();
        if (!m_reader)
            out.error("No video signal: source " + std::to_string(m_params.sourceIndex) +
                      " cannot be opened");

        out.line(m_params.destination);
        out.line(m_params.referenceNumber);

        m_context.warning.set("");
        const std::string stamp = localTimeText(m_context.clock.wallTime(), kNameStampFormat);
        m_dirstr =
            capture_files::sessionFolder(m_params.destination, m_params.referenceNumber, stamp);
        std::error_code error;
        if (!fs::exists(m_dirstr, error))
            fs::create_directories(m_dirstr, error);
        if (error) {
            out.error("Session folder not made: " + m_dirstr.string() + ": " + error.message());
            m_context.warning.set("Session folder not made: " + error.message());
        }

        m_width = m_reader ? m_reader->width() : 0.0;
        m_height = m_reader ? m_reader->height() : 0.0;
        m_nominalRate = m_reader ? m_reader->nominalRate() : 0.0;
        out.line(reportedSizeText(m_width));
        out.line(reportedSizeText(m_height));

        m_context.buffers.clearSlot();

        m_newwriter = true;
        m_startTime = m_context.clock.seconds();
        m_lastFrameAt = m_startTime;
        m_counter = 0;
        m_fps.start();
        m_measuredRate = 0.0;
    }

    std::optional<VideoFrame> read()
    {
        if (!m_reader) {
            m_context.clock.sleepFor(kNoSourcePause);
            return std::nullopt;
        }
        std::optional<VideoFrame> frame = m_reader->read(readTimeoutMs(m_nominalRate));
        // Only a frame as the program defines it goes on (8-bit BGR, or I420
        // of an even size).
        if (frame && !frame->usable())
            frame.reset();
        if (frame) {
            // The measured rate counts frames by their arrival, not passes,
            // over the last seconds and never across a gap.
            m_lastFrameAt = m_context.clock.seconds();
            m_rateWindow.frameAt(m_lastFrameAt);
            // A source opened after the session began says its rate now.
            if (m_nominalRate <= 0.0)
                m_nominalRate = m_reader->nominalRate();
            clearSourceFault();
        } else if (signalLost()) {
            reportSourceFault();
        }
        return frame;
    }

    bool signalLost() const
    {
        return m_context.clock.seconds() - m_lastFrameAt >= kSignalLostSeconds;
    }

    // Why a silent source gives nothing, told once while it lasts.
    void reportSourceFault()
    {
        const std::string fault = m_reader ? m_reader->fault() : std::string();
        if (fault.empty() || fault == m_faultShown)
            return;
        m_faultShown = fault;
        m_context.warning.set(fault);
        m_context.diagnostics.error(fault + ": source " + std::to_string(m_params.sourceIndex));
    }

    void clearSourceFault()
    {
        if (m_faultShown.empty())
            return;
        if (m_context.warning.text() == m_faultShown)
            m_context.warning.set("");
        m_faultShown.clear();
    }

    void refusePicture(const std::string& reason, const fs::path& path)
    {
        m_context.warning.set("Picture not saved: " + reason);
        m_context.diagnostics.error("Picture not saved: " + reason +
                                    (path.empty() ? std::string() : " (" + path.string() + ")"));
    }

    // One picture per command, whatever happens: were flags.takePicture left on after
    // a failure past the write, every following pass would save another.
    // Only a picture that waits for the next frame leaves it on.
    void pictureStepOnce(const std::optional<VideoFrame>& frame)
    {
        bool done = true;
        try {
            done = pictureStep(frame);
        } catch (...) {
            m_context.flags.takePicture.set("takepicno");
            throw;
        }
        if (done)
            m_context.flags.takePicture.set("takepicno");
    }

    // False while the picture waits for the next frame.
    bool pictureStep(const std::optional<VideoFrame>& frame)
    {
        if (!frame) {
            if (!signalLost())
                return false;
            refusePicture("no video signal", {});
            return true;
        }
        const long long free = capture_files::freeBytes(m_dirstr);
        if (free >= 0 && free < m_context.limits.pictureReserveBytes) {
            refusePicture("disk full", m_dirstr);
            return true;
        }
        const std::string stamp = localTimeText(m_context.clock.wallTime(), kNameStampFormat);
        const fs::path path =
            capture_files::uniquePath(m_dirstr, capture_files::pictureName(stamp));
        // The one full-size BGR image of a camera frame: the picture and its
        // thumbnail are made from it.
        const cv::Mat bgr = frame_pixels::bgrImage(*frame);
        const std::string reason = capture_files::writePictureAtomically(bgr, path);
        if (!reason.empty()) {
            refusePicture(reason, path);
            return true;
        }
        const cv::Mat thumbnail = capture_files::composeThumbnail(bgr, m_params.referenceNumber,
                                                                  path.filename().string());
        m_context.view.addCapture(thumbnail, path.string(), CaptureKind::Picture, m_params.session);
        return true;
    }

    void recordingStep(const std::optional<VideoFrame>& frame)
    {
        if (!m_context.flags.record.isOn()) {
            m_newwriter = true;
            m_sizeStopped = 0;
            endRecordingAccount();
            m_recordSeenAt.reset();
            m_noSignalStopAsked = false;
            return;
        }
        const double now = m_context.clock.seconds();
        if (!m_recordSeenAt)
            m_recordSeenAt = now;

        if (!frame) {
            stopIfSilent(now);
            return;
        }
        // Record pressed again before a pass saw the stop of a recording the
        // size change ended: the new recording's token is open already.
        if (m_sizeStopped != 0) {
            const RecordingBuffers::Generation open = m_context.buffers.openGeneration();
            if (open != 0 && open != m_sizeStopped) {
                m_newwriter = true;
                m_sizeStopped = 0;
            }
        }
        if (m_newwriter) {
            switch (startRecording(*frame)) {
            case StartResult::Started:
                m_newwriter = false;
                break;
            case StartResult::Failed:
                m_newwriter = false; // stopped; no second attempt in this recording
                m_recording = 0;
                break;
            case StartResult::NoToken:
                return; // no recording of ours is open (yet): nothing to feed
            }
        }
        if (m_recording == 0)
            return;
        if (frame->size() != m_recordingSize) {
            stopForSizeChange();
            return;
        }
        noteReaderLoss();
        if (m_context.buffers.put(m_recording, *frame) == RecordingBuffers::PutResult::Refused) {
            // Its writer has ended; a new recording may begin once one opens.
            m_newwriter = true;
            endRecordingAccount();
        }
    }

    // A video file holds frames of one size: frames of another size would be
    // dropped by the encoder without a word. The recording ends cleanly at
    // the change instead; the next one is made at the new size.
    void stopForSizeChange()
    {
        m_sizeStopped = m_recording;
        const std::string text = "Recording stopped: the picture size changed";
        m_context.buffers.noteStopReason(m_recording, text);
        endRecordingAccount();
        m_context.warning.set(text);
        m_context.diagnostics.error(text);
        m_context.commands.stop();
    }

    // Frames the source lost or the camera sent damaged since the last frame
    // put keep their places in the recording, and count in its summary.
    void noteReaderLoss()
    {
        const long long lost = m_reader ? m_reader->lostFrames() : 0;
        if (lost > m_lostNoted)
            m_context.buffers.noteLoss(m_recording, FrameLoss::ReaderLost, lost - m_lostNoted);
        m_lostNoted = std::max(m_lostNoted, lost);
        const long long damaged = m_reader ? m_reader->damagedFrames() : 0;
        if (damaged > m_damagedNoted)
            m_context.buffers.noteLoss(m_recording, FrameLoss::DamagedFromCamera,
                                       damaged - m_damagedNoted);
        m_damagedNoted = std::max(m_damagedNoted, damaged);
        const long long atDevice = m_reader ? m_reader->deviceLostFrames() : 0;
        if (atDevice > m_deviceLostNoted)
            m_context.buffers.noteLoss(m_recording, FrameLoss::LostAtDevice,
                                       atDevice - m_deviceLostNoted);
        m_deviceLostNoted = std::max(m_deviceLostNoted, atDevice);
    }

    // The end of the recording this loop fed: the frames the source lost
    // while it ran are told on standard error; the warning line tells them,
    // with the damaged frames the camera sent, in the recording's summary
    // when its writer ends.
    void endRecordingAccount()
    {
        if (m_recording == 0)
            return;
        m_recording = 0;
        const long long lost = m_lostNoted - m_lostAtRecordingStart;
        if (lost > 0)
            m_context.diagnostics.error("Recording: " + std::to_string(lost) +
                                        " frames lost (the capture loop fell behind the source)");
        const long long damaged = m_damagedNoted - m_damagedAtRecordingStart;
        if (damaged > 0)
            m_context.diagnostics.error("Recording: " + std::to_string(damaged) +
                                        " damaged frames from the camera dropped");
        const long long atDevice = m_deviceLostNoted - m_deviceLostAtRecordingStart;
        if (atDevice > 0)
            m_context.diagnostics.error("Recording: " + std::to_string(atDevice) +
                                        " frames lost at the camera (never delivered)");
    }

    // A source that gives no frame while flags.record is on stops the recording
    // through the controller, once, instead of writing an empty file.
    void stopIfSilent(double now)
    {
        if (m_noSignalStopAsked)
            return;
        const double silentFor = now - std::max(m_lastFrameAt, *m_recordSeenAt);
        if (silentFor <= m_context.limits.noFrameStopSeconds)
            return;
        m_noSignalStopAsked = true;
        const std::string text = m_recording != 0 ? "Recording stopped: no video signal"
                                                  : "Recording not saved: no video signal";
        m_context.buffers.noteStopReason(m_context.buffers.openGeneration(), text);
        m_context.warning.set(text);
        m_context.diagnostics.error(text);
        m_context.commands.stop();
    }

    StartResult startRecording(const VideoFrame& frame)
    {
        const RecordingBuffers::Generation generation = m_context.buffers.openGeneration();
        if (generation == 0)
            return StartResult::NoToken;

        const long long free = capture_files::freeBytes(m_dirstr);
        if (free >= 0 && free < m_context.limits.recordingReserveBytes) {
            const std::string text = "Recording not saved: disk full";
            m_context.buffers.noteStopReason(generation, text);
            m_context.warning.set(text);
            m_context.diagnostics.error(text + " (" + m_dirstr.string() + ")");
            m_context.commands.stop();
            return StartResult::Failed;
        }

        const std::string stamp = localTimeText(m_context.clock.wallTime(), kNameStampFormat);
        const fs::path path = capture_files::uniquePath(
            m_dirstr, capture_files::recordingName(m_params.referenceNumber, stamp));
        const double rate = capture_files::recordingRate(m_measuredRate, m_nominalRate);

        RecordingBuffers::Recording recording = openRecordingFile(path, rate, frame);
        if (!recording.writer) {
            const std::string text = "Recording not saved: the video file could not be opened";
            m_context.buffers.noteStopReason(generation, text);
            m_context.warning.set(text);
            m_context.diagnostics.error(text + " (" + path.string() + ")");
            m_context.commands.stop();
            return StartResult::Failed;
        }

        const double nominal = m_nominalRate > 0.0 ? m_nominalRate : kFallbackNominalRate;
        const int wakeFrames =
            std::max(1, static_cast<int>(std::ceil(nominal * kWriterWakeSeconds)));
        const std::shared_ptr<AviWriter> writer = recording.writer;
        recording.largestFileBytes =
            m_context.limits.largestFileBytes > 0
                ? m_context.limits.largestFileBytes
                : capture_files::largestFileBytes(capture_files::probeFileSizeFacts(m_dirstr));
        recording.continuation = continuationOf(path, rate, recording.largestFileBytes);
        if (!m_context.buffers.fillSlot(generation, std::move(recording), wakeFrames)) {
            // The recording ended while the file was being opened.
            writer->release();
            std::error_code ignored;
            fs::remove(path, ignored);
            return StartResult::NoToken;
        }
        m_context.diagnostics.line(std::to_string(frame.width()));
        m_context.diagnostics.line(std::to_string(frame.height()));
        addRecordingThumbnail(m_context.view, m_params, path, frame);
        m_recording = generation;
        m_recordingSize = frame.size();
        m_lostAtRecordingStart = m_reader ? m_reader->lostFrames() : 0;
        m_lostNoted = m_lostAtRecordingStart;
        m_damagedAtRecordingStart = m_reader ? m_reader->damagedFrames() : 0;
        m_damagedNoted = m_damagedAtRecordingStart;
        m_deviceLostAtRecordingStart = m_reader ? m_reader->deviceLostFrames() : 0;
        m_deviceLostNoted = m_deviceLostAtRecordingStart;
        return StartResult::Started;
    }

    // A recording's file at the size of `frame` (the encoder drops frames of
    // any other size); an empty writer when it cannot be opened.
    RecordingBuffers::Recording openRecordingFile(const fs::path& path, double rate,
                                                  const VideoFrame& frame)
    {
        auto writer =
            std::make_shared<AviWriter>(&m_context.journal, writerTuning(m_context.buffers));
        const bool opened = writer->open(path, rate, frame.size());
        if (!writer->lastError().empty())
            m_context.diagnostics.error("Video writer: " + writer->lastError());
        if (!opened)
            writer.reset();
        return {writer, path};
    }

    static void addRecordingThumbnail(SessionView& view, const SessionParams& params,
                                      const fs::path& path, const VideoFrame& frame)
    {
        const std::string name = path.filename().string();
        const std::string line2 = name.rfind(params.referenceNumber, 0) == 0
                                      ? name.substr(params.referenceNumber.size())
                                      : name;
        const cv::Mat thumbnail = capture_files::composeThumbnail(frame_pixels::bgrImage(frame),
                                                                  params.referenceNumber, line2);
        view.addCapture(thumbnail, path.string(), CaptureKind::Recording, params.session);
    }

    // How the recording writer opens the next file of the recording
    // (<first>_2.avi, _3, ...) when one is full. It runs on the writer's
    // thread and touches only what outlives the session: the view (posts),
    // the journal and the diagnostics (both thread-safe), and values.
    std::function<RecordingBuffers::Recording(const VideoFrame&)>
    continuationOf(const fs::path& first, double rate, long long largestFileBytes)
    {
        return [first, rate, largestFileBytes, params = m_params, view = &m_context.view,
                journal = &m_context.journal, diagnostics = &m_context.diagnostics,
                buffers = &m_context.buffers, part = 1](const VideoFrame& frame) mutable {
            ++part;
            const fs::path path = capture_files::uniquePath(
                first.parent_path(),
                capture_files::continuationName(first.filename().string(), part));
            auto writer = std::make_shared<AviWriter>(journal, writerTuning(*buffers));
            const bool opened = writer->open(path, rate, frame.size());
            if (!writer->lastError().empty())
                diagnostics->error("Video writer: " + writer->lastError());
            RecordingBuffers::Recording next(opened ? writer : nullptr, path);
            next.largestFileBytes = largestFileBytes;
            if (opened)
                addRecordingThumbnail(*view, params, path, frame);
            return next;
        };
    }

    // The frames a recording's encoders hold count against the buffers' cap.
    static AviWriter::Tuning writerTuning(RecordingBuffers& buffers)
    {
        AviWriter::Tuning tuning;
        tuning.heldBytes = &buffers.encoderHeldBytes();
        return tuning;
    }

    bool noSignalShowDue()
    {
        const double now = m_context.clock.seconds();
        if (m_noSignalShownAt && now - *m_noSignalShownAt < kNoSignalShowInterval)
            return false;
        m_noSignalShownAt = now;
        if (m_noSignal.empty())
            m_noSignal = noSignalFrame();
        return true;
    }

    void displayStep(const std::optional<VideoFrame>& frame)
    {
        if (frame)
            m_noSignalShownAt.reset();
        const VideoFrame* shown = nullptr;
        // While frames wait behind this one the loop is catching up: only the
        // newest is worth showing, and the time goes to the recording.
        if (frame && !(m_reader && m_reader->waiting() > 0))
            shown = &*frame;
        else if (!frame && signalLost() && noSignalShowDue())
            shown = &m_noSignal;

        if (!m_context.flags.fullScreen.isOn()) {
            if (shown)
                m_context.view.update(liveViewImage(*shown));
            return;
        }
        if (!m_fullScreenOpen) {
            m_context.fullScreen.open();
            m_fullScreenOpen = true;
        }
        if (shown)
            m_context.fullScreen.show(composeFullScreen(*shown, m_context.commands.statusLine(),
                                                        m_context.warning.text()));
    }

    void endSession()
    {
        m_context.fullScreen.close();
        m_fullScreenOpen = false;
        m_context.flags.resetAll();
        // No recording of this session may start or buffer from now on; a
        // writer still waiting for its video writer ends on this.
        m_context.buffers.closeOpenToken();
        endRecordingAccount();
        m_context.diagnostics.line("vidoe break2");
        if (m_reader) {
            // Released now, so the next session can open the same device.
            m_reader->stop();
            m_reader.reset();
        }
    }

    void countStep()
    {
        m_fps.update();
        ++m_counter;
        if (m_counter == kInfoPass) {
            m_fps.stop();
            m_context.diagnostics.line("[INFO] elasped time: " + fixed2(m_fps.elapsed()));
            m_context.diagnostics.line("[INFO] approx. FPS: " + fixed2(m_fps.fps()));
        }
        // Frames per second over the last seconds of frames (none across a
        // gap): a pass that waited in vain for a frame does not count.
        m_measuredRate = m_rateWindow.rate();
    }

    void keyPoll()
    {
        const int code = m_context.fullScreen.waitKey(kKeyWaitMs);
        if (code == -1)
            return;
        m_context.diagnostics.line(std::to_string(code));
        switch (keyCommand(code, m_context.commands.getFootPedalType().keySet())) {
        case PedalCommand::TakePicture:
            m_context.commands.takePicture();
            break;
        case PedalCommand::Record:
            m_context.commands.record();
            break;
        case PedalCommand::Stop:
            m_context.commands.stop();
            break;
        case PedalCommand::None:
            break;
        }
        if (isEscapeKey(code)) {
            m_context.fullScreen.close();
            m_fullScreenOpen = false;
            m_context.flags.fullScreen.reset();
        }
    }

    const CaptureContext& m_context;
    const SessionParams& m_params;

    std::unique_ptr<FrameSource> m_reader;
    fs::path m_dirstr;
    double m_width = 0.0;
    double m_height = 0.0;
    double m_nominalRate = 0.0;

    // Loop state.
    bool m_newwriter = true;
    double m_startTime = 0.0;
    int m_counter = 0;
    double m_measuredRate = 0.0;
    FpsCounter m_fps;

    RecordingBuffers::Generation m_recording = 0; // the recording this loop feeds
    std::optional<double> m_recordSeenAt;         // first pass of this flags.record-on stretch
    double m_lastFrameAt = 0.0;
    FrameRateWindow m_rateWindow;
    cv::Size m_recordingSize;
    RecordingBuffers::Generation m_sizeStopped = 0; // the recording a size change ended
    long long m_lostAtRecordingStart = 0;
    long long m_lostNoted = 0; // the source's lost count last put into the recording
    long long m_damagedAtRecordingStart = 0;
    long long m_damagedNoted = 0; // the source's damaged count last put into the recording
    long long m_deviceLostAtRecordingStart = 0;
    long long m_deviceLostNoted = 0; // the device's lost count last put into the recording
    std::string m_faultShown;
    bool m_noSignalStopAsked = false;
    std::optional<double> m_noSignalShownAt;
    VideoFrame m_noSignal;
    bool m_fullScreenOpen = false;
};

} // namespace

void runCaptureLoop(const CaptureContext& context, const SessionParams& params)
{
    CaptureLoop(context, params).run();
}

PedalCommand keyCommand(int code, int keySet)
{
    for (const PedalKey& key : kPedalKeys) {
        const int keyCode = keySet == 0   ? static_cast<int>(key.letter)
                            : keySet == 1 ? functionKeyCode(key.functionKey)
                                          : -1;
        if (keyCode != -1 && code == keyCode)
            return key.command;
    }
    return PedalCommand::None;
}

bool isEscapeKey(int code)
{
    return code != -1 && (code & 0xFF) == 27;
}

int readTimeoutMs(double nominalRate)
{
    const double rate = nominalRate > 0.0 ? nominalRate : kFallbackNominalRate;
    return std::max(100, static_cast<int>(std::lround(3000.0 / rate)));
}

std::string reportedSizeText(double value)
{
    char text[64];
    if (std::isfinite(value) && value == std::floor(value))
        std::snprintf(text, sizeof text, "%.1f", value);
    else
        std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}
