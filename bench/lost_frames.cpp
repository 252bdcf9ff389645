// Recordings of real-world content at the sizes and rates of capture cards,
// through the real capture loop (live view on), frame buffers and recording
// writer, with a picture every 5 s: what an operator does during a
// procedure. Each runs in a child process of its own, so that its peak
// resident memory and CPU time are the recording's alone.
//
// bgr_fed_lost_frames_<name>: the source numbers its frames by when they were due
// (a camera does not wait), so a frame the program did not take in time, or
// dropped at the buffers' cap, is a gap in the decoded recording.
// bgr_fed_recording_cpu: CPU seconds of the whole process per recorded
// second. These runs feed the engine BGR frames, so the reader's work on a
// camera's format is not in them: the product's figures (recording_cpu,
// recording_peak_rss) come from the camera sessions (camera_session.cpp).

#include "lost_frames.h"

#include <fstream>
#include <iostream>
#include <thread>

#include "bench_session.h"
#include "noisy_pattern.h"
#include "recording_run.h"

namespace fs = std::filesystem;

namespace {

// The rate is rounded to whole frames for the printed text only: 1920 by 1080 at 29.97 reads
// "1920x1080 30 fps".
std::string sizeName(const NoisyRun& run)
{
    return std::to_string(run.width) + "x" + std::to_string(run.height) + " " +
           bench::fixed(run.fps, 0) + " fps";
}

} // namespace

// The exit status tells the parent how far the run came: 2 when the session did not begin, 4 when
// it ran but left no .avi in the folder, 0 otherwise. The measurements go to standard output as
// lines starting with "report."; runNoisyRecording() looks them up by the rest of the key, so a
// key renamed here must be renamed there too.
int runNoisyRecordingChild(const fs::path& folder, const NoisyRun& run)
{
    auto session = std::make_unique<BenchSession>(
        std::make_unique<bench::NoisySources>(run.width, run.height, run.fps));
    if (!session->beginOrReport(folder))
        return 2;
    // Both baselines are read before record(), so earlier live frames and the CPU time of opening
    // the session are left out, while the cost of starting the recording is counted.
    const int liveBefore = session->view().updates();
    const double cpuStart = bench::ownCpuSeconds();
    session->commands().record();
    const double start = bench::nowSeconds();
    double nextPicture = start + run.pictureEvery;
    double nextLog = start + 1.0;
    long long peakBuffered = 0;
    double peakAt = 0.0;
    // Polls about every 20 ms for whatever has come due. With 60 s and a picture every 5 s the
    // requests fall at 5, 10 and so on up to 55 s, normally eleven, because the loop ends when 60
    // s is reached.
    while (bench::nowSeconds() - start < run.seconds) {
        if (run.pictureEvery > 0.0 && bench::nowSeconds() >= nextPicture) {
            session->commands().takePicture();
            // Steps on from the planned time rather than from now, so the delay of one poll does
            // not push back the pictures after it.
            nextPicture += run.pictureEvery;
        }
        if (run.logBuffered && bench::nowSeconds() >= nextLog) {
            const long long buffered = session->bufferedBytes();
            // The peak is the largest of the once-a-second samples; a higher level between two of
            // them goes unnoticed. Without logBuffered both peak values stay 0.
            if (buffered > peakBuffered) {
                peakBuffered = buffered;
                peakAt = bench::nowSeconds() - start;
            }
            std::cout << "buffered " << bench::fixed(nextLog - start, 0) << " s: " << buffered
                      << " bytes" << std::endl;
            nextLog += 1.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This moment divides the run: up to here counts as recorded time, from here until the writer
    // is done as draining. The CPU time is read only after the wait, so frames encoded after the
    // stop are still paid for.
    const double stoppedAt = bench::nowSeconds();
    session->stopAndWaitForWriter(std::chrono::seconds(600));
    const double writtenAt = bench::nowSeconds();
    const double cpu = bench::ownCpuSeconds() - cpuStart;
    const int liveFrames = session->view().updates() - liveBefore;
    // The session object has to outlive its end, since the report below still asks it for the
    // dropped frames and the warning.
    session->endOrExit();

    const fs::path avi = bench::lastFileIn(folder, ".avi");
    std::cout << "report.avi: " << avi.string() << "\n"
              << "report.recorded_seconds: " << bench::fixed(stoppedAt - start, 2) << "\n"
              << "report.drain_seconds: " << bench::fixed(writtenAt - stoppedAt, 2) << "\n"
              << "report.cpu_seconds: " << bench::fixed(cpu, 2) << "\n"
              << "report.live_frames: " << liveFrames << "\n"
              << "report.pictures: " << bench::countFiles(folder, ".jpg") << "\n"
              << "report.buffer_dropped: " << session->bufferDropped() << "\n"
              << "report.vmhwm_bytes: " << bench::ownPeakRss() << "\n"
              << "report.buffered_peak_bytes: " << peakBuffered << "\n"
              << "report.buffered_peak_at: " << bench::fixed(peakAt, 0) << "\n"
              << "report.warning: " << session->view().warning() << std::endl;
    return avi.empty() ? 4 : 0;
}

// Runs the child, reads its report back from the log, then decodes the recording here to count the
// frames. The loss figure therefore rests on what is in the file, not on the child's own counters.
// When it returns 1, the recording folder is left in place; only a complete run removes it.
int runNoisyRecording(const std::string& self, const fs::path& folder, const NoisyRun& run,
                      const std::string& name, bool memoryFigure, bool cpuFigure)
{
    std::error_code error;
    // The child takes the last .avi in the folder and counts its .jpg files, so leftovers of an
    // earlier run would be mixed into this one's figures.
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    // The log lies beside the folder, not in it, so it outlives the clean-up at the end: for
    // /tmp/noisy it is /tmp/noisy-child.log.
    const fs::path log = folder.parent_path() / (folder.filename().string() + "-child.log");
    // main() parses these in the child: the mode must come first and the folder right after it.
    // The rate keeps two decimals so that 29.97 arrives unchanged, while the seconds are passed as
    // a whole number.
    std::vector<std::string> childArgs{self,
                                       "--record-noisy",
                                       folder.string(),
                                       "--seconds",
                                       bench::fixed(run.seconds, 0),
                                       "--width",
                                       std::to_string(run.width),
                                       "--height",
                                       std::to_string(run.height),
                                       "--fps",
                                       bench::fixed(run.fps, 2),
                                       "--pictures-every",
                                       bench::fixed(run.pictureEvery, 1)};
    if (run.logBuffered)
        childArgs.push_back("--log-buffered");
    const bench::ChildRun child = bench::runChild(childArgs, log.string());
    const std::map<std::string, std::string> report = readReport(log);
    // A key missing from the report gives an empty string, on which std::stod would throw. The
    // child prints its report in one go, so once "avi" has a value the numbers read below are
    // expected to be there as well.
    const auto value = [&report](const std::string& key) {
        const auto found = report.find(key);
        return found == report.end() ? std::string() : found->second;
    };
    const auto notAvailable = [&](const std::string& reason) {
        bench::figure("bgr_fed_lost_frames_" + name, "n/a (" + reason + ")");
        if (memoryFigure)
            bench::figure("bgr_fed_recording_peak_rss_" + name, "n/a (" + reason + ")");
        if (cpuFigure)
            bench::figure("bgr_fed_recording_cpu", "n/a (" + reason + ")");
    };
    // An error text in the report is preferred as the reason; the bare exit status and the log's
    // path are the fallback.
    if (child.status != 0 || value("avi").empty()) {
        notAvailable(!value("error").empty()
                         ? value("error")
                         : "the recording child ended with status " + std::to_string(child.status) +
                               ", see " + log.string());
        return 1;
    }
    const double recorded = std::stod(value("recorded_seconds"));
    const SequenceCheck check = checkSequence(value("avi"));
    if (check.frames == 0) {
        notAvailable("no frame could be decoded from " + value("avi"));
        return 1;
    }
    // The span runs from the first to the last number found in the file, because the source was
    // already counting before the recording began. With 120 first and 1919 last, 1800 frames were
    // due; 2 lost and 1 repeated then print as "3 of 1800 frames". Frames missing before the first
    // or after the last leave no gap and are not counted.
    const long long due = check.last - check.first + 1;
    const long long lost = check.lost + check.repeated + check.unreadable;
    bench::figure("bgr_fed_lost_frames_" + name,
                  std::to_string(lost) + " of " + std::to_string(due) + " frames (" +
                      std::to_string(check.lost) + " lost, " + std::to_string(check.repeated) +
                      " repeated, " + std::to_string(check.unreadable) + " unreadable; " +
                      bench::fixed(recorded, 0) + " s of the noisy pattern " + sizeName(run) +
                      " fed to the engine in BGR, live view on, " + value("pictures") +
                      " pictures)");
    bench::detail("live frames shown: " + value("live_frames") + "; writer still draining after " +
                  "Stop: " + value("drain_seconds") +
                  " s; frames dropped by the buffer cap: " + value("buffer_dropped") +
                  (value("warning").empty() ? std::string() : "; warning: " + value("warning")));
    if (run.logBuffered) {
        // The cap is the engine's default, 1 GiB; the writer is woken at half.
        const double peak = std::stod(value("buffered_peak_bytes"));
        // The cap is written out here, as 1LL << 30 and as 1024 in the text, not asked of the
        // engine, so both must follow if the default changes. A peak of 536870912 bytes prints as
        // 512 MiB and 50.0 %.
        bench::figure("bgr_fed_buffered_peak_" + name,
                      bench::fixed(peak / bench::kMiB, 0) + " MiB at " + value("buffered_peak_at") +
                          " s (" + bench::fixed(100.0 * peak / (1LL << 30), 1) +
                          " % of the 1024 MiB cap; " + bench::fixed(recorded, 0) +
                          " s of the noisy pattern " + sizeName(run) +
                          "; logged once a second in " + log.string() + ")");
    }
    if (memoryFigure) {
        // Three bytes per BGR pixel: 1920 by 1080 makes 5.93 MiB a frame, 47 MiB for the pool and
        // 356 MiB for a second at 60 fps. The 8 repeats kPoolFrames of noisy_pattern.cpp, which is
        // not visible here, so the two must be changed together.
        const double frameMiB = 3.0 * run.width * run.height / bench::kMiB;
        const double poolMiB = 8 * frameMiB;
        bench::figure("bgr_fed_recording_peak_rss_" + name,
                      bench::fixed(child.peakRssBytes / bench::kMiB, 1) + " MiB (" +
                          bench::fixed(recorded, 0) + " s at " + sizeName(run) +
                          ", BGR frames fed to the engine, no reader; of it the benchmark "
                          "source's 8 prepared frames " +
                          bench::fixed(poolMiB, 0) + " MiB; 1 s of frames = " +
                          bench::fixed(run.fps * frameMiB, 0) + " MiB, cap 1024 MiB)");
    }
    if (cpuFigure) {
        // The CPU time includes the draining after the stop but is divided by the recorded seconds
        // alone: 90 CPU s for a 60 s recording gives 1.50, however long the writer took to finish.
        const double cpu = std::stod(value("cpu_seconds"));
        bench::figure("bgr_fed_recording_cpu",
                      bench::fixed(cpu / recorded, 2) + " CPU s per recorded s (" + sizeName(run) +
                          " noisy BGR frames fed to the engine, no reader; "
                          "whole process incl. live view and source; " +
                          bench::fixed(cpu, 1) + " CPU s over " + bench::fixed(recorded, 0) +
                          " s)");
    }
    fs::remove_all(folder, error);
    return 0;
}
