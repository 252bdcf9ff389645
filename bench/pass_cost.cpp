// pass_cost_live and pass_cost_recording: the capture thread's work of one
// pass, measured pass by pass with Google Benchmark driving the loop.
//
// A pass here is the capture loop's pass with the full-screen view closed and
// no picture asked for: the request checks, the read of a frame the source
// has ready, the recording step's look at the recording fed, the live image
// (resize to 1067 x 600 and BGR to RGB), the hand-over into the real session
// window's newest-only mailbox (video::update), the count step, and, while
// recording, the put into the frame buffers. The key poll's 2 ms wait is
// left out: it is idle time, not work.
//
// Threads: everything runs on the main thread, which is also the GUI thread;
// between two passes (outside the timing) it delivers the posted live frame,
// and the recorder's start and the writer's end of a recording are played
// around each recording pass, without encoding.

#include "pass_cost.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "bench_support.h"
#include "capture/capture_loop.h"
#include "capture/fps_counter.h"
#include "capture/frame_drawing.h"
#include "capture/recording_buffers.h"
#include "control/session_requests.h"
#include "ports/video_sources.h"
#include "ui/kit/attachment.h"
#include "ui/sessionwindow/session_window.h"

namespace {

constexpr int kPreparedFrames = 30;

// A source whose next frame is always ready: hands out pre-rendered frames
// in turn, as a reader hands out the frame its grab thread has buffered.
class ReadyFrameSource final : public FrameSource {
  public:
    explicit ReadyFrameSource(std::vector<cv::Mat> frames) : m_frames(std::move(frames)) {}
    bool start() override { return !m_frames.empty(); }
    std::optional<VideoFrame> read(int) override
    {
        if (m_frames.empty())
            return std::nullopt;
        const cv::Mat& frame = m_frames[m_next];
        m_next = (m_next + 1) % m_frames.size();
        return frame;
    }
    double width() const override { return bench::kWidth; }
    double height() const override { return bench::kHeight; }
    double nominalRate() const override { return bench::kRate; }
    void stop() override {}

  private:
    std::vector<cv::Mat> m_frames;
    std::size_t m_next = 0;
};

struct PassSamples {
    std::vector<double> ms;
};

// What the passes work on; built once on the main thread.
class PassBench {
  public:
    PassBench(QApplication& app, std::vector<cv::Mat> frames)
        : m_app(app), m_source(std::move(frames)),
          m_view(m_attachment, m_diagnostics, [] { return FootPedalType{}; }), m_buffers(8LL << 30),
          m_fps(m_clock)
    {
        m_source.start();
        m_fps.start();
    }

    // One pass, in the capture loop's step order.
    void pass()
    {
        if (m_requests.quit.isOn())
            return;
        const std::optional<VideoFrame> frame = m_source.read(readTimeoutMs(bench::kRate));
        if (!frame)
            return;
        if (m_requests.takePicture.isOn())
            return; // never on here
        const RecordingBuffers::Generation generation = m_buffers.feedingGeneration();
        if (generation != 0)
            m_buffers.put(generation, *frame);
        if (!m_requests.fullScreen.isOn())
            m_view.update(liveViewImage(*frame));
        if (m_requests.endSession.isOn())
            return; // never on here
        m_fps.update();
    }

    // Between passes: the GUI thread shows the frame.
    void betweenPasses() { m_app.processEvents(); }

    // Whether the next pass records: the recorder opens a recording's token
    // for it; the writer's end closes the token and lets its frames go.
    void setRecording(bool on)
    {
        if (on) {
            if (m_generation == 0)
                m_generation = m_buffers.openToken();
        } else {
            endRecording();
        }
    }

    void endRecording()
    {
        if (m_generation == 0)
            return;
        for (const VideoFrame& frame : m_buffers.closeToken(m_generation).frames)
            m_buffers.release(frame);
        m_generation = 0;
    }

    ReadyFrameSource& source() { return m_source; }
    SessionWindow& view() { return m_view; }
    RecordingBuffers& buffers() { return m_buffers; }
    RecordingBuffers::Generation generation() const { return m_generation; }
    QApplication& app() { return m_app; }

  private:
    QApplication& m_app;
    std::ostringstream m_out;
    std::ostringstream m_err;
    Diagnostics m_diagnostics{m_out, m_err};
    Attachment m_attachment;
    SystemClock m_clock;
    SessionRequests m_requests;
    ReadyFrameSource m_source;
    SessionWindow m_view;
    RecordingBuffers m_buffers;
    RecordingBuffers::Generation m_generation = 0;
    FpsCounter m_fps;
};

// Live and recording passes alternate, so both meet the same load of a
// shared machine; the iteration's time is the sum of the two.
void timedPasses(benchmark::State& state, PassBench& bench, PassSamples& live,
                 PassSamples& recording)
{
    live.ms.clear();
    recording.ms.clear();
    live.ms.reserve(static_cast<std::size_t>(state.max_iterations));
    recording.ms.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        for (PassSamples* samples : {&live, &recording}) {
            const bool recordingPass = samples == &recording;
            state.PauseTiming();
            bench.setRecording(recordingPass);
            state.ResumeTiming();
            const double start = bench::nowSeconds();
            bench.pass();
            samples->ms.push_back((bench::nowSeconds() - start) * 1000.0);
            state.PauseTiming();
            bench.betweenPasses();
            state.ResumeTiming();
        }
    }
    bench.endRecording();
    state.counters["live_median_ms"] = bench::median(live.ms);
    state.counters["live_p99_ms"] = bench::quantile(live.ms, 0.99);
    state.counters["rec_median_ms"] = bench::median(recording.ms);
    state.counters["rec_p99_ms"] = bench::quantile(recording.ms, 0.99);
}

void printPassFigure(const std::string& name, const PassSamples& samples)
{
    if (samples.ms.empty()) {
        bench::figure(name, "n/a (no passes were timed)");
        return;
    }
    const double med = bench::median(samples.ms);
    const double p99 = bench::quantile(samples.ms, 0.99);
    const auto percent = [](double ms, double period) {
        return bench::fixed(100.0 * ms / period, 1) + "%";
    };
    bench::figure(name, bench::fixed(med, 2) + " ms median, " + bench::fixed(p99, 2) + " ms p99; " +
                            percent(med, bench::kFramePeriod30Ms) + " / " +
                            percent(p99, bench::kFramePeriod30Ms) + " of the 30 fps period, " +
                            percent(med, bench::kFramePeriod60Ms) + " / " +
                            percent(p99, bench::kFramePeriod60Ms) + " of the 60 fps period (" +
                            std::to_string(samples.ms.size()) + " passes)");
}

} // namespace

int runPassCost(int argc, char** argv, QApplication& app, int passes)
{
    std::vector<cv::Mat> frames = bench::renderPatternFrames(kPreparedFrames);
    if (frames.empty()) {
        bench::figure("pass_cost_live", "n/a (the test pattern gave no frames)");
        bench::figure("pass_cost_recording", "n/a (the test pattern gave no frames)");
        return 1;
    }
    const cv::Mat sample = frames.front();
    cv::Mat resizedSample;
    cv::resize(sample, resizedSample, cv::Size(kLiveViewWidth, kLiveViewHeight));
    const cv::Mat rgbSample = liveViewImage(sample);

    auto passBench = std::make_unique<PassBench>(app, std::move(frames));
    PassBench& bench = *passBench;
    PassSamples live;
    PassSamples recording;

    benchmark::RegisterBenchmark(
        "pass_cost/live+recording",
        [&](benchmark::State& state) { timedPasses(state, bench, live, recording); })
        ->Iterations(passes)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    // The pieces of a pass, for where its time goes.
    benchmark::RegisterBenchmark("step/read_ready_frame",
                                 [&](benchmark::State& state) {
                                     for (auto _ : state)
                                         benchmark::DoNotOptimize(bench.source().read(0));
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("step/resize_1067x600",
                                 [&](benchmark::State& state) {
                                     cv::Mat out;
                                     for (auto _ : state) {
                                         cv::resize(sample, out,
                                                    cv::Size(kLiveViewWidth, kLiveViewHeight));
                                         benchmark::DoNotOptimize(out.data);
                                     }
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("step/bgr2rgb_1067x600",
                                 [&](benchmark::State& state) {
                                     cv::Mat out;
                                     for (auto _ : state) {
                                         cv::cvtColor(resizedSample, out, cv::COLOR_BGR2RGB);
                                         benchmark::DoNotOptimize(out.data);
                                     }
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("step/live_handover",
                                 [&](benchmark::State& state) {
                                     for (auto _ : state) {
                                         bench.view().update(rgbSample);
                                         state.PauseTiming();
                                         bench.app().processEvents();
                                         state.ResumeTiming();
                                     }
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "step/buffer_put",
        [&](benchmark::State& state) {
            RecordingBuffers& buffers = bench.buffers();
            const RecordingBuffers::Generation generation = buffers.openToken();
            int sincePut = 0;
            for (auto _ : state) {
                buffers.put(generation, sample);
                if (++sincePut == 30) {
                    state.PauseTiming();
                    sincePut = 0;
                    for (const VideoFrame& frame :
                         buffers.switchFrom(generation, buffers.activeBuffer()))
                        buffers.release(frame);
                    state.ResumeTiming();
                }
            }
            for (const VideoFrame& frame : buffers.closeToken(generation).frames)
                buffers.release(frame);
        })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printPassFigure("pass_cost_live", live);
    printPassFigure("pass_cost_recording", recording);
    return 0;
}
