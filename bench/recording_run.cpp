// dropped_frames: a headless recording of the 1080p30 real-time test pattern
// through the real capture loop, frame buffers and recording writer, in a
// child process of its own (its peak resident memory, read from getrusage,
// is told beside it). The parent decodes the recording and checks the
// sequence band of every frame for gaps and repeats.

#include "recording_run.h"

#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <opencv2/videoio.hpp>

#include "bench_session.h"
#include "sources/sequence_band.h"

namespace fs = std::filesystem;

SequenceCheck checkSequence(const fs::path& avi)
{
    SequenceCheck check;
    cv::VideoCapture capture(avi.string(), cv::CAP_FFMPEG);
    cv::Mat frame;
    std::optional<uint32_t> previous;
    while (capture.isOpened() && capture.read(frame)) {
        ++check.frames;
        const std::optional<uint32_t> sequence = readSequence(frame);
        if (!sequence) {
            ++check.unreadable;
            continue;
        }
        if (check.first < 0)
            check.first = *sequence;
        check.last = *sequence;
        if (previous) {
            if (*sequence <= *previous)
                ++check.repeated;
            else
                check.lost += *sequence - *previous - 1;
        }
        previous = sequence;
    }
    return check;
}

std::map<std::string, std::string> readReport(const fs::path& log)
{
    std::map<std::string, std::string> report;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        if (line.rfind("report.", 0) == 0 && colon != std::string::npos)
            report[line.substr(7, colon - 7)] = line.substr(colon + 2);
    }
    return report;
}

int runRecordingChild(const fs::path& folder, double seconds)
{
    auto session = std::make_unique<BenchSession>();
    if (!session->beginOrReport(folder))
        return 2;
    session->commands().record();
    const double start = bench::nowSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double stoppedAt = bench::nowSeconds();
    session->stopAndWaitForWriter(std::chrono::seconds(300));
    const double writtenAt = bench::nowSeconds();
    session->endOrExit();

    const fs::path avi = bench::lastFileIn(folder, ".avi");
    std::cout << "report.avi: " << avi.string() << "\n"
              << "report.recorded_seconds: " << bench::fixed(stoppedAt - start, 2) << "\n"
              << "report.drain_seconds: " << bench::fixed(writtenAt - stoppedAt, 2) << "\n"
              << "report.buffer_dropped: " << session->bufferDropped() << "\n"
              << "report.vmhwm_bytes: " << bench::ownPeakRss() << "\n"
              << "report.warning: " << session->view().warning() << std::endl;
    return avi.empty() ? 4 : 0;
}

int runRecording(const std::string& self, const fs::path& folder, double seconds)
{
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    const fs::path log = folder.parent_path() / (folder.filename().string() + "-child.log");
    const bench::ChildRun run = bench::runChild(
        {self, "--record-60s", folder.string(), "--seconds", bench::fixed(seconds, 0)},
        log.string());
    const std::map<std::string, std::string> report = readReport(log);
    const auto value = [&report](const std::string& key) {
        const auto found = report.find(key);
        return found == report.end() ? std::string() : found->second;
    };
    if (run.status != 0 || value("avi").empty()) {
        const std::string reason = !value("error").empty()
                                       ? value("error")
                                       : "the recording child ended with status " +
                                             std::to_string(run.status) + ", see " + log.string();
        bench::figure("dropped_frames", "n/a (" + reason + ")");
        return 1;
    }

    // The smooth pattern keeps the buffers nearly empty: the process's
    // memory without frames waiting (the product's figure is the camera
    // session's recording_peak_rss).
    bench::detail("peak resident memory: " + bench::fixed(run.peakRssBytes / bench::kMiB, 1) +
                  " MiB (smooth pattern, BGR frames fed to the engine)");
    bench::detail("writer still draining after Stop: " + value("drain_seconds") +
                  " s; frames dropped by the buffer cap: " + value("buffer_dropped") +
                  (value("warning").empty() ? std::string() : "; warning: " + value("warning")));

    const fs::path avi = value("avi");
    const SequenceCheck check = checkSequence(avi);
    if (check.frames == 0) {
        bench::figure("dropped_frames",
                      "n/a (no frame could be decoded from " + avi.string() + ")");
        return 1;
    }
    const long long count = check.lost + check.repeated + check.unreadable;
    bench::figure("dropped_frames",
                  std::to_string(count) + " frames (" + std::to_string(check.lost) + " lost, " +
                      std::to_string(check.repeated) + " repeated, " +
                      std::to_string(check.unreadable) + " unreadable; " +
                      std::to_string(check.frames) + " frames read back, sequence " +
                      std::to_string(check.first) + ".." + std::to_string(check.last) + ")");
    std::error_code removeError;
    fs::remove_all(folder, removeError);
    return 0;
}
