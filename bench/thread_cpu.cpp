/*
 * Measures the CPU time of this process's threads from Linux's /proc/self/task, and names OpenCV's
 * workers so that their time can be found. One snapshot function parses the kernel's counters; the
 * sum by name and the sampler both build on it. The sampler needs begin() first, then sample()
 * while the threads still live, since spent() only subtracts stored snapshots.
 */
#include "thread_cpu.h"

#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>

namespace fs = std::filesystem;

namespace bench {

std::map<pid_t, ThreadTime> threadTimes()
{
    std::map<pid_t, ThreadTime> times;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)),
                               std::istreambuf_iterator<char>());
        // The command may itself hold spaces or parentheses, so the last ')' is the one that ends
        // it.
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 > text.size())
            continue; // the thread ended while it was being read
        // Fields after the command's closing parenthesis: state is field 3,
        // utime 14, stime 15.
        std::istringstream fields(text.substr(close + 2));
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
        std::ifstream comm(entry.path() / "comm");
        ThreadTime time;
        std::getline(comm, time.name);
        // Both counters are in clock ticks: at 100 per second, utime 250 and stime 50 give 3.0 s.
        time.seconds = (utime + stime) / tick;
        times[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = time;
    }
    return times;
}

double threadCpuSeconds(const std::string& name)
{
    double seconds = 0.0;
    for (const auto& [id, time] : threadTimes())
        if (time.name == name)
            seconds += time.seconds;
    return seconds;
}

// On Linux a new thread inherits its creator's name, so workers that OpenCV starts from this
// short-lived thread carry it; those already running keep theirs. pthread_setname_np rejects names
// above 15 characters, hence the cut.
void nameOpenCvWorkers(const std::string& name)
{
    std::thread([&name] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // Work enough for every worker to be woken.
        cv::parallel_for_(cv::Range(0, 4 * std::max(1, cv::getNumThreads())), [](const cv::Range&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }).join();
}

void ThreadCpuSampler::begin()
{
    m_start = threadTimes();
    // A thread that ends before the first sample still appears in spent(), with zero seconds.
    m_last = m_start;
}

void ThreadCpuSampler::sample()
{
    for (auto& [id, time] : threadTimes())
        m_last[id] = std::move(time); // an ended thread keeps its last sample
}

std::map<pid_t, ThreadCpuSampler::Spent> ThreadCpuSampler::spent() const
{
    std::map<pid_t, Spent> result;
    for (const auto& [id, time] : m_last) {
        const auto before = m_start.find(id);
        // A thread absent at begin() has its whole counter charged to the interval.
        const bool newThread = before == m_start.end();
        result[id] = {time.name, time.seconds - (newThread ? 0.0 : before->second.seconds),
                      newThread};
    }
    return result;
}

} // namespace bench
