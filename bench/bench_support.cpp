/*
 * Supplies the benchmark runs with time, statistics, printed figures, pattern frames, child
 * processes and process measurements. runChild() sends a program's output to a log, waits for it
 * and returns the kernel's account of its time and memory; nowSeconds() is the time base for that
 * and for SkippingClock. Many failures come back as plain values, such as an empty list, -1 or a
 * default port, so a caller has to check for them.
 */
#include "bench_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sources/pattern_source.h"

extern char** environ;

namespace bench {

double nowSeconds()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set; its origin is arbitrary, so only
    // differences mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0.0;
    std::sort(samples.begin(), samples.end());
    // For 10, 20, 30, 40 and q = 0.5 the position is 1.5, halfway between 20 and 30, which gives
    // 25. At q = 1 the position is 3, and the clamp below keeps the upper index from running past
    // the end.
    const double position = q * static_cast<double>(samples.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    const std::size_t above = std::min(below + 1, samples.size() - 1);
    const double weight = position - static_cast<double>(below);
    return samples[below] * (1.0 - weight) + samples[above] * weight;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void figure(const std::string& name, const std::string& text)
{
    std::cout << name << ": " << text << std::endl;
}

void detail(const std::string& text)
{
    std::cout << "  " << text << std::endl;
}

std::vector<cv::Mat> renderPatternFrames(int count)
{
    TestPatternSource source(kWidth, kHeight, kRate, TestPatternSource::Pacing::Lockstep);
    std::vector<cv::Mat> frames;
    if (!source.start())
        return frames;
    frames.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::optional<VideoFrame> frame = source.read(0);
        // A source that stops early gives a shorter list, so the result can hold fewer than
        // `count` frames.
        if (!frame)
            break;
        frames.push_back(std::move(frame->image));
    }
    source.stop();
    return frames;
}

std::string freeLoopbackEndpoint()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "tcp://127.0.0.1:5871";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname() then reads back. The socket
    // is closed before returning so that the caller can bind the port itself.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 5871;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return "tcp://127.0.0.1:" + std::to_string(port);
}

ChildRun runChild(const std::vector<std::string>& argv, const std::string& logPath)
{
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which outlive the spawn call; the closing null
    // ends the list.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string target = logPath.empty() ? "/dev/null" : logPath;
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the order added, so descriptor 1 must already be the log when 2 is made a
    // copy of it; both then share one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    ChildRun run;
    const double start = nowSeconds();
    pid_t pid = 0;
    // The error comes back as the return value; on failure `run` keeps its status of -1.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return run;
    int status = 0;
    struct rusage usage {};
    // A signal can interrupt the wait, which then has to be repeated or the child's status and
    // usage would be missed.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = nowSeconds() - start;
    // Linux reports ru_maxrss in KiB.
    run.peakRssBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
    // As in a shell, a child killed by signal 9 gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ::pclose(pipe);
    // The cast matters because std::isspace is undefined for negative char values.
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back())))
        output.pop_back();
    return output;
}

long long countFiles(const std::filesystem::path& folder, const std::string& extension)
{
    long long count = 0;
    std::error_code error;
    // With the error code a folder that cannot be opened yields no entries, hence 0, instead of an
    // exception.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        count += entry.path().extension() == extension;
    return count;
}

std::filesystem::path lastFileIn(const std::filesystem::path& folder, const std::string& extension)
{
    std::filesystem::path last;
    std::error_code error;
    // Directory order is unspecified, so with several matches the result need not be the newest.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.path().extension() == extension)
            last = entry.path();
    return last;
}

int FakeFullScreenView::waitKey(int timeoutMs)
{
    if (timeoutMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return -1;
}

double SkippingClock::seconds() const
{
    return nowSeconds() + m_skipped.load();
}

std::chrono::system_clock::time_point SkippingClock::wallTime() const
{
    return std::chrono::system_clock::now();
}

void SkippingClock::sleepFor(double seconds)
{
    // A pause of 2 s puts seconds() 2 s ahead at once, while wallTime() stays real.
    if (seconds > 0.0)
        m_skipped.fetch_add(seconds);
}

double ownCpuSeconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

long long ownPeakRss()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of the line; "VmHWM: 2048 kB" gives 2097152 bytes.
        if (line.rfind("VmHWM:", 0) == 0) {
            long long kib = -1;
            std::sscanf(line.c_str() + 6, "%lld", &kib);
            return kib < 0 ? -1 : kib * 1024;
        }
    }
    return -1;
}

} // namespace bench
