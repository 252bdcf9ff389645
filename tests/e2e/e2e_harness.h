#pragma once
// The end-to-end harness: runs the real program on an X server of its own and
// looks at it only from outside, as an operator and the files see it.
//
//   Xvfb            a private X server on a free display number
//   ChildProcess    a program started with posix_spawn: its own environment,
//                   working directory and output files; killed when dropped
//   XDriver         xdotool and ImageMagick on that display: windows by name,
//                   clicks relative to a window, typing, keys, screenshots
//   Subscriber      a SUB socket on the control channel that records every
//                   message in order, as an integrator's program would
//   Mount           a tmpfs or a read-only bind mount, unmounted when dropped
//   TempDir         a scratch folder, removed when dropped
//
// Nothing here sleeps for a fixed time to decide a result: every wait polls a
// condition until a generous time-out.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `condition` every `poll` until it holds or `timeout` has passed.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = 100ms);

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);
std::vector<std::string> splitLines(const std::string& text);

// A fresh folder under the system's temporary folder; removed with all it
// holds when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "pelmor-e2e-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

struct CommandResult {
    int exitStatus = -1; // -1 when the command did not end normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a command to its end, with the test's environment plus `extraEnv`
// ("NAME=value"), and returns its status and output.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {},
                         std::chrono::milliseconds timeout = 60s);

// A child process. The destructor kills it (SIGKILL) if it still runs.
class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> env; // the whole environment, "NAME=value"
        fs::path workingDirectory;    // empty: the test's own
        fs::path stdoutFile;          // empty: /dev/null
        fs::path stderrFile;
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // Waits until the process has ended; false on time-out.
    bool waitExit(std::chrono::milliseconds timeout);
    // The exit status of a normal end; nothing while it runs or after a signal.
    std::optional<int> exitStatus();
    // The signal that ended it, if one did.
    std::optional<int> termSignal();
    void signal(int signo);
    // SIGKILL and reap, if still running.
    void kill();

  private:
    bool reap(bool block);

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// A private X server. The display number is the first free one from 90 on.
class Xvfb {
  public:
    Xvfb(int width, int height);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return m_display; }
    int width() const { return m_width; }
    int height() const { return m_height; }

  private:
    std::string m_display;
    int m_width;
    int m_height;
    std::unique_ptr<ChildProcess> m_server;
};

struct WindowInfo {
    std::string id;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Drives the display with xdotool, as an operator's mouse and keyboard.
class XDriver {
  public:
    explicit XDriver(const Xvfb& server) : m_display(server.display()) {}

    // Mapped windows whose name matches the regular expression `name`
    // (optionally of one process), with their geometry.
    std::vector<WindowInfo> visibleWindows(const std::string& name,
                                           std::optional<pid_t> pid = std::nullopt) const;
    std::optional<WindowInfo> geometry(const std::string& id) const;
    // Waits for a mapped window whose name matches and which `accept` takes.
    std::optional<WindowInfo>
    waitForWindow(const std::string& name, std::chrono::milliseconds timeout,
                  const std::function<bool(const WindowInfo&)>& accept = {},
                  std::optional<pid_t> pid = std::nullopt) const;
    bool waitWindowGone(const std::string& name, std::chrono::milliseconds timeout,
                        const std::function<bool(const WindowInfo&)>& match = {}) const;

    // Left click at (x, y) inside the window.
    void click(const WindowInfo& window, int x, int y) const;
    // Gives the window the keyboard focus (there is no window manager).
    void focus(const WindowInfo& window) const;
    void type(const std::string& text) const;
    // One key or chord in xdotool's names: "Return", "ctrl+F12", "a".
    void key(const std::string& keys) const;
    // The whole screen as a PNG.
    void screenshot(const fs::path& file) const;

  private:
    CommandResult xdo(std::vector<std::string> args) const;
    std::string m_display;
};

// Subscribes to every message of the control channel at tcp://127.0.0.1:5001
// and records them in arrival order.
class Subscriber {
  public:
    Subscriber();
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<std::string> messages() const;
    // How often `message` has arrived.
    int count(const std::string& message) const;
    bool waitForCount(const std::string& message, int count,
                      std::chrono::milliseconds timeout) const;

  private:
    void run();

    mutable std::mutex m_lock;
    std::vector<std::string> m_messages; // guarded by m_lock
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A mount of the test's own, lazily unmounted when the object goes.
class Mount {
  public:
    static std::unique_ptr<Mount> tmpfs(const fs::path& target, const std::string& size);
    static std::unique_ptr<Mount> readOnlyBind(const fs::path& source, const fs::path& target);
    ~Mount();

  private:
    explicit Mount(fs::path target) : m_target(std::move(target)) {}
    fs::path m_target;
};

bool runningAsRoot();
// Free bytes for an unprivileged writer at `path`.
long long freeBytes(const fs::path& path);
// Fills the file system of `folder` with one file so that about `leaveFree`
// bytes stay free; returns the file.
fs::path fillFileSystem(const fs::path& folder, long long leaveFree);
// True when something listens on 127.0.0.1:5001.
bool controlPortTaken();

// What ffprobe says of the first video stream of a file.
struct VideoProbe {
    bool readable = false; // ffprobe found a video stream
    std::string codecName;
    std::string codecTag;
    int width = 0;
    int height = 0;
    long long frames = -1;     // nb_frames of the header, -1 when not given
    long long readFrames = -1; // frames counted by decoding
    double rate = 0.0;         // r_frame_rate
    double duration = -1.0;    // stream duration in seconds, -1 when not given
    std::string raw;           // ffprobe's output, for messages
};
VideoProbe probeVideo(const fs::path& file);

// Decodes a recording with OpenCV's FFmpeg backend and reads the test
// pattern's sequence number of every frame; `unreadable` counts frames whose
// band could not be read.
std::vector<uint32_t> recordedSequence(const fs::path& file, int* unreadable = nullptr,
                                       int* width = nullptr, int* height = nullptr);
// Empty when every number is the previous one plus one; else the first fault.
std::string sequenceFault(const std::vector<uint32_t>& sequence);

// Files of a folder whose names end in `extension` (".jpg"), sorted by name.
std::vector<fs::path> filesWithExtension(const fs::path& folder, const std::string& extension);
// Subfolders of a folder, sorted by name.
std::vector<fs::path> subfolders(const fs::path& folder);

} // namespace e2e
