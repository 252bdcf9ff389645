#include "repair_time.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_support.h"
#include "capture/avi_writer.h"
#include "capture/crashed_recording.h"
#include "capture/recording_repair.h"
#include "noisy_pattern.h"

namespace fs = std::filesystem;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pushes the file to the disk and out of the page cache, so the next read
// of it comes from the disk, as at the start after a power cut.
bool evict(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return done;
}

// Seconds to read the last `bytes` of a file in 1 MiB reads.
double readTail(const fs::path& path, uint64_t bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1.0;
    const uint64_t size = fs::file_size(path);
    std::vector<char> buffer(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = size > bytes ? size - bytes : 0; at < size;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n <= 0)
            break;
        at += static_cast<uint64_t>(n);
    }
    const double seconds = secondsSince(start);
    ::close(fd);
    return seconds;
}

} // namespace

int runRepairTime(const fs::path& folder, double gib, bool smooth)
{
    const std::string name = smooth ? "repair_time_10gib_smooth" : "repair_time_10gib";
    std::error_code error;
    fs::create_directories(folder, error);
    // Five runs of 12 noisy 1080p frames as the writer encodes them, repeated
    // (whole runs, each starting with its key frame) to the file's length.
    const fs::path source = folder / "source.avi";
    {
        AviWriter writer;
        if (!writer.open(source, 30.0, cv::Size(1920, 1080))) {
            bench::figure(name, "n/a (cannot write " + source.string() + ")");
            return 1;
        }
        const std::vector<cv::Mat> frames =
            smooth ? bench::renderPatternFrames(60) : bench::noisyFrames(1920, 1080, 60);
        for (const cv::Mat& frame : frames)
            writer.write(frame);
        writer.release();
    }
    crashed_recording::Packets packets;
    crashed_recording::readPackets(source, packets);
    uint64_t runBytes = 0;
    for (const auto& packet : packets.data)
        runBytes += packet.size() + 8;
    // A little short of the length, so the last RIFF part (about 1 GiB each)
    // is nearly full: the repair reads the headers of the last part only,
    // and this is its longest.
    const auto bytes = static_cast<uint64_t>(gib * (1ull << 30)) - (16ull << 20);
    const std::size_t frames = static_cast<std::size_t>(bytes / runBytes) * packets.data.size();
    const fs::path crashed = folder / "crashed.avi";
    const auto writing = std::chrono::steady_clock::now();
    const crashed_recording::Written written =
        crashed_recording::writeCrashed(crashed, packets, frames, 0);
    const double writeSeconds = secondsSince(writing);
    // Torn inside its last frame.
    fs::resize_file(crashed, written.chunk.back() + 8 + written.size.back() / 2);
    const uint64_t fileBytes = fs::file_size(crashed);
    const std::size_t parts = crashed_recording::partStarts(crashed).size();

    if (!evict(crashed)) {
        bench::figure(name, "n/a (cannot evict the file from the page cache)");
        return 1;
    }
    const auto repairing = std::chrono::steady_clock::now();
    const recording_repair::Result result = recording_repair::repairRecording(crashed);
    const double repairSeconds = secondsSince(repairing);
    const bool whole = result.outcome == recording_repair::Outcome::Repaired &&
                       result.frames == static_cast<long long>(frames) - 1;

    evict(crashed);
    const double tailSeconds = readTail(crashed, 64ull << 20);
    fs::remove_all(folder, error);
    if (!whole) {
        bench::figure(name, "n/a (the repair failed: " + result.reason + ", " +
                                std::to_string(result.frames) + " of " +
                                std::to_string(frames - 1) + " frames)");
        return 1;
    }
    bench::figure(name, bench::fixed(repairSeconds, 2) + " s (" +
                            bench::fixed(static_cast<double>(fileBytes) / (1ull << 30), 1) +
                            " GiB, " + std::to_string(frames) + (smooth ? " smooth" : " noisy") +
                            " 1080p frames in " + std::to_string(parts) +
                            " RIFF parts, torn inside its last frame, cold page cache; reading "
                            "its last 64 MiB in the same run: " +
                            bench::fixed(tailSeconds, 2) + " s; writing the file took " +
                            bench::fixed(writeSeconds, 0) + " s)");
    return 0;
}
