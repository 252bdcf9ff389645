#include "capture/capture_loop.h"

#include <algorithm>
#include <chrono>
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
#include "base/log_lines.h"
#include "capture/capture_files.h"
#include "capture/fps_counter.h"
#include "capture/frame_drawing.h"
#include "capture/frame_pixels.h"
#include "capture/frame_rate_window.h"
#include "control/control_channel.h"
#include "control/session_requests.h"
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
// A picture listed while a recording's first file is being opened waits this
// long at most for the recording's row, which comes first.
constexpr std::chrono::milliseconds kFirstFileWait{2000};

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
            if (m_context.requests.quit.isOn()) {
                // A quit from outside ends the session first; its end is
                // done here if the quit came first to this pass.
                if (m_context.requests.endSession.isOn())
                    endSession();
                else
                    m_context.buffers.closeOpenToken(); // no recording outlives the loop
                m_context.channel.closeSockets();
                return;
            }
            try {
                // 2. Read.
                const std::optional<VideoFrame> frame = read();
                // 3. Picture step (a picture in a short gap waits for a frame).
                if (m_context.requests.takePicture.isOn())
                    pictureStepOnce(frame);
                // 4. Recording step.
                recordingStep(frame);
                // 5. Display step.
                displayStep(frame);
            } catch (const std::exception& error) {
                // A failed frame operation costs this pass, not the session:
                // End Session must keep working.
                m_context.diagnostics.report(std::string("Capture pass failed: ") + error.what());
            }
            // 6. End-session check.
            if (m_context.requests.endSession.isOn()) {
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
    void setUp()
    {
        Diagnostics& out = m_context.diagnostics;
        m_reader = m_context.sources.open(m_params.sourceIndex);
        if (m_reader && !m_reader->start())
            m_reader.reset();
        if (!m_reader)
            out.report("No video signal: source " + std::to_string(m_params.sourceIndex) +
                       " cannot be opened");

        out.line(m_params.destination);
        out.line(m_params.referenceNumber);

        m_context.warning.set("");
        const std::string stamp = localTimeText(m_context.clock.wallTime(), kNameStampFormat);
        m_shownFolder =
            capture_files::sessionFolder(m_params.destination, m_params.referenceNumber, stamp);
        // The files and the recordings journal use the absolute path, so a
        // relative destination in the settings means the same folder at the
        // repair after a crash, whatever folder the program starts from.
        std::error_code error;
        m_sessionFolder = fs::absolute(m_shownFolder, error);
        if (error) {
            m_sessionFolder = m_shownFolder;
            error.clear();
        }
        if (!fs::exists(m_sessionFolder, error))
            fs::create_directories(m_sessionFolder, error);
        if (error) {
            out.report("Session folder not made: " + m_sessionFolder.string() + ": " +
                       error.message());
            m_context.warning.set("Session folder not made: " + error.message());
        }

        m_width = m_reader ? m_reader->width() : 0.0;
        m_height = m_reader ? m_reader->height() : 0.0;
        m_nominalRate = m_reader ? m_reader->nominalRate() : 0.0;
        out.line(reportedSizeText(m_width));
        out.line(reportedSizeText(m_height));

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
        m_context.diagnostics.report(fault + ": source " + std::to_string(m_params.sourceIndex));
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
        m_context.diagnostics.report("Picture not saved: " + reason +
                                     (path.empty() ? std::string() : " (" + path.string() + ")"));
    }

    // One picture per command, whatever happens: were the request left on after
    // a failure past the write, every following pass would save another.
    // Only a picture that waits for the next frame leaves it on.
    void pictureStepOnce(const std::optional<VideoFrame>& frame)
    {
        bool done = true;
        try {
            done = pictureStep(frame);
        } catch (...) {
            m_context.requests.takePicture.reset();
            throw;
        }
        if (done)
            m_context.requests.takePicture.reset();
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
        const long long free = capture_files::freeBytes(m_sessionFolder);
        if (free >= 0 && free < m_context.limits.pictureReserveBytes) {
            refusePicture("disk full", m_sessionFolder);
            return true;
        }
        const std::string stamp = localTimeText(m_context.clock.wallTime(), kNameStampFormat);
        const fs::path path =
            capture_files::uniquePath(m_sessionFolder, capture_files::pictureName(stamp));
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
        // A recording whose first file is being opened lists it first.
        m_context.buffers.waitForFirstFile(kFirstFileWait);
        m_context.view.addCapture(thumbnail, (m_shownFolder / path.filename()).string(),
                                  CaptureKind::Picture, m_params.session);
        return true;
    }

    void recordingStep(const std::optional<VideoFrame>& frame)
    {
        const RecordingBuffers::Generation generation = m_context.buffers.feedingGeneration();
        if (generation != m_recordingFed) {
            // The recording this loop fed has ended (or another began).
            endRecordingAccount();
            m_recordingFed = generation;
            m_recordSeenAt.reset();
            m_noSignalStopAsked = false;
        }
        if (generation == 0)
            return;
        const double now = m_context.clock.seconds();
        if (!m_recordSeenAt)
            m_recordSeenAt = now;

        if (!frame) {
            stopIfSilent(now);
            return;
        }
        if (m_recording == 0 && !describeStart(generation, *frame))
            return;
        if (frame->size() != m_recordingSize) {
            stopForSizeChange();
            return;
        }
        noteReaderLoss();
        if (m_context.buffers.put(m_recording, *frame) == RecordingBuffers::PutResult::Refused)
            endRecordingAccount(); // it ended meanwhile
    }

    // The recording's first frame: what its writer needs to open the file,
    // handed over with the frame. No file or codec work happens here.
    bool describeStart(RecordingBuffers::Generation generation, const VideoFrame& frame)
    {
        const double nominal = m_nominalRate > 0.0 ? m_nominalRate : kFallbackNominalRate;
        RecordingBuffers::Start start;
        start.folder = m_sessionFolder;
        start.shownFolder = m_shownFolder;
        start.referenceNumber = m_params.referenceNumber;
        start.session = m_params.session;
        start.rate = capture_files::recordingRate(m_measuredRate, m_nominalRate);
        start.wakeFrames = std::max(1, static_cast<int>(std::ceil(nominal * kWriterWakeSeconds)));
        start.largestFileBytes = m_context.limits.largestFileBytes;
        start.firstFrame = frame;
        if (!m_context.buffers.describeStart(generation, std::move(start)))
            return false;
        m_recording = generation;
        m_recordingSize = frame.size();
        m_lostAtRecordingStart = m_reader ? m_reader->lostFrames() : 0;
        m_lostNoted = m_lostAtRecordingStart;
        m_damagedAtRecordingStart = m_reader ? m_reader->damagedFrames() : 0;
        m_damagedNoted = m_damagedAtRecordingStart;
        m_deviceLostAtRecordingStart = m_reader ? m_reader->deviceLostFrames() : 0;
        m_deviceLostNoted = m_deviceLostAtRecordingStart;
        m_skippedNoted = m_reader ? m_reader->numberingSkippedFrames() : 0;
        return true;
    }

    // A video file holds frames of one size: frames of another size would be
    // dropped by the encoder without a word. The recording ends cleanly at
    // the change instead; the next one is made at the new size.
    void stopForSizeChange()
    {
        const std::string text = "Recording stopped: the picture size changed";
        m_context.buffers.noteStopReason(m_recording, text);
        endRecordingAccount();
        m_context.warning.set(text);
        m_context.diagnostics.report(text);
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
        const long long skipped = m_reader ? m_reader->numberingSkippedFrames() : 0;
        if (skipped > m_skippedNoted)
            m_context.buffers.noteNumberingSkip(m_recording, skipped - m_skippedNoted);
        m_skippedNoted = std::max(m_skippedNoted, skipped);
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
            m_context.diagnostics.report("Recording: " + std::to_string(lost) +
                                         " frames lost (the capture loop fell behind the source)");
        const long long damaged = m_damagedNoted - m_damagedAtRecordingStart;
        if (damaged > 0)
            m_context.diagnostics.report("Recording: " + std::to_string(damaged) +
                                         " damaged frames from the camera dropped");
        const long long atDevice = m_deviceLostNoted - m_deviceLostAtRecordingStart;
        if (atDevice > 0)
            m_context.diagnostics.report("Recording: " + std::to_string(atDevice) +
                                         " frames lost at the camera (never delivered)");
    }

    // A source that gives no frame while a recording runs stops it through
    // the controller, once, instead of writing an empty file.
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
        m_context.buffers.noteStopReason(m_recordingFed, text);
        m_context.warning.set(text);
        m_context.diagnostics.report(text);
        m_context.commands.stop();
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

        if (!m_context.requests.fullScreen.isOn()) {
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
        m_context.requests.resetAll();
        // No recording of this session may start or buffer from now on; its
        // writer writes out what is buffered and ends on this.
        m_context.buffers.closeOpenToken();
        endRecordingAccount();
        m_context.diagnostics.line(log_lines::kSessionLoopEnded);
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
            m_context.diagnostics.line(std::string(log_lines::kElapsedTimePrefix) +
                                       fixed2(m_fps.elapsed()));
            m_context.diagnostics.line(std::string(log_lines::kApproxFpsPrefix) +
                                       fixed2(m_fps.fps()));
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
            m_context.requests.fullScreen.reset();
        }
    }

    const CaptureContext& m_context;
    const SessionParams& m_params;

    std::unique_ptr<FrameSource> m_reader;
    fs::path m_sessionFolder; // absolute: where the files go
    fs::path m_shownFolder;   // as the operator chose it
    double m_width = 0.0;
    double m_height = 0.0;
    double m_nominalRate = 0.0;

    // Loop state.
    double m_startTime = 0.0;
    int m_counter = 0;
    double m_measuredRate = 0.0;
    FpsCounter m_fps;

    RecordingBuffers::Generation m_recordingFed = 0; // the generation seen on the last pass
    RecordingBuffers::Generation m_recording = 0;    // the recording this loop feeds frames
    std::optional<double> m_recordSeenAt;            // first pass of the recording
    double m_lastFrameAt = 0.0;
    FrameRateWindow m_rateWindow;
    cv::Size m_recordingSize;
    long long m_lostAtRecordingStart = 0;
    long long m_lostNoted = 0; // the source's lost count last put into the recording
    long long m_damagedAtRecordingStart = 0;
    long long m_damagedNoted = 0; // the source's damaged count last put into the recording
    long long m_deviceLostAtRecordingStart = 0;
    long long m_deviceLostNoted = 0; // the device's lost count last put into the recording
    long long m_skippedNoted = 0;    // the frames the camera's numbering skipped, told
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
