// picture_latency: from the Take Picture command (its request set for the
// capture loop, "takepicyes" published) to the JPEG being complete on disk,
// i.e. renamed into place in the session folder (the picture write goes to
// a temporary file, is flushed and renamed). The real commands and capture
// loop run on the 1080p30 real-time test pattern; the rename is seen
// through inotify, so no polling interval is added.
//
// Threads: this thread gives the command and waits on inotify; the capture
// thread is the program's own worker.

#include "picture_latency.h"

#include <poll.h>
#include <random>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "bench_session.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWarmUp = 3;

// Reads inotify events until a ".jpg" is moved into place or the time-out
// passes; true when one was.
bool waitForPicture(int fd, double timeoutSeconds)
{
    const double end = bench::nowSeconds() + timeoutSeconds;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const int left = static_cast<int>((end - bench::nowSeconds()) * 1000.0);
        if (left <= 0)
            return false;
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, left) <= 0)
            continue;
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->len > 0) {
                const std::string name(event->name);
                if ((event->mask & IN_MOVED_TO) && name.size() > 4 &&
                    name.compare(name.size() - 4, 4, ".jpg") == 0)
                    return true;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void drain(int fd)
{
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

int runPictureLatency(const fs::path& folder, int count)
{
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);

    auto session = std::make_unique<BenchSession>();
    const auto fail = [&session](const std::string& reason) {
        bench::figure("picture_latency", "n/a (" + reason + ")");
        if (!session->end())
            std::_Exit(3); // the workers still use the session
        return 1;
    };
    const std::string problem = session->begin(folder);
    if (!problem.empty())
        return fail(problem);

    fs::path sessionFolder;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_directory())
            sessionFolder = entry.path();
    if (sessionFolder.empty())
        return fail("the capture loop made no session folder");

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, sessionFolder.c_str(), IN_MOVED_TO) < 0)
        return fail("inotify is not available");

    // Requests fall at random phases of the frame period, as an operator's do.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> phaseMs(0, 50);
    std::vector<double> latencies;
    for (int i = 0; i < kWarmUp + count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + phaseMs(random)));
        drain(fd);
        const double start = bench::nowSeconds();
        session->commands().takePicture();
        if (!waitForPicture(fd, 10.0)) {
            ::close(fd);
            return fail("picture " + std::to_string(i + 1) + " did not appear within 10 s");
        }
        if (i >= kWarmUp)
            latencies.push_back((bench::nowSeconds() - start) * 1000.0);
    }
    ::close(fd);
    if (!session->end())
        std::_Exit(3);

    const double med = bench::median(latencies);
    bench::figure(
        "picture_latency",
        bench::fixed(med, 1) + " ms median (" + bench::fixed(med / bench::kFramePeriod30Ms, 2) +
            " frame periods at 30 fps), p90 " + bench::fixed(bench::quantile(latencies, 0.9), 1) +
            " ms, max " + bench::fixed(bench::quantile(latencies, 1.0), 1) + " ms; " +
            std::to_string(latencies.size()) + " pictures 1920x1080");
    fs::remove_all(folder, error);
    return 0;
}
