// The camera session: what an operator's session costs and loses on the
// product's own path, from the device to the file. The emulated device
// (tests/v4l2emu, preloaded) streams noisy natural-colour frames in its
// pixel format; the program's reader (VideoSourceReader, through
// CameraSources) converts them, and the capture engine, the one the program
// runs, shows them in the live view (the capture loop's display step), takes
// a picture every 2 s and records for the given time.
//
// Where every frame the device made went:
//   at the device      made, but no free driver buffer (the reader did not
//                      dequeue in time): the emulator logs each such frame
//                      ("frame N lost: no free buffer") and the stream's sum
//                      ("STREAMOFF after N frames, M without a free buffer");
//   at the reader      dropped from its queue (FrameSource::lostFrames())
//                      because the capture loop fell behind;
//   at the buffers     dropped at the recording buffers' cap because the
//                      encoders fell behind ("dropped frames: N"); these and
//                      the reader's keep their places as empty chunks;
//   in the file        the decoded frames' bands, its frame count and rate
//                      (ffprobe): what is missing, and whether it plays for
//                      as long as the device took to make its frames.
// CPU: the whole process's user and system time (getrusage) from Record
// until the writer has closed the file, per second from Record to Stop, less
// the emulated device's own thread "v4l2emu-device" (not the program's);
// and the same per thread, by name, sampled every 0.25 s so that threads
// ending after Stop (the writer and its encoders) keep their time.
// Memory: the process's peak resident set (VmHWM), of which the emulator's
// prepared frames and the driver buffers are a part (their sizes from its log).

#include "camera_session.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "bench_session.h"
#include "bench_support.h"
#include "recording_run.h"
#include "sources/camera_sources.h"
#include "thread_cpu.h"

namespace fs = std::filesystem;

namespace {

// What the benchmark learns from the source the capture loop reads; written
// on the capture thread, read on the benchmark's.
struct SourceObservation {
    std::atomic<pid_t> captureThread{0};
    std::atomic<long long> lost{0};
    std::atomic<long long> damaged{0};
    std::atomic<long long> framesRead{0};
    std::atomic<double> nominalRate{0.0};
};

// The program's source, unchanged, with what it tells noted on the way.
class ObservedSource final : public FrameSource {
  public:
    // Whatever frame type the reader hands out.
    using Frame = decltype(std::declval<FrameSource&>().read(0));

    ObservedSource(std::unique_ptr<FrameSource> source,
                   std::shared_ptr<SourceObservation> observation)
        : m_source(std::move(source)), m_observation(std::move(observation))
    {
    }

    bool start() override
    {
        // start() runs on the capture thread: its id names it in the
        // per-thread figures.
        m_observation->captureThread = static_cast<pid_t>(::syscall(SYS_gettid));
        const bool started = m_source->start();
        m_observation->nominalRate = m_source->nominalRate();
        return started;
    }
    Frame read(int timeoutMs) override
    {
        auto frame = m_source->read(timeoutMs);
        if (frame)
            ++m_observation->framesRead;
        m_observation->lost = m_source->lostFrames();
        m_observation->damaged = m_source->damagedFrames();
        m_observation->nominalRate = m_source->nominalRate();
        return frame;
    }
    std::size_t waiting() const override { return m_source->waiting(); }
    long long lostFrames() const override { return m_source->lostFrames(); }
    long long damagedFrames() const override { return m_source->damagedFrames(); }
    std::string fault() const override { return m_source->fault(); }
    double width() const override { return m_source->width(); }
    double height() const override { return m_source->height(); }
    double nominalRate() const override { return m_source->nominalRate(); }
    void stop() override { m_source->stop(); }

  private:
    std::unique_ptr<FrameSource> m_source;
    std::shared_ptr<SourceObservation> m_observation;
};

class ObservedSources final : public VideoSources {
  public:
    ObservedSources(std::unique_ptr<VideoSources> sources,
                    std::shared_ptr<SourceObservation> observation)
        : m_sources(std::move(sources)), m_observation(std::move(observation))
    {
    }
    std::vector<std::string> getDeviceList() override { return m_sources->getDeviceList(); }
    std::unique_ptr<FrameSource> open(int position) override
    {
        std::unique_ptr<FrameSource> source = m_sources->open(position);
        if (!source)
            return source;
        return std::make_unique<ObservedSource>(std::move(source), m_observation);
    }
    void setCaptureRequest(CaptureSize requested, Diagnostics& diagnostics) override
    {
        m_sources->setCaptureRequest(requested, diagnostics);
    }

  private:
    std::unique_ptr<VideoSources> m_sources;
    std::shared_ptr<SourceObservation> m_observation;
};

// What the emulated device's log says.
struct DeviceLog {
    long long streamFrames = 0;  // "STREAMOFF after N frames": all streams
    long long streamDropped = 0; // "..., M without a free buffer"
    int streams = 0;             // STREAMON lines
    std::vector<long long> lost; // frame numbers of "frame N lost: no free buffer"
    long long preparedBytes = -1;
    std::string prepared;       // "8 frames of YUYV 1920x1080"
    long long bufferBytes = -1; // the driver buffers of the last REQBUFS
    int buffers = 0;
};

DeviceLog readDeviceLog(const fs::path& path)
{
    DeviceLog log;
    std::ifstream in(path);
    const std::regex streamOff("STREAMOFF after ([0-9]+) frames, ([0-9]+) without a free buffer");
    const std::regex lostFrame("frame ([0-9]+) lost: no free buffer.*");
    const std::regex prepared("prepared (.*) \\(([0-9]+) bytes\\).*");
    const std::regex buffers("REQBUFS ([0-9]+) \\(([0-9]+) bytes\\)");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, streamOff)) {
            log.streamFrames += std::stoll(match[1]);
            log.streamDropped += std::stoll(match[2]);
        } else if (std::regex_match(line, match, lostFrame)) {
            log.lost.push_back(std::stoll(match[1]));
        } else if (std::regex_match(line, match, prepared)) {
            log.prepared = match[1];
            log.preparedBytes = std::stoll(match[2]);
        } else if (std::regex_match(line, match, buffers)) {
            log.buffers = std::stoi(match[1]);
            log.bufferBytes = std::stoll(match[2]);
        } else if (line.rfind("STREAMON ", 0) == 0) {
            ++log.streams;
        }
    }
    return log;
}

// The file as a player sees it (ffprobe): frames in its index (decoded and
// empty ones) and its rate.
struct FileProbe {
    long long frames = -1;
    double rate = 0.0;
    std::string raw;
};

FileProbe probeFile(const fs::path& avi)
{
    FileProbe probe;
    probe.raw = bench::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames,r_frame_rate "
        "-of default=noprint_wrappers=1 '" +
        avi.string() + "' 2>&1");
    std::smatch match;
    if (std::regex_search(probe.raw, match, std::regex("nb_frames=([0-9]+)")))
        probe.frames = std::stoll(match[1]);
    if (std::regex_search(probe.raw, match, std::regex("r_frame_rate=([0-9]+)/([0-9]+)")) &&
        std::stod(match[2]) > 0)
        probe.rate = std::stod(match[1]) / std::stod(match[2]);
    return probe;
}

std::string perSecond(double seconds, double recorded)
{
    return bench::fixed(recorded > 0.0 ? seconds / recorded : 0.0, 2);
}

std::string mib(double bytes)
{
    return bench::fixed(bytes / bench::kMiB, 1) + " MiB";
}

// The per-thread CPU line: by name, the program's unnamed threads by what
// the benchmark knows of them.
std::string threadLine(const std::map<pid_t, bench::ThreadCpuSampler::Spent>& spent,
                       pid_t captureThread, double recorded, double wholeProcess)
{
    struct Group {
        double seconds = 0.0;
        int threads = 0;
    };
    std::map<std::string, Group> groups;
    double attributed = 0.0;
    const std::string processName = [] {
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }();
    for (const auto& [id, thread] : spent) {
        std::string label = thread.name;
        if (id == getpid())
            label = "main (the benchmark's commands)";
        else if (id == captureThread && thread.name == processName)
            label = "capture loop (unnamed)";
        else if (thread.name == processName)
            label = thread.startedAfterBegin
                        ? "started by the recording (writer, encoders; unnamed)"
                        : "other unnamed";
        if (thread.name == "v4l2emu-device")
            label = "v4l2emu-device (the emulated device, not the program)";
        Group& group = groups[label];
        group.seconds += thread.seconds;
        ++group.threads;
        attributed += thread.seconds;
    }
    std::vector<std::pair<double, std::string>> ordered;
    for (const auto& [label, group] : groups)
        ordered.push_back(
            {group.seconds,
             label + " " + perSecond(group.seconds, recorded) +
                 (group.threads > 1 ? " (" + std::to_string(group.threads) + " threads)"
                                    : std::string())});
    std::sort(ordered.rbegin(), ordered.rend());
    std::string line;
    for (const auto& [seconds, text] : ordered)
        line += (line.empty() ? "" : ", ") + text;
    line += "; not seen by a sample (threads ended between samples) " +
            perSecond(std::max(0.0, wholeProcess - attributed), recorded);
    return line + " CPU s per recorded s";
}

} // namespace

int runCameraSession(const fs::path& folder, const CameraSessionRun& run)
{
    const std::string prefix = "camera_session_" + run.label + "_";
    const std::vector<std::string> names{"made",         "lost_device", "lost_reader",
                                         "lost_buffers", "file",        "cpu",
                                         "cpu_threads",  "cpu_device",  "peak_rss"};
    const auto notAvailable = [&](const std::string& reason) {
        for (const std::string& name : names)
            bench::figure(prefix + name, "n/a (" + reason + ")");
        if (run.productFigures) {
            bench::figure("recording_cpu", "n/a (" + reason + ")");
            bench::figure("recording_peak_rss", "n/a (" + reason + ")");
        }
    };

    bench::nameOpenCvWorkers("opencv-workers");
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    // The engine's errors ("Recording: N frames lost", a warning) are kept
    // for the detail line.
    std::ostringstream errors;
    std::streambuf* const savedErr = std::cerr.rdbuf(errors.rdbuf());
    Diagnostics sourceDiagnostics(std::cout, std::cout);
    auto observation = std::make_shared<SourceObservation>();
    auto cameras = std::make_unique<CameraSources>();
    cameras->setCaptureRequest({1920, 1080}, sourceDiagnostics);
    auto session = std::make_unique<BenchSession>(
        std::make_unique<ObservedSources>(std::move(cameras), observation));
    const std::string problem = session->begin(folder);
    if (!problem.empty()) {
        const bool ended = session->end();
        std::cerr.rdbuf(savedErr);
        notAvailable(problem);
        if (!ended)
            std::_Exit(2);
        return 2;
    }

    // From Record until the writer has closed the file.
    bench::ThreadCpuSampler threads;
    threads.begin();
    const double cpuStart = bench::ownCpuSeconds();
    const long long lostStart = observation->lost;
    const long long damagedStart = observation->damaged;
    session->commands().record();
    const double start = bench::nowSeconds();
    double nextPicture = start + run.pictureEvery;
    double nextSample = start;
    int pictures = 0;
    while (bench::nowSeconds() - start < run.seconds) {
        const double now = bench::nowSeconds();
        if (run.pictureEvery > 0.0 && now >= nextPicture) {
            session->commands().takePicture();
            ++pictures;
            nextPicture += run.pictureEvery;
        }
        if (now >= nextSample) {
            threads.sample();
            nextSample += 0.25;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session->commands().stop();
    const double stoppedAt = bench::nowSeconds();
    bool written = false;
    for (int waited = 0; waited < 600 * 4 && !written; ++waited) {
        written = session->workers().waitIdle({WorkerTracker::Kind::Writer},
                                              std::chrono::milliseconds(250));
        threads.sample();
    }
    const double writtenAt = bench::nowSeconds();
    const double cpu = bench::ownCpuSeconds() - cpuStart;
    const long long readerLost = observation->lost - lostStart;
    const long long damaged = observation->damaged - damagedStart;
    const long long peakRss = bench::ownPeakRss();
    const pid_t captureThread = observation->captureThread;
    const double nominal = observation->nominalRate;
    if (!written || !session->end()) {
        std::cerr.rdbuf(savedErr);
        notAvailable("the session did not end");
        std::_Exit(3);
    }
    std::cerr.rdbuf(savedErr);
    const long long bufferDropped = session->bufferDropped();
    const std::string warning = session->view().warning();
    const double recorded = stoppedAt - start;

    const fs::path avi = bench::lastFileIn(folder, ".avi");
    if (avi.empty()) {
        notAvailable("no recording was written; " + errors.str());
        return 1;
    }
    const SequenceCheck check = checkSequence(avi);
    if (check.first < 0) {
        notAvailable("no frame of " + avi.string() + " had a readable band");
        return 1;
    }
    const FileProbe probe = probeFile(avi);
    const DeviceLog device = readDeviceLog(run.deviceLog);
    const auto deviceThread = [&] {
        double seconds = 0.0;
        for (const auto& [id, thread] : threads.spent())
            if (thread.name == "v4l2emu-device")
                seconds += thread.seconds;
        return seconds;
    }();

    // The frames the device made while the recording ran: those numbered
    // from the file's first to its last.
    const long long made = check.last - check.first + 1;
    long long lostInSpan = 0;
    for (const long long number : device.lost)
        lostInSpan += number >= check.first && number <= check.last;
    const long long emptyChunks = probe.frames >= 0 ? probe.frames - check.frames : -1;
    const long long unaccounted = check.lost - lostInSpan - std::max(0LL, emptyChunks);
    // Empty chunks before the first or after the last decoded frame are no
    // gap between band numbers.
    const std::string accounting =
        unaccounted >= 0 ? std::to_string(unaccounted) + " not accounted for above"
                         : "all accounted for; " + std::to_string(-unaccounted) +
                               " of the empty chunks lie before the first or after the last "
                               "decoded frame";
    const double deviceSeconds = nominal > 0.0 ? made / nominal : 0.0;
    const double playing = probe.rate > 0.0 && probe.frames >= 0 ? probe.frames / probe.rate : 0.0;

    bench::figure(prefix + "made",
                  std::to_string(made) + " frames while recording (band numbers " +
                      std::to_string(check.first) + ".." + std::to_string(check.last) + ", " +
                      bench::fixed(deviceSeconds, 1) + " s at " + bench::fixed(nominal, 2) +
                      " fps); " + std::to_string(device.streamFrames) + " in the whole session (" +
                      std::to_string(device.streams) + " stream" +
                      (device.streams == 1 ? "" : "s") + ")");
    bench::figure(prefix + "lost_device",
                  std::to_string(lostInSpan) + " of " + std::to_string(made) +
                      " while recording (no free driver buffer: the reader did not dequeue in "
                      "time); " +
                      std::to_string(device.streamDropped) + " in the whole session");
    bench::figure(prefix + "lost_reader",
                  std::to_string(readerLost) +
                      " from Record to the file's close (FrameSource::lostFrames(): the capture "
                      "loop fell behind the reader's queue); " +
                      std::to_string(damaged) + " damaged");
    bench::figure(prefix + "lost_buffers",
                  std::to_string(bufferDropped) +
                      " dropped at the recording buffers' cap (the encoders fell behind); " +
                      (emptyChunks >= 0 ? std::to_string(emptyChunks) : std::string("n/a")) +
                      " empty chunks in the file (the reader's and the buffers' losses keep their "
                      "places)");
    if (probe.frames < 0 || probe.rate <= 0.0) {
        bench::figure(prefix + "file", "n/a (ffprobe told no frame count or rate: " +
                                           std::regex_replace(probe.raw, std::regex("\n"), " ") +
                                           ")");
    } else {
        bench::figure(prefix + "file",
                      std::to_string(probe.frames) + " frames (" + std::to_string(check.frames) +
                          " decoded, " + std::to_string(std::max(0LL, emptyChunks)) +
                          " empty) at " + bench::fixed(probe.rate, 3) + " fps: plays " +
                          bench::fixed(playing, 2) + " s for " + bench::fixed(deviceSeconds, 2) +
                          " s of the device's frames (" +
                          bench::fixed(deviceSeconds > 0.0 ? playing / deviceSeconds : 0.0, 3) +
                          " x); Record to Stop " + bench::fixed(recorded, 2) +
                          " s; band: " + std::to_string(check.lost) + " missing (" + accounting +
                          "), " + std::to_string(check.repeated) + " repeated, " +
                          std::to_string(check.unreadable) + " unreadable");
    }
    bench::figure(prefix + "cpu",
                  perSecond(cpu - deviceThread, recorded) +
                      " CPU s per recorded s (whole process " + perSecond(cpu, recorded) +
                      " less the emulated device's thread; " + bench::fixed(cpu - deviceThread, 1) +
                      " CPU s from Record to " + "the file's close, " + bench::fixed(recorded, 1) +
                      " s recorded)");
    bench::figure(prefix + "cpu_threads",
                  threadLine(threads.spent(), captureThread, recorded, cpu));
    bench::figure(prefix + "cpu_device",
                  perSecond(deviceThread, recorded) +
                      " CPU s per recorded s (the emulated device's thread \"v4l2emu-device\": "
                      "copying prepared frames and stamping the band; not counted above)");
    const std::string memoryParts =
        "of it the emulated device's prepared frames " +
        (device.preparedBytes >= 0
             ? mib(static_cast<double>(device.preparedBytes)) + " (" + device.prepared + ")"
             : std::string("(not logged)")) +
        " and its " + std::to_string(device.buffers) + " driver buffers " +
        (device.bufferBytes >= 0 ? mib(static_cast<double>(device.bufferBytes))
                                 : std::string("(not logged)"));
    const double withoutPrepared =
        static_cast<double>(peakRss - std::max(0LL, device.preparedBytes));
    bench::figure(prefix + "peak_rss", mib(static_cast<double>(peakRss)) + " VmHWM (" +
                                           memoryParts + "; without the prepared frames " +
                                           mib(withoutPrepared) + ")");
    bench::detail("pictures asked for: " + std::to_string(pictures) +
                  ", written: " + std::to_string(bench::countFiles(folder, ".jpg")) +
                  "; frames the loop read: " + std::to_string(observation->framesRead.load()) +
                  "; writer done " + bench::fixed(writtenAt - stoppedAt, 1) + " s after Stop" +
                  (warning.empty() ? std::string() : "; warning line: \"" + warning + "\""));
    if (!errors.str().empty())
        bench::detail("standard error: " +
                      std::regex_replace(errors.str(), std::regex("\n"), " / "));

    if (run.productFigures) {
        bench::figure("recording_cpu", perSecond(cpu - deviceThread, recorded) +
                                           " CPU s per recorded s (" + run.productSource +
                                           ": the whole process less the emulated device's "
                                           "thread: reader, live view, a picture every " +
                                           bench::fixed(run.pictureEvery, 0) + " s, writer)");
        bench::figure("recording_peak_rss", mib(static_cast<double>(peakRss)) + " VmHWM for " +
                                                bench::fixed(recorded, 0) + " s of " +
                                                run.productSource + " (" + memoryParts +
                                                "; without the prepared frames " +
                                                mib(withoutPrepared) + ")");
    }
    fs::remove_all(folder, error);
    return 0;
}
