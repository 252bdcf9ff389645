// encode_ratio: how fast the program's recording path writes frames,
// against ffmpeg encoding the same raw frames with the same codec settings.
//
// The program's side (A) is the real recording writer (runRecordingWriter)
// draining 300 buffered 1920 x 1080 frames into the AVI file it opens itself
// from the start the capture loop describes (DIVX, 29 fps), timed from the
// writer's start to its end (file closed). Its 2 s rests between buffers are
// skipped (SkippingClock), so only the writing counts. The reference (B) is ffmpeg with one
// encoding thread on the same frames read from a raw file, with the writer's codec, tag, bit rate,
// qmin and GOP; C is the same with -threads 0. Rounds run A B C, A B C, ...
// and the median of the per-round ratios A/B is reported.
//
// The frames are the noisy pattern (what a camera delivers) for encode_ratio
// and the demo's smooth test pattern for encode_ratio_smooth.
// encode_fps_4k: the program's side alone on 3840 x 2160 noisy frames.
//
// Threads: the writer runs on the calling thread (its encoder on slice
// threads of its own); ffmpeg is a child process.

#include "encode_ratio.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/diagnostics.h"
#include "base/recording_journal.h"
#include "bench_support.h"
#include "capture/avi_writer.h"
#include "capture/capture_files.h"
#include "capture/recording_buffers.h"
#include "capture/recording_writer.h"
#include "noisy_pattern.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 300;

struct ProgramRun {
    bool ok = false;
    double seconds = 0.0;
    double cpuSeconds = 0.0; // of the whole process while the writer ran
    std::string problem;
};

ProgramRun writeWithProgram(const std::vector<cv::Mat>& frames, const fs::path& path)
{
    ProgramRun run;
    std::error_code ignored;
    fs::remove(path, ignored);
    // The writer names its file in the session's folder; it becomes `path`
    // once written.
    const fs::path sessionFolder = path.parent_path() / (path.stem().string() + ".session");
    fs::remove_all(sessionFolder, ignored);
    fs::create_directories(sessionFolder, ignored);

    CaptureLimits limits;
    limits.bufferCapBytes = 8LL << 30;
    RecordingBuffers buffers(limits.bufferCapBytes);
    bench::FakeSessionView view;
    WarningLine warning(view);
    bench::NullCommands commands;
    bench::SkippingClock clock;
    RecordingJournal journal{fs::path()}; // none kept
    std::ostringstream out;
    std::ostringstream err;
    Diagnostics diagnostics(out, err);

    // What the recorder's start and the capture loop's first frame do: a
    // new token, and the recording's start (folder, the measured rate minus
    // one) described with its first frame.
    const RecordingBuffers::Generation generation = buffers.openToken();
    RecordingBuffers::Start recordingStart;
    recordingStart.folder = sessionFolder;
    recordingStart.referenceNumber = "BENCH";
    recordingStart.session = 1;
    recordingStart.rate = capture_files::recordingRate(bench::kRate, bench::kRate);
    recordingStart.wakeFrames = static_cast<int>(bench::kRate);
    recordingStart.firstFrame = frames.front();
    if (!buffers.describeStart(generation, std::move(recordingStart))) {
        run.problem = "the recording's start was not taken";
        return run;
    }
    for (const cv::Mat& frame : frames) {
        if (buffers.put(generation, frame) != RecordingBuffers::PutResult::Buffered) {
            run.problem = "a frame was not buffered";
            return run;
        }
    }
    // Stopped before the writer starts: it writes everything out once and ends.
    buffers.requestStop(generation);

    const WriterContext context{buffers, warning,     commands, view,
                                clock,   diagnostics, limits,   journal};
    const double start = bench::nowSeconds();
    const double cpuStart = bench::ownCpuSeconds();
    runRecordingWriter(context, generation);
    run.seconds = bench::nowSeconds() - start;
    run.cpuSeconds = bench::ownCpuSeconds() - cpuStart;

    if (!err.str().empty() || !view.warning().empty()) {
        run.problem = "the writer reported: " + err.str() + view.warning();
        return run;
    }
    const fs::path written = bench::lastFileIn(sessionFolder, ".avi");
    if (written.empty() || bench::countFiles(sessionFolder, ".avi") != 1) {
        run.problem = "the writer did not leave one file in " + sessionFolder.string();
        return run;
    }
    std::error_code moveError;
    fs::rename(written, path, moveError);
    fs::remove_all(sessionFolder, ignored);
    if (moveError) {
        run.problem = "the recording could not be moved to " + path.string();
        return run;
    }
    std::error_code sizeError;
    if (fs::file_size(path, sizeError) == 0 || sizeError) {
        run.problem = "the recording is empty";
        return run;
    }
    run.ok = true;
    return run;
}

bool writeRawFrames(const std::vector<cv::Mat>& frames, const fs::path& path)
{
    std::ofstream raw(path, std::ios::binary | std::ios::trunc);
    for (const cv::Mat& frame : frames) {
        const cv::Mat continuous = frame.isContinuous() ? frame : frame.clone();
        raw.write(reinterpret_cast<const char*>(continuous.data),
                  static_cast<std::streamsize>(continuous.total() * continuous.elemSize()));
    }
    return static_cast<bool>(raw);
}

bench::ChildRun runReference(const fs::path& raw, const fs::path& out, const std::string& bitRate,
                             const std::string& threads, const fs::path& log)
{
    const std::vector<std::string> argv = {
        "ffmpeg",   "-nostdin",   "-hide_banner", "-loglevel", "error",     "-y",    "-f",
        "rawvideo", "-pix_fmt",   "bgr24",        "-s",        "1920x1080", "-r",    "29",
        "-i",       raw.string(), "-c:v",         "mpeg4",     "-vtag",     "DIVX",  "-threads",
        threads,    "-b:v",       bitRate,        "-bt",       bitRate,     "-qmin", "3",
        "-g",       "12",         "-f",           "avi",       out.string()};
    return bench::runChild(argv, log.string());
}

std::string headroom(double fps, double target)
{
    const double factor = fps / target;
    return bench::fixed(factor, 2) + "x of " + bench::fixed(target, 0) + " fps (" +
           (factor > 1.0 ? "headroom " + bench::fixed(100.0 * (factor - 1.0), 0) + "%"
                         : "short by " + bench::fixed(100.0 * (1.0 - factor), 0) + "%") +
           ")";
}

std::string g_ratioName = "encode_ratio";

void notAvailable(const std::string& reason)
{
    bench::figure(g_ratioName, "n/a (" + reason + ")");
}

std::vector<cv::Mat> framesOf(bool noisy)
{
    return noisy ? bench::noisyFrames(bench::kWidth, bench::kHeight, kFrames)
                 : bench::renderPatternFrames(kFrames);
}

} // namespace

int writeRawPattern(const fs::path& file, bool noisy)
{
    const std::vector<cv::Mat> frames = framesOf(noisy);
    return static_cast<int>(frames.size()) == kFrames && writeRawFrames(frames, file) ? 0 : 1;
}

int runEncodeRatio(const fs::path& folder, int rounds, bool noisy, bool programOnly)
{
    g_ratioName = noisy ? "encode_ratio" : "encode_ratio_smooth";
    std::error_code error;
    fs::create_directories(folder, error);
    const std::vector<cv::Mat> frames = framesOf(noisy);
    if (static_cast<int>(frames.size()) != kFrames) {
        notAvailable("the test pattern gave too few frames");
        return 1;
    }
    if (programOnly) {
        // For profiling the program's side alone: no raw file, no ffmpeg. A
        // profiler attaches on the first line, once the frames are rendered.
        bench::detail("frames ready");
        for (int round = 1; round <= rounds; ++round) {
            const ProgramRun a = writeWithProgram(frames, folder / "program.avi");
            if (!a.ok) {
                notAvailable("program run failed: " + a.problem);
                return 1;
            }
            bench::detail("round " + std::to_string(round) + ": program " +
                          bench::fixed(kFrames / a.seconds, 1) + " fps");
        }
        return 0;
    }
    const fs::path raw = folder / "frames.bgr";
    if (!writeRawFrames(frames, raw)) {
        notAvailable("the raw frames could not be written to " + raw.string());
        return 1;
    }
    if (bench::commandOutput("command -v ffmpeg").empty()) {
        notAvailable("ffmpeg is not installed");
        return 1;
    }

    const fs::path programFile = folder / "program.avi";
    std::string bitRate;
    std::vector<double> programFps;
    std::vector<double> single;
    std::vector<double> multi;
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        const ProgramRun a = writeWithProgram(frames, programFile);
        if (!a.ok) {
            notAvailable("program run failed: " + a.problem);
            return 1;
        }
        if (bitRate.empty())
            bitRate = std::to_string(
                AviWriter::plan(capture_files::recordingRate(bench::kRate, bench::kRate),
                                cv::Size(bench::kWidth, bench::kHeight))
                    .bitRate);
        const bench::ChildRun b = runReference(raw, folder / "reference-threads1.avi", bitRate, "1",
                                               folder / "ffmpeg-threads1.log");
        const bench::ChildRun c = runReference(raw, folder / "reference-threads0.avi", bitRate, "0",
                                               folder / "ffmpeg-threads0.log");
        if (b.status != 0 || c.status != 0) {
            notAvailable("ffmpeg failed, see " + (folder / "ffmpeg-threads1.log").string());
            return 1;
        }
        programFps.push_back(kFrames / a.seconds);
        single.push_back(kFrames / b.seconds);
        multi.push_back(kFrames / c.seconds);
        ratios.push_back(programFps.back() / single.back());
        // CPU time over wall time: how many cores each side kept busy.
        const auto cores = [](double cpu, double wall) {
            return " (" + bench::fixed(cpu / wall, 2) + " cores busy)";
        };
        bench::detail("round " + std::to_string(round) + ": program " +
                      bench::fixed(programFps.back(), 1) + " fps" + cores(a.cpuSeconds, a.seconds) +
                      ", ffmpeg -threads 1 " + bench::fixed(single.back(), 1) + " fps" +
                      cores(b.cpuSeconds, b.seconds) + ", ffmpeg -threads 0 " +
                      bench::fixed(multi.back(), 1) + " fps" + cores(c.cpuSeconds, c.seconds) +
                      ", ratio " + bench::fixed(ratios.back(), 3));
    }

    const double ratio = bench::median(ratios);
    const double programRate = bench::median(programFps);
    const double singleRate = bench::median(single);
    const double multiRate = bench::median(multi);
    const std::string mbits =
        bench::fixed(static_cast<double>(fs::file_size(programFile, error)) * 8.0 /
                         (kFrames / capture_files::recordingRate(bench::kRate, bench::kRate)) / 1e6,
                     1);
    bench::figure(g_ratioName, bench::fixed(ratio, 2) + " (program " +
                                   bench::fixed(programRate, 1) + " fps / ffmpeg -threads 1 " +
                                   bench::fixed(singleRate, 1) + " fps; median of " +
                                   std::to_string(rounds) + " interleaved rounds, " +
                                   std::to_string(kFrames) + (noisy ? " noisy" : " smooth") +
                                   " frames 1920x1080, file " + mbits + " Mbit/s)");
    if (noisy) {
        bench::figure("encode_fps_program", bench::fixed(programRate, 1) + " fps; " +
                                                headroom(programRate, 30.0) + ", " +
                                                headroom(programRate, 60.0));
        bench::figure("encode_fps_ffmpeg_threads1", bench::fixed(singleRate, 1) + " fps");
        bench::figure("encode_fps_ffmpeg_threads0", bench::fixed(multiRate, 1) + " fps");
    }
    fs::remove(raw, error);
    return 0;
}

int runEncode4k(const fs::path& folder, int rounds)
{
    constexpr int kFrames4k = 60;
    std::error_code error;
    fs::create_directories(folder, error);
    const std::vector<cv::Mat> frames = bench::noisyFrames(3840, 2160, kFrames4k);
    std::vector<double> fps;
    std::vector<double> cores;
    for (int round = 1; round <= rounds; ++round) {
        const ProgramRun run = writeWithProgram(frames, folder / "program-4k.avi");
        if (!run.ok) {
            bench::figure("encode_fps_4k", "n/a (program run failed: " + run.problem + ")");
            return 1;
        }
        fps.push_back(kFrames4k / run.seconds);
        cores.push_back(run.cpuSeconds / run.seconds);
    }
    bench::figure("encode_fps_4k",
                  bench::fixed(bench::median(fps), 1) + " fps (" + std::to_string(kFrames4k) +
                      " noisy frames 3840x2160, median of " + std::to_string(rounds) + "; " +
                      bench::fixed(bench::median(cores), 2) + " cores busy; " +
                      headroom(bench::median(fps), 30.0) + ")");
    fs::remove_all(folder, error);
    return 0;
}
