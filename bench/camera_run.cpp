// The camera figures. The reader's own thread is named "pelmor-grab" and the
// emulated device's "v4l2emu-device", so their CPU time is read per thread
// from /proc; the capture loop's side is the calling thread's CPU clock.
//
// camera_pass_cost: CPU milliseconds per frame of the reader (dequeue,
// decode or colour conversion, copy into a frame of its own) and of the
// loop's side (read from the queue, the live view's resize and colour
// conversion). camera_reader_cpu: the reader thread's share of one core.
// camera_lost_frames_1080p60: of the frames the device made during a
// recording with a picture every 2 s, how many the file lacks, and where
// they went: not dequeued in time by the reader (the device had no free
// buffer), dropped from the reader's queue (the loop fell behind), or
// dropped by the recording buffers (the writer fell behind).

#include "camera_run.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "bench_session.h"
#include "bench_support.h"
#include "capture/frame_drawing.h"
#include "recording_run.h"
#include "sources/camera_sources.h"
#include "sources/video_source_reader.h"

namespace fs = std::filesystem;

namespace {

// CPU seconds of the threads of this process with that name.
double threadCpuSeconds(const std::string& name)
{
    double seconds = 0.0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis: state is field 3,
        // utime 14, stime 15.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double utime = 0.0, stime = 0.0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14)
                utime = std::stod(field);
            if (index == 15) {
                stime = std::stod(field);
                break;
            }
        }
        seconds += (utime + stime) / tick;
    }
    return seconds;
}

double ownCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long long deviceDrops(const fs::path& log)
{
    long long drops = 0;
    std::ifstream in(log);
    const std::regex line("STREAMOFF after [0-9]+ frames, ([0-9]+) without a free buffer");
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            drops += std::stoll(match[1]);
    }
    return drops;
}

} // namespace

int runCameraPassCost(const std::string& label, double seconds)
{
    Diagnostics diagnostics(std::cout, std::cout);
    VideoSourceReader reader(0, 0, {}, CaptureSize{1920, 1080}, &diagnostics);
    if (!reader.start() || !reader.read(5000)) {
        bench::figure("camera_pass_cost_" + label, "n/a (the emulated device gave no frame)");
        bench::figure("camera_reader_cpu_" + label, "n/a (the emulated device gave no frame)");
        return 1;
    }
    const double grab0 = threadCpuSeconds("pelmor-grab");
    const double device0 = threadCpuSeconds("v4l2emu-device");
    const double own0 = ownCpuSeconds();
    const double start = bench::nowSeconds();
    const long long lost0 = reader.lostFrames();
    long long frames = 0;
    while (bench::nowSeconds() - start < seconds) {
        const std::optional<VideoFrame> frame = reader.read(1000);
        if (!frame)
            continue;
        ++frames;
        const cv::Mat shown = liveViewImage(*frame);
        (void)shown;
    }
    const double wall = bench::nowSeconds() - start;
    const double grab = threadCpuSeconds("pelmor-grab") - grab0;
    const double device = threadCpuSeconds("v4l2emu-device") - device0;
    const double own = ownCpuSeconds() - own0;
    const long long lost = reader.lostFrames() - lost0;
    reader.stop();
    if (frames == 0) {
        bench::figure("camera_pass_cost_" + label, "n/a (no frame in the measured time)");
        return 1;
    }
    bench::figure("camera_pass_cost_" + label,
                  bench::fixed(grab / frames * 1000.0, 2) + " ms reader + " +
                      bench::fixed(own / frames * 1000.0, 2) +
                      " ms loop (read, live image) per frame; " + std::to_string(frames) +
                      " frames in " + bench::fixed(wall, 1) + " s (" +
                      bench::fixed(frames / wall, 1) + " fps), " + std::to_string(lost) +
                      " lost from the queue");
    bench::figure("camera_reader_cpu_" + label,
                  bench::fixed(grab / wall * 100.0, 1) +
                      " % of one core (grab thread); the emulated device's own thread " +
                      bench::fixed(device / wall * 100.0, 1) + " %");
    return 0;
}

int runCameraRecording(const fs::path& folder, double seconds, const fs::path& deviceLog,
                       const std::string& label)
{
    const std::string name = "camera_lost_frames_" + label;
    // The engine's errors ("Recording: N frames lost") are read back here.
    std::ostringstream errors;
    std::streambuf* const savedErr = std::cerr.rdbuf(errors.rdbuf());
    Diagnostics sourceDiagnostics(std::cout, std::cout);
    auto sources = std::make_unique<CameraSources>();
    sources->setCaptureRequest({1920, 1080}, sourceDiagnostics);
    auto session = std::make_unique<BenchSession>(std::move(sources));
    const std::string problem = session->begin(folder);
    if (!problem.empty()) {
        std::cerr.rdbuf(savedErr);
        bench::figure(name, "n/a (" + problem + ")");
        if (!session->end())
            std::_Exit(2);
        return 2;
    }
    session->commands().record();
    const double start = bench::nowSeconds();
    int pictures = 0;
    while (bench::nowSeconds() - start < seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        session->commands().takePicture();
        ++pictures;
    }
    session->commands().stop();
    if (!session->workers().waitIdle({WorkerTracker::Kind::Writer}, std::chrono::seconds(300)) ||
        !session->end()) {
        std::cerr.rdbuf(savedErr);
        bench::figure(name, "n/a (the session did not end)");
        std::_Exit(3);
    }
    std::cerr.rdbuf(savedErr);

    const fs::path avi = bench::lastFileIn(folder, ".avi");
    if (avi.empty()) {
        bench::figure(name, "n/a (no recording was written)");
        return 1;
    }
    const SequenceCheck check = checkSequence(avi);
    std::smatch match;
    const std::string errorText = errors.str();
    const std::string lines = session->diagnosticLines();
    const long long queueLost =
        std::regex_search(errorText, match, std::regex("Recording: ([0-9]+) frames lost"))
            ? std::stoll(match[1])
            : 0;
    const long long bufferDropped =
        std::regex_search(lines, match, std::regex("dropped frames: ([0-9]+)"))
            ? std::stoll(match[1])
            : 0;
    const long long made = check.last >= check.first ? check.last - check.first + 1 : 0;
    bench::figure(name, std::to_string(check.lost) + " of " + std::to_string(made) + " frames (" +
                            bench::fixed(made > 0 ? 100.0 * check.lost / made : 0.0, 2) +
                            " %) in " + bench::fixed(seconds, 0) + " s, " +
                            std::to_string(pictures) + " pictures; " +
                            std::to_string(check.repeated) + " repeated, " +
                            std::to_string(check.unreadable) + " unreadable");
    bench::detail("where frames went: device without a free buffer (reader late) " +
                  std::to_string(deviceDrops(deviceLog)) + " over the whole run; reader queue " +
                  "overflow (loop late) " + std::to_string(queueLost) +
                  "; recording buffers' cap (writer late) " + std::to_string(bufferDropped));
    return 0;
}
