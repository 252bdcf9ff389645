// The camera figures. The reader's own thread is named "pelmor-grab" and the
// emulated device's "v4l2emu-device", so their CPU time is read per thread
// from /proc; the capture loop's side is the calling thread's CPU clock.
//
// camera_pass_cost: CPU milliseconds per frame of the reader (dequeue,
// decode or colour conversion, copy into a frame of its own) and of the
// loop's side (read from the queue, the live view's resize and colour
// conversion). camera_reader_cpu: the reader thread's share of one core.
// (What a whole session with a recording costs and loses on this path:
// camera_session.cpp.)

#include "camera_run.h"

#include <time.h>

#include <iostream>

#include "base/diagnostics.h"
#include "bench_support.h"
#include "capture/frame_drawing.h"
#include "sources/video_source_reader.h"
#include "thread_cpu.h"

namespace {

double ownCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace

int runCameraPassCost(const std::string& label, double seconds)
{
    bench::nameOpenCvWorkers("opencv-workers"); // not counted as the reader's or the device's
    Diagnostics diagnostics(std::cout, std::cout);
    VideoSourceReader reader(0, 0, {}, CaptureSize{1920, 1080}, &diagnostics);
    if (!reader.start() || !reader.read(5000)) {
        bench::figure("camera_pass_cost_" + label, "n/a (the emulated device gave no frame)");
        bench::figure("camera_reader_cpu_" + label, "n/a (the emulated device gave no frame)");
        return 1;
    }
    const double grab0 = bench::threadCpuSeconds("pelmor-grab");
    const double device0 = bench::threadCpuSeconds("v4l2emu-device");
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
    const double grab = bench::threadCpuSeconds("pelmor-grab") - grab0;
    const double device = bench::threadCpuSeconds("v4l2emu-device") - device0;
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
