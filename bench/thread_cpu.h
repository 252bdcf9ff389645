#pragma once
// CPU time of this process's threads, read from /proc/self/task/*/stat and
// comm. A thread's time is gone from /proc once it has ended, so a run that
// wants the time of threads that end on the way (the recording writer and
// its encoders end after Stop) samples while it runs: each thread keeps
// what it had at its last sample.
//
// Threads: a ThreadCpuSampler is used by one thread (the benchmark's own);
// it only reads /proc.

#include <map>
#include <string>
#include <sys/types.h>

namespace bench {

struct ThreadTime {
    std::string name; // comm: the name the thread gave itself, else the process's
    double seconds = 0.0;
};

// Every thread of this process now: CPU seconds (user and system) by id.
std::map<pid_t, ThreadTime> threadTimes();

// CPU seconds of the threads of this process with that name, now.
double threadCpuSeconds(const std::string& name);

// OpenCV's parallel workers (TBB's) are made when some thread first needs
// them and take that thread's name, so a reader or an emulated device that
// happens to be first would have all later parallel work of every thread
// counted as its own. Made here first, from a thread of their own with
// this name, they are told apart. Call before anything else uses OpenCV.
void nameOpenCvWorkers(const std::string& name);

// The CPU seconds each thread spent between begin() and its last sample.
class ThreadCpuSampler {
  public:
    // The starting point: what every thread had used so far.
    void begin();
    // Notes what every thread has used now (threads new since begin()
    // count from 0; they are flagged as started after begin()).
    void sample();

    struct Spent {
        std::string name;
        double seconds = 0.0;
        bool startedAfterBegin = false;
    };
    // By thread id, from begin() to each thread's last sample.
    std::map<pid_t, Spent> spent() const;

  private:
    std::map<pid_t, ThreadTime> m_start;
    std::map<pid_t, ThreadTime> m_last;
};

} // namespace bench
