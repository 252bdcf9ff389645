#pragma once
// Fakes for the capture engine's tests: a clock whose pauses only add up
// virtual time, diagnostics that can be read while threads write, a frame
// source that runs in lockstep with the capture loop (every read gives the
// next frame at once, its number stamped in the sequence band), the session
// window and the full-screen view as call recorders, and a controller that
// follows the record button's state machine. EngineRig wires them to a
// CaptureEngine in a temporary destination folder.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/local_time.h"
#include "base/worker_tracker.h"
#include "capture/capture_engine.h"
#include "control/control_channel.h"
#include "control/session_commands.h"
#include "control/session_requests.h"
#include "ports/capture_commands.h"
#include "ports/full_screen_view.h"
#include "ports/recording_control.h"
#include "ports/session_view.h"
#include "ports/video_sources.h"
#include "sources/sequence_band.h"
#include "support/captured_diagnostics.h"
#include "support/fake_clock.h"
#include "support/fake_session_view.h"
#include "support/polling.h"
#include "support/test_channel.h"

namespace enginetest {

namespace fs = std::filesystem;

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    return testsupport::waitUntil(condition, timeout);
}

// A wall-clock time at a local time of day, so expected names can be written out.
inline std::chrono::system_clock::time_point localTime(int hour, int minute, int second)
{
    return testsupport::localDateTime(2021, 3, 2, hour, minute, second);
}

// Pauses add virtual time and return at once (after a token real pause, so a
// waiting thread does not starve the others); the wall time is fixed.
class FakeClock final : public testsupport::FakeClock {
  public:
    FakeClock()
        : testsupport::FakeClock(1000.0, localTime(14, 5, 9), std::chrono::microseconds(200))
    {
    }
};

using testsupport::CapturedDiagnostics;

// The lockstep source as the test sees it. The capture loop owns the source
// (and destroys it when the session ends); the probe outlives it.
struct SourceProbe {
    int width = 1280; // wide enough for the 32-block sequence band
    int height = 96;
    double nominal = 30.0;
    bool startSucceeds = true;
    bool keepFrames = false;   // keep every frame handed out, to look at later
    FakeClock* pace = nullptr; // advanced by one frame time per frame, or by the time-out
    // Runs on the capture thread inside read number n (1, 2, ...), before
    // frame n is returned. Set before the session starts.
    std::function<void(int)> onRead;
    // Runs on the capture thread inside a read that yields no frame.
    std::function<void()> onEmptyRead;
    // No frame is delivered while the paced clock is before this time (a
    // late frame); set from onRead, on the capture thread.
    double silentUntil = -1.0;
    // Frames the source reports lost (its queue overflowed).
    std::atomic<long long> lost{0};
    // Frames the device reports it never delivered.
    std::atomic<long long> atDevice{0};
    // Frames the device's numbering skipped beyond what counts as lost.
    std::atomic<long long> numberingSkipped{0};
    // Sensor noise below the sequence band, so recordings grow as on a
    // camera. Set before the session starts.
    bool noise = false;

    std::atomic<bool> signal{true};
    std::atomic<int> reads{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};

    std::vector<cv::Mat> handedOut() const
    {
        std::lock_guard guard(lock);
        return frames;
    }

    mutable std::mutex lock;
    std::vector<cv::Mat> frames; // guarded by lock
};

// Frame n is a flat grey 64 with n in the sequence band.
inline cv::Mat numberedFrame(int width, int height, uint32_t sequence)
{
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(64, 64, 64));
    stampSequence(frame, sequence);
    return frame;
}

class FakeSource final : public FrameSource {
  public:
    explicit FakeSource(std::shared_ptr<SourceProbe> probe) : m_probe(std::move(probe)) {}

    bool start() override
    {
        m_probe->started = true;
        return m_probe->startSucceeds;
    }
    std::optional<VideoFrame> read(int timeoutMs) override
    {
        const bool late = m_probe->pace && m_probe->pace->seconds() < m_probe->silentUntil;
        if (!m_probe->signal || late) {
            if (m_probe->pace)
                m_probe->pace->advance(timeoutMs / 1000.0);
            if (m_probe->onEmptyRead)
                m_probe->onEmptyRead();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return std::nullopt;
        }
        const int n = ++m_probe->reads;
        if (m_probe->pace)
            m_probe->pace->advance(1.0 / m_probe->nominal);
        cv::Mat frame = numberedFrame(m_probe->width, m_probe->height, static_cast<uint32_t>(n));
        if (m_probe->noise && frame.rows > 40) {
            cv::Mat lower = frame.rowRange(40, frame.rows);
            cv::Mat grain(lower.size(), lower.type());
            cv::randu(grain, cv::Scalar::all(0), cv::Scalar::all(40));
            lower += grain;
        }
        if (m_probe->keepFrames) {
            std::lock_guard guard(m_probe->lock);
            m_probe->frames.push_back(frame); // shares the pixels: later changes would show
        }
        if (m_probe->onRead)
            m_probe->onRead(n);
        return frame;
    }
    double width() const override { return m_probe->width; }
    double height() const override { return m_probe->height; }
    double nominalRate() const override { return m_probe->nominal; }
    long long lostFrames() const override { return m_probe->lost; }
    long long deviceLostFrames() const override { return m_probe->atDevice; }
    long long numberingSkippedFrames() const override { return m_probe->numberingSkipped; }
    void stop() override { m_probe->stopped = true; }

  private:
    std::shared_ptr<SourceProbe> m_probe;
};

class FakeSources final : public VideoSources {
  public:
    explicit FakeSources(std::shared_ptr<SourceProbe> probe) : m_probe(std::move(probe)) {}

    std::vector<std::string> getDeviceList() override { return {"Fake source"}; }
    std::unique_ptr<FrameSource> open(int position) override
    {
        if (position != 0)
            return nullptr;
        return std::make_unique<FakeSource>(m_probe);
    }

  private:
    std::shared_ptr<SourceProbe> m_probe;
};

using testsupport::FakeSessionView;
using testsupport::Thumbnail;

constexpr RecordState Idle = RecordState::Idle;
constexpr RecordState Recording = RecordState::Recording;
constexpr RecordState Finishing = RecordState::Finishing;
using RecordStates = std::vector<RecordState>;

// Window events in the order they came, from both views.
class EventLog {
  public:
    void add(std::string event)
    {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> events() const
    {
        std::lock_guard guard(m_lock);
        return m_events;
    }

  private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

class FakeFullScreen final : public FullScreenView {
  public:
    explicit FakeFullScreen(EventLog& log) : m_log(log) {}

    void open() override { m_log.add("open"); }
    void show(const cv::Mat& bgrImage) override
    {
        std::lock_guard guard(m_lock);
        m_shown.push_back(bgrImage); // a new image every time, as for update()
        m_log.add("show");
    }
    int waitKey(int) override
    {
        std::lock_guard guard(m_lock);
        if (m_keys.empty())
            return -1;
        const int key = m_keys.front();
        m_keys.pop_front();
        return key;
    }
    void close() override { m_log.add("close"); }

    // Keys come out one per key poll, in this order.
    void typeKeys(const std::vector<int>& keys)
    {
        std::lock_guard guard(m_lock);
        m_keys.insert(m_keys.end(), keys.begin(), keys.end());
    }
    std::vector<cv::Mat> shown() const
    {
        std::lock_guard guard(m_lock);
        return m_shown;
    }

  private:
    EventLog& m_log;
    mutable std::mutex m_lock;
    std::deque<int> m_keys;
    std::vector<cv::Mat> m_shown;
};

// The controller as the engine sees it: Take picture sets its request,
// Record and Stop act on the recorder as SessionCommands does, without the
// channel. Every call is logged by name.
class FakeCommands final : public CaptureCommands {
  public:
    explicit FakeCommands(SessionRequests& requests) : m_requests(requests) {}

    void setRecorder(RecordingControl* recorder) { m_recorder = recorder; }

    void takePicture() override
    {
        log("takePicture");
        m_requests.takePicture.set();
    }
    void record() override
    {
        std::lock_guard guard(m_recordLock);
        log("record");
        if (m_recorder && m_recorder->state() == RecordState::Idle)
            m_recorder->start();
    }
    void stop() override
    {
        std::lock_guard guard(m_recordLock);
        log("stop");
        if (m_recorder && m_recorder->requestStop())
            log("stopTaken");
    }
    std::string statusLine() const override { return "14:05:09  Recording..."; }
    FootPedalType getFootPedalType() const override
    {
        std::lock_guard guard(m_logLock);
        return m_footpad;
    }

    void setFootPedalType(std::string text)
    {
        std::lock_guard guard(m_logLock);
        m_footpad.text = std::move(text);
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard guard(m_logLock);
        return m_calls;
    }
    int count(const std::string& name) const
    {
        const std::vector<std::string> all = calls();
        return static_cast<int>(std::count(all.begin(), all.end(), name));
    }

  private:
    void log(const char* name)
    {
        std::lock_guard guard(m_logLock);
        m_calls.emplace_back(name);
    }

    SessionRequests& m_requests;
    RecordingControl* m_recorder = nullptr;
    std::mutex m_recordLock;
    mutable std::mutex m_logLock;
    std::vector<std::string> m_calls;
    FootPedalType m_footpad;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
  public:
    TempFolder()
    {
        std::random_device seed;
        m_path = fs::temp_directory_path() /
                 ("pelmor-engine-" + std::to_string(seed()) + "-" + std::to_string(seed()));
        fs::create_directories(m_path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// What a shell command writes on standard output; empty when it cannot run.
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe))
        out += buffer.data();
    ::pclose(pipe);
    return out;
}

// The first video stream's fields as ffprobe reports them (codec_name,
// codec_tag_string, width, height, r_frame_rate).
inline std::map<std::string, std::string> videoFields(const fs::path& path)
{
    const std::string command = "ffprobe -v error -select_streams v:0 -show_entries "
                                "stream=codec_name,codec_tag_string,width,height,r_frame_rate "
                                "-of default=noprint_wrappers=1 '" +
                                path.string() + "' 2>/dev/null";
    std::map<std::string, std::string> fields;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return fields;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) {
        std::string line(buffer.data());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    ::pclose(pipe);
    return fields;
}

// The decoded frames of a video file, in file order, as BGR images. Decoded
// by the ffmpeg program, not in this process: FFmpeg's decoder threads are
// not built for ThreadSanitizer, which would report their inner workings.
inline std::vector<cv::Mat> decodedFrames(const fs::path& path)
{
    std::vector<cv::Mat> frames;
    const std::map<std::string, std::string> fields = videoFields(path);
    if (!fields.count("width") || !fields.count("height"))
        return frames;
    const int width = std::stoi(fields.at("width"));
    const int height = std::stoi(fields.at("height"));
    const std::string command = "ffmpeg -v error -nostdin -i '" + path.string() +
                                "' -f rawvideo -pix_fmt bgr24 - 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return frames;
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3;
    for (;;) {
        cv::Mat frame(height, width, CV_8UC3);
        if (std::fread(frame.data, 1, frameBytes, pipe) != frameBytes)
            break;
        frames.push_back(frame);
    }
    ::pclose(pipe);
    return frames;
}

// The sequence numbers of a video file's frames (-1 where the band cannot
// be read), in file order.
inline std::vector<long long> decodedSequence(const fs::path& path)
{
    std::vector<long long> numbers;
    for (const cv::Mat& frame : decodedFrames(path)) {
        const std::optional<uint32_t> number = readSequence(frame);
        numbers.push_back(number ? static_cast<long long>(*number) : -1);
    }
    return numbers;
}

inline std::vector<long long> range(long long first, long long last)
{
    std::vector<long long> numbers;
    for (long long n = first; n <= last; ++n)
        numbers.push_back(n);
    return numbers;
}

// The whole engine on fakes. Configure the probe and the limits, then start().
class EngineRig {
  public:
    EngineRig()
        : probe(std::make_shared<SourceProbe>()), sources(probe), fullScreen(log),
          commands(requests)
    {
        probe->pace = &clock;
        view.onUpdate = [this] { log.add("live"); };
        // Idle writer passes add virtual time fast; only the auto-stop test
        // wants the limit.
        limits.recordingLimitSeconds = 1e12;
    }

    ~EngineRig()
    {
        // No worker may outlive what it touches: end the session and any
        // recording, then wait for them.
        if (!workers.idle({WorkerTracker::Kind::Capture, WorkerTracker::Kind::Writer})) {
            requests.endSession.set();
            workers.waitIdle({WorkerTracker::Kind::Capture, WorkerTracker::Kind::Writer},
                             std::chrono::seconds(120));
        }
    }

    CaptureEngine& engine()
    {
        if (!m_engine) {
            m_engine =
                std::make_unique<CaptureEngine>(requests, channel(), sources, view, fullScreen,
                                                workers, clock, diag.diagnostics, limits);
            m_engine->setCommands(commands);
            commands.setRecorder(&m_engine->recorder());
        }
        return *m_engine;
    }

    ControlChannel& channel()
    {
        if (!m_channel)
            m_channel = std::make_unique<ControlChannel>(testsupport::randomLoopbackEndpoint());
        return *m_channel;
    }
    void useBoundChannel() { m_channel = testsupport::openBoundChannel(); }

    void start(int sourceIndex = 0)
    {
        engine().startCapture({folder.path().string(), referenceNumber, sourceIndex, 7});
    }

    bool waitCaptureEnd()
    {
        return workers.waitIdle({WorkerTracker::Kind::Capture}, std::chrono::seconds(120));
    }
    bool waitWritersEnd()
    {
        return workers.waitIdle({WorkerTracker::Kind::Writer}, std::chrono::seconds(120));
    }

    std::string stamp() const { return localTimeText(clock.wallTime(), kNameStampFormat); }
    fs::path sessionFolder() const { return folder.path() / (referenceNumber + stamp()); }
    std::vector<fs::path> filesIn(const fs::path& where) const
    {
        std::vector<fs::path> files;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(where, ignored))
            files.push_back(entry.path());
        return files;
    }

    TempFolder folder;
    std::string referenceNumber = "RN01";
    FakeClock clock;
    CapturedDiagnostics diag;
    SessionRequests requests;
    std::shared_ptr<SourceProbe> probe;
    FakeSources sources;
    EventLog log;
    FakeSessionView view;
    FakeFullScreen fullScreen;
    WorkerTracker workers;
    CaptureLimits limits;
    FakeCommands commands;

  private:
    std::unique_ptr<ControlChannel> m_channel;
    std::unique_ptr<CaptureEngine> m_engine;
};

} // namespace enginetest
