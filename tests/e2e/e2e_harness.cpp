/*
 * Runs programs on a virtual X display, drives their windows through command-line tools and reads
 * back their output, messages, files and recordings. runCommand captures the output of a
 * short-lived tool and waits for its end, while ChildProcess holds a longer-lived program that can
 * be polled, signalled and reaped. Xvfb uses both: its server is a ChildProcess, and runCommand
 * probes whether it answers. XDriver then passes that display's name to each tool it runs. Timed
 * waits for child exit, windows and messages go through waitFor on the calling thread; Subscriber
 * alone has its own thread, which shares its message list under a lock.
 */
#include "e2e/e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <zmq.hpp>

#include "sources/sequence_band.h"

extern char** environ;

namespace e2e {

namespace {

using SteadyClock = std::chrono::steady_clock;

// argv/envp arrays for posix_spawn, pointing into the strings given.
std::vector<char*> cStrings(const std::vector<std::string>& strings)
{
    // The result borrows the strings' buffers, so the vector passed in must be a named object that
    // outlives the spawn call; a temporary would leave dangling pointers.
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    // The null pointer ends the array, since posix_spawn gets no length for argv or envp.
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> currentEnvironment(const std::vector<std::string>& overrides)
{
    // Keying by name lets an override replace the inherited entry instead of standing beside it:
    // with DISPLAY=:0 inherited and DISPLAY=:93 given, only DISPLAY=:93 is passed on.
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            values[text.substr(0, equals)] = text;
    }
    for (const std::string& text : overrides)
        values[text.substr(0, text.find('='))] = text;
    std::vector<std::string> result;
    for (auto& [name, text] : values)
        result.push_back(text);
    return result;
}

void check(int rc, const char* what)
{
    // The posix_spawn family returns its error number instead of setting errno, so the message is
    // built from rc.
    if (rc != 0)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

// Mount points at or below `folder`, deepest first.
std::vector<std::string> mountsBelow(const fs::path& folder)
{
    std::vector<std::string> found;
    // Each line holds the device, the mount point and then options; the first two are read as
    // words and getline discards the rest.
    std::ifstream mounts("/proc/self/mounts");
    std::string device;
    std::string target;
    std::string rest;
    const std::string prefix = folder.string();
    while (mounts >> device >> target && std::getline(mounts, rest)) {
        // The added slash keeps siblings out: for /tmp/a, the mount /tmp/a/m matches but /tmp/ab
        // does not.
        if (target == prefix || target.rfind(prefix + "/", 0) == 0)
            found.push_back(target);
    }
    // A parent path is a prefix of its children and sorts before them, so descending order puts
    // /tmp/a/m ahead of /tmp/a and inner mounts come off first.
    std::sort(found.begin(), found.end(), std::greater<>());
    return found;
}

} // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll)
{
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout, and once more after the last sleep. The call can therefore overrun the timeout
        // by one poll interval plus the time the condition itself takes.
        if (condition())
            return true;
        if (SteadyClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened yields an empty string, the same as an empty file; callers that
    // must tell them apart have to check for existence.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final newline does not add an empty last line, but blank lines in between are kept:
    // "a\r\n\nb\n" gives "a", "" and "b".
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// --- TempDir ---------------------------------------------------------------

TempDir::TempDir(const std::string& prefix)
{
    // mkdtemp creates the folder and overwrites the six X characters in place, so the pattern must
    // be a writable string and holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // A mount left behind by a failed test would make the removal fail (or,
    // worse, reach into the mounted folder's source): take it off first.
    for (const std::string& target : mountsBelow(m_path))
        runCommand({"umount", "-l", target}, {}, 30s);
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

// --- runCommand --------------------------------------------------------------

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv,
                         std::chrono::milliseconds timeout)
{
    // The status starts at -1 and is replaced only after a normal exit, so a failed start, a
    // time-out and death by signal all leave it at -1.
    CommandResult result;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child and of other programs started
    // meanwhile. A stray copy of a write end would hold back the end-of-file that the read loop
    // waits for. The copies made by dup2 below do not carry the flag, so the child keeps its
    // stdout and stderr.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    // The environment needs its own variable because envp points into its strings until the spawn
    // returns.
    const std::vector<std::string> env = currentEnvironment(extraEnv);
    std::vector<char*> args = cStrings(argv);
    std::vector<char*> envp = cStrings(env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent's write ends are closed next, whether or not the spawn worked; while they stayed
    // open, the pipes could never report end-of-file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // A program that cannot be started is reported through err rather than thrown, so callers see
    // it as just another unsuccessful command.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }

    const auto deadline = SteadyClock::now() + timeout;
    // Both pipes are watched together, because a child blocked on a full stderr pipe would never
    // finish if the parent were reading stdout alone.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // The time-out covers the whole run, not the gap between outputs, so a command that keeps
        // printing is still killed at the deadline.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Each poll lasts at most 200 ms and never beyond the deadline: 1500 ms left polls for
        // 200, 120 ms left polls for 120.
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200))) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error must lead to a read as well, since a pipe closed without
            // remaining data may report POLLHUP alone and only the read shows its end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // One read takes at most 4096 bytes; anything beyond that makes the next poll return
            // at once.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the other pipe can go on
                // being read from the same array.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only a time-out or a failed poll leaves descriptors here; pipes that reached their end are
    // already marked -1.
    for (pollfd& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    int status = 0;
    // The child is collected even after SIGKILL, otherwise it would stay behind as a zombie; an
    // interrupted wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

// --- ChildProcess ------------------------------------------------------------

ChildProcess::ChildProcess(const Options& options)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = options.stdoutFile.empty() ? "/dev/null" : options.stdoutFile.string();
    const std::string err = options.stderrFile.empty() ? "/dev/null" : options.stderrFile.string();
    // Append mode keeps what an earlier process wrote and lets stdout and stderr share one file
    // without overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string cwd = options.workingDirectory.string();
    // File actions run in the order they were added. Relative output paths therefore resolve
    // against the test's own folder, while a relative program path containing a slash resolves
    // against the new working directory.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // A process group of its own, so a Ctrl+C at the terminal reaches the
    // test (which cleans up) rather than the child alone.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args = cStrings(options.argv);
    std::vector<char*> envp = cStrings(options.env);
    const int rc = ::posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    check(rc, ("posix_spawn " + options.argv[0]).c_str());
}

ChildProcess::~ChildProcess()
{
    kill();
}

bool ChildProcess::reap(bool block)
{
    // Once the child is collected, the system may give its pid to another process, so nothing may
    // wait on or signal it after this point.
    if (m_reaped)
        return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, which leaves both fields
    // untouched.
    const pid_t rc = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (rc == m_pid) {
        m_reaped = true;
        m_status = status;
    }
    return m_reaped;
}

bool ChildProcess::running()
{
    return !reap(false);
}

bool ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    return waitFor([this] { return !running(); }, timeout, 20ms);
}

std::optional<int> ChildProcess::exitStatus()
{
    // running() comes first because it is what fetches the status; m_status means nothing until
    // the child has been reaped.
    if (running() || !WIFEXITED(m_status))
        return std::nullopt;
    return WEXITSTATUS(m_status);
}

std::optional<int> ChildProcess::termSignal()
{
    if (running() || !WIFSIGNALED(m_status))
        return std::nullopt;
    return WTERMSIG(m_status);
}

void ChildProcess::signal(int signo)
{
    // An ended child that has not been collected still holds its pid, so after this check the
    // signal cannot reach an unrelated process. It goes to the child alone, not to its process
    // group.
    if (running())
        ::kill(m_pid, signo);
}

void ChildProcess::kill()
{
    // A pid of -1 must never reach kill(), where it addresses every process the caller may signal.
    if (m_pid <= 0 || m_reaped)
        return;
    ::kill(m_pid, SIGKILL);
    // Blocking is acceptable here because SIGKILL cannot be caught or ignored.
    reap(true);
}

// --- Xvfb --------------------------------------------------------------------

Xvfb::Xvfb(int width, int height) : m_width(width), m_height(height)
{
    // Several test runs (or a developer's own servers) may hold numbers: try
    // from 90 on, skip what is visibly taken, and move on if the server
    // cannot claim its number after all.
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    // Seeding with the pid makes parallel runs tend to start at different numbers, somewhere from
    // 90 to 129.
    const int first = 90 + static_cast<int>(random() % 40);
    for (int i = 0; i < 100; ++i) {
        // The search wraps within 90 to 189, trying each number once: with first = 125, i = 70
        // gives 90 + (35 + 70) % 100 = 95.
        const int number = 90 + (first - 90 + i) % 100;
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (fs::exists(socket) || fs::exists(lock))
            continue;
        const std::string display = ":" + std::to_string(number);
        ChildProcess::Options options;
        // The -noreset option keeps the server from resetting when its last client disconnects,
        // which happens easily when each xdotool call is a short-lived client.
        options.argv = {"Xvfb",
                        display,
                        "-screen",
                        "0",
                        std::to_string(width) + "x" + std::to_string(height) + "x24",
                        "-nolisten",
                        "tcp",
                        "-noreset"};
        options.env = currentEnvironment({});
        auto server = std::make_unique<ChildProcess>(options);
        const bool ready = waitFor(
            [&] {
                // A server that died, for instance because another one claimed the number first,
                // ends the wait at once instead of using up the 20 seconds. The running() check
                // after the wait tells this case from success.
                if (!server->running())
                    return true;
                if (!fs::exists(socket))
                    return false;
                // The socket file shows only that the server has begun listening; a client that
                // gets an answer proves it is usable.
                return runCommand({"xdotool", "getdisplaygeometry"}, {"DISPLAY=" + display}, 10s)
                           .exitStatus == 0;
            },
            20s);
        // Otherwise the unique_ptr goes out of scope, which kills and reaps this server before the
        // next number is tried.
        if (ready && server->running()) {
            m_display = display;
            m_server = std::move(server);
            return;
        }
    }
    throw std::runtime_error("no Xvfb display could be started");
}

Xvfb::~Xvfb()
{
    if (m_server) {
        // SIGTERM lets the server remove its socket and lock file, whose leftovers would make
        // later runs skip this number. SIGKILL follows only if it has not ended after five
        // seconds.
        m_server->signal(SIGTERM);
        if (!m_server->waitExit(5s))
            m_server->kill();
    }
}

// --- XDriver -----------------------------------------------------------------

CommandResult XDriver::xdo(std::vector<std::string> args) const
{
    args.insert(args.begin(), "xdotool");
    return runCommand(args, {"DISPLAY=" + m_display}, 20s);
}

std::optional<WindowInfo> XDriver::geometry(const std::string& id) const
{
    const CommandResult result = xdo({"getwindowgeometry", "--shell", id});
    // A window can disappear between the search that found its id and this query, so failure means
    // "no such window" rather than an error.
    if (result.exitStatus != 0)
        return std::nullopt;
    WindowInfo info;
    info.id = id;
    int found = 0;
    // The --shell output has one NAME=value pair per line; names other than the four below are
    // ignored.
    for (const std::string& line : splitLines(result.out)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const int value = std::atoi(line.c_str() + equals + 1);
        if (name == "X")
            info.x = value, ++found;
        else if (name == "Y")
            info.y = value, ++found;
        else if (name == "WIDTH")
            info.width = value, ++found;
        else if (name == "HEIGHT")
            info.height = value, ++found;
    }
    // All four values must have been present, so a partial answer is never returned with zeros in
    // the gaps.
    if (found != 4)
        return std::nullopt;
    return info;
}

std::vector<WindowInfo> XDriver::visibleWindows(const std::string& name,
                                                std::optional<pid_t> pid) const
{
    std::vector<std::string> args = {"search", "--onlyvisible"};
    // xdotool search accepts a match on any one criterion by default; --all demands that both the
    // pid and the name match.
    if (pid)
        args.insert(args.end(), {"--all", "--pid", std::to_string(*pid)});
    args.insert(args.end(), {"--name", name});
    const CommandResult result = xdo(args);
    std::vector<WindowInfo> windows;
    for (const std::string& id : splitLines(result.out)) {
        if (id.empty())
            continue;
        // Windows that vanish before their geometry is read are left out of the list.
        if (auto info = geometry(id))
            windows.push_back(*info);
    }
    return windows;
}

std::optional<WindowInfo>
XDriver::waitForWindow(const std::string& name, std::chrono::milliseconds timeout,
                       const std::function<bool(const WindowInfo&)>& accept,
                       std::optional<pid_t> pid) const
{
    std::optional<WindowInfo> found;
    waitFor(
        [&] {
            for (const WindowInfo& window : visibleWindows(name, pid)) {
                if (!accept || accept(window)) {
                    // The geometry returned is the one that accept approved; the window may have
                    // moved or resized since.
                    found = window;
                    return true;
                }
            }
            return false;
        },
        timeout, 150ms);
    return found;
}

bool XDriver::waitWindowGone(const std::string& name, std::chrono::milliseconds timeout,
                             const std::function<bool(const WindowInfo&)>& match) const
{
    return waitFor(
        [&] {
            for (const WindowInfo& window : visibleWindows(name))
                if (!match || match(window))
                    return false;
            return true;
        },
        timeout, 150ms);
}

void XDriver::click(const WindowInfo& window, int x, int y) const
{
    // The pause lets the widget see the pointer arrive before the press, as
    // a real hand gives it.
    xdo({"mousemove", "--window", window.id, std::to_string(x), std::to_string(y), "sleep", "0.15",
         "click", "1"});
}

void XDriver::focus(const WindowInfo& window) const
{
    // With --sync, xdotool returns only once the window has the focus, so keys sent next do not go
    // elsewhere.
    xdo({"windowfocus", "--sync", window.id});
}

void XDriver::type(const std::string& text) const
{
    // The 60 ms delay spaces out the keystrokes. The whole call must still fit xdo's 20-second
    // limit, which bounds the length of the text.
    xdo({"type", "--delay", "60", text});
}

void XDriver::key(const std::string& keys) const
{
    xdo({"key", "--delay", "60", keys});
}

void XDriver::screenshot(const fs::path& file) const
{
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    // The result is dropped, so a failed screenshot does not turn into a test failure of its own.
    runCommand({"import", "-window", "root", file.string()}, {"DISPLAY=" + m_display}, 30s);
}

// --- Subscriber --------------------------------------------------------------

Subscriber::Subscriber() : m_thread([this] { run(); }) {}

Subscriber::~Subscriber()
{
    // The receive time-out in run() makes the thread look at this flag about every 100 ms. Joining
    // here keeps the list and its lock alive until the thread has stopped using them.
    m_stop = true;
    m_thread.join();
}

void Subscriber::run()
{
    // The context and socket live on this thread alone.
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::sub);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 100);
    socket.set(zmq::sockopt::subscribe, "");
    // Connecting succeeds even when nothing listens yet, as ZeroMQ retries in the background.
    // Messages published before the connection and subscription are in place are not received.
    socket.connect("tcp://127.0.0.1:5001");
    while (!m_stop) {
        zmq::message_t message;
        // An expired receive time-out yields an empty result, not an exception, and the loop goes
        // round to check m_stop again.
        if (socket.recv(message, zmq::recv_flags::none)) {
            std::lock_guard guard(m_lock);
            m_messages.push_back(message.to_string());
        }
    }
}

std::vector<std::string> Subscriber::messages() const
{
    // The caller gets a copy made under the lock, so it can walk through it while new messages
    // arrive.
    std::lock_guard guard(m_lock);
    return m_messages;
}

int Subscriber::count(const std::string& message) const
{
    std::lock_guard guard(m_lock);
    return static_cast<int>(std::count(m_messages.begin(), m_messages.end(), message));
}

bool Subscriber::waitForCount(const std::string& message, int wanted,
                              std::chrono::milliseconds timeout) const
{
    // The count covers everything since construction, so messages that came before this call
    // satisfy it too. To wait for one more, pass the earlier count plus one. The lock is released
    // between polls, which lets the receiving thread append.
    return waitFor([&] { return count(message) >= wanted; }, timeout, 50ms);
}

// --- Mount -------------------------------------------------------------------

std::unique_ptr<Mount> Mount::tmpfs(const fs::path& target, const std::string& size)
{
    fs::create_directories(target);
    const CommandResult result =
        runCommand({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", target.string()});
    if (result.exitStatus != 0)
        throw std::runtime_error("mount tmpfs failed: " + result.err);
    // The constructor is private, so make_unique cannot call it. The object exists only after a
    // successful mount, which means its destructor has something to unmount.
    return std::unique_ptr<Mount>(new Mount(target));
}

std::unique_ptr<Mount> Mount::readOnlyBind(const fs::path& source, const fs::path& target)
{
    fs::create_directories(target);
    CommandResult result = runCommand({"mount", "--bind", source.string(), target.string()});
    if (result.exitStatus != 0)
        throw std::runtime_error("mount --bind failed: " + result.err);
    // The object is created before the remount so that, if that step throws, its destructor takes
    // the still writable bind mount off again.
    auto mount = std::unique_ptr<Mount>(new Mount(target));
    // The bind mount starts out with the source's access; the remount restricts this mount point
    // alone and leaves the source writable.
    result = runCommand({"mount", "-o", "remount,bind,ro", target.string()});
    if (result.exitStatus != 0)
        throw std::runtime_error("remount read-only failed: " + result.err);
    return mount;
}

Mount::~Mount()
{
    // A lazy unmount detaches the folder at once, even if some process still has files open in it.
    runCommand({"umount", "-l", m_target.string()}, {}, 30s);
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

long long freeBytes(const fs::path& path)
{
    struct statvfs info {};
    // A failed query gives -1, which cannot be confused with a full file system's 0.
    if (::statvfs(path.c_str(), &info) != 0)
        return -1;
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4,096,000.
    return static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
}

fs::path fillFileSystem(const fs::path& folder, long long leaveFree)
{
    const fs::path file = folder / "filler.bin";
    const long long size = freeBytes(folder) - leaveFree;
    // With no more than leaveFree bytes available, or when freeBytes returned -1, nothing is
    // written and the returned path need not exist.
    if (size <= 0)
        return file;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string());
    // posix_fallocate reserves real blocks, whereas merely setting the length could leave a sparse
    // file that uses no space. It returns the error number itself, hence strerror(rc).
    const int rc = ::posix_fallocate(fd, 0, size);
    ::close(fd);
    if (rc != 0)
        throw std::runtime_error("cannot fill " + folder.string() + ": " + std::strerror(rc));
    return file;
}

bool controlPortTaken()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5001);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed TCP connection proves there is a listener; a refused one means the port is free.
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return taken;
}

// --- Recordings --------------------------------------------------------------

namespace {

double parseRate(const std::string& text)
{
    const auto slash = text.find('/');
    if (slash == std::string::npos)
        return std::atof(text.c_str());
    // Rates usually come as fractions: "30000/1001" gives about 29.97, "25" is returned above as
    // it stands, and "0/0" gives 0 instead of a division by zero.
    const double denominator = std::atof(text.c_str() + slash + 1);
    return denominator != 0.0 ? std::atof(text.substr(0, slash).c_str()) / denominator : 0.0;
}

long long parseCount(const std::string& text)
{
    // -1 marks a count that was not given, keeping it apart from a genuine 0.
    if (text.empty() || text == "N/A")
        return -1;
    return std::atoll(text.c_str());
}

} // namespace

VideoProbe probeVideo(const fs::path& file)
{
    VideoProbe probe;
    // Counting frames makes ffprobe decode the whole stream, so this call gets 120 seconds instead
    // of the default 60.
    const CommandResult result = runCommand(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=codec_name,codec_tag_string,width,height,nb_frames,nb_read_frames,r_frame_rate,"
         "duration",
         "-of", "default=noprint_wrappers=1", file.string()},
        {}, 120s);
    probe.raw = result.out + result.err;
    for (const std::string& line : splitLines(result.out)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == "codec_name")
            probe.codecName = value;
        else if (name == "codec_tag_string")
            probe.codecTag = value;
        else if (name == "width")
            probe.width = std::atoi(value.c_str());
        else if (name == "height")
            probe.height = std::atoi(value.c_str());
        else if (name == "nb_frames")
            probe.frames = parseCount(value);
        else if (name == "nb_read_frames")
            probe.readFrames = parseCount(value);
        else if (name == "r_frame_rate")
            probe.rate = parseRate(value);
        else if (name == "duration")
            probe.duration = value == "N/A" ? -1.0 : std::atof(value.c_str());
    }
    // The codec name is required as well, because ffprobe can succeed on a file that has no video
    // stream.
    probe.readable = result.exitStatus == 0 && !probe.codecName.empty();
    return probe;
}

std::vector<uint32_t> recordedSequence(const fs::path& file, int* unreadable, int* width,
                                       int* height)
{
    std::vector<uint32_t> numbers;
    int bad = 0;
    cv::VideoCapture capture(file.string(), cv::CAP_FFMPEG);
    cv::Mat frame;
    // Reading stops at the first frame that cannot be delivered. A file that does not open gives
    // an empty list and an unreadable count of 0, so callers need to check the list's size too.
    while (capture.isOpened() && capture.read(frame) && !frame.empty()) {
        if (width)
            *width = frame.cols;
        if (height)
            *height = frame.rows;
        // An unreadable frame adds nothing to the list, so sequenceFault sees it as a gap: 5,
        // unreadable, 7 becomes 5, 7. From then on, list positions no longer equal frame positions
        // in the recording.
        if (const std::optional<uint32_t> number = readSequence(frame))
            numbers.push_back(*number);
        else
            ++bad;
    }
    if (unreadable)
        *unreadable = bad;
    return numbers;
}

std::string sequenceFault(const std::vector<uint32_t>& sequence)
{
    for (size_t i = 1; i < sequence.size(); ++i) {
        // The sum is a 32-bit unsigned value, so 0 after 4294967295 counts as consecutive. Lists
        // with fewer than two numbers never get here and pass.
        if (sequence[i] != sequence[i - 1] + 1) {
            return "frame " + std::to_string(i) + " carries " + std::to_string(sequence[i]) +
                   " after " + std::to_string(sequence[i - 1]) +
                   (sequence[i] == sequence[i - 1] ? " (a repeat)" : " (a gap or a jump back)");
        }
    }
    return {};
}

std::vector<fs::path> filesWithExtension(const fs::path& folder, const std::string& extension)
{
    std::vector<fs::path> files;
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder gives an empty list instead of
    // an exception. The comparison is exact, dot and letter case included, so ".jpg" does not
    // match "a.JPG".
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<fs::path> subfolders(const fs::path& folder)
{
    std::vector<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_directory())
            folders.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the result the same from run to run.
    std::sort(folders.begin(), folders.end());
    return folders;
}

} // namespace e2e
