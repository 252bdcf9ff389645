// A write that fails does not end the program: diagnostic lines into a pipe
// whose reader has ended are dropped, a file write past the process's size
// limit fails with EFBIG, and a program started from the viewer still gets
// the default disposition of both signals.
//
// Each case runs in a child process: the handlers are the process's, and
// without them the child is what a signal ends.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "base/write_signals.h"

namespace fs = std::filesystem;

namespace {

// How a child ended: its exit status, or the signal that ended it.
struct ChildEnd {
    bool exited = false;
    int status = -1;
    int signal = 0;
};

std::string describe(const ChildEnd& end)
{
    return end.exited ? "exited with status " + std::to_string(end.status)
                      : "ended by signal " + std::to_string(end.signal);
}

ChildEnd waitForChild(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ChildEnd end;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

// Runs `body` in a child process; its result is the child's exit status.
// No core file is written when a signal ends the child.
ChildEnd runInChild(const std::function<int()>& body, const std::function<void()>& inParent = {})
{
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::_exit(body());
    }
    if (inParent)
        inParent();
    return waitForChild(child);
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Child exit statuses that name what went wrong.
enum Failure : int {
    Fine = 0,
    NoPipe = 10,
    NotHandled = 11,
    WriteNotRefused = 12,
    WrongError = 13,
    NoFile = 14,
    ExecFailed = 15,
};

// The program's diagnostic lines into standard output piped to a logger that
// has ended: the lines are dropped, the process goes on and ends normally,
// and a line written once standard output works again arrives.
TEST(WriteSignals, DiagnosticLinesIntoAPipeWhoseReaderEndedAreDroppedAndTheProgramGoesOn)
{
    int broken[2];
    int working[2];
    ASSERT_EQ(::pipe(broken), 0);
    ASSERT_EQ(::pipe(working), 0);
    // The logger has ended: nobody holds the read end any more.
    ::close(broken[0]);
    std::string received;
    const ChildEnd end = runInChild(
        [&] {
            installWriteSignalHandlers();
            ::close(working[0]);
            if (::dup2(broken[1], STDOUT_FILENO) < 0)
                return int(NoPipe);
            Diagnostics diagnostics; // standard output and standard error
            // More than a pipe holds, flushed on the way and at the end.
            const std::string text(1000, 'x');
            for (int i = 0; i < 200; ++i) {
                diagnostics.line(text);
                if (i % 50 == 0)
                    diagnostics.flush();
            }
            diagnostics.flush();
            // Standard output works again: the next line goes out.
            if (::dup2(working[1], STDOUT_FILENO) < 0)
                return int(NoPipe);
            diagnostics.line("vidoe break2");
            diagnostics.flush();
            return int(Fine);
        },
        [&] {
            ::close(broken[1]);
            ::close(working[1]);
            received = readAll(working[0]);
            ::close(working[0]);
        });
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.status, Fine);
    EXPECT_NE(received.find("vidoe break2\n"), std::string::npos)
        << "the line after the pipe came back was not written";
}

// Handled in the program, both signals are back at their default in a
// program it starts (exec): the shell ends on its own signal and never says
// "alive". An ignored disposition would be inherited and keep it alive.
TEST(WriteSignals, ProgramsStartedFromTheViewerGetTheDefaultDisposition)
{
    struct Case {
        const char* name;
        int signo;
        const char* command;
    };
    const Case cases[] = {
        {"a broken pipe", SIGPIPE, "kill -s PIPE $$; echo alive"},
        {"the file-size limit", SIGXFSZ, "kill -s XFSZ $$; echo alive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        std::string said;
        const ChildEnd end = runInChild(
            [&] {
                installWriteSignalHandlers();
                struct sigaction now {};
                if (::sigaction(c.signo, nullptr, &now) != 0 || now.sa_handler == SIG_DFL ||
                    now.sa_handler == SIG_IGN)
                    return int(NotHandled);
                ::close(output[0]);
                ::dup2(output[1], STDOUT_FILENO);
                ::execl("/bin/sh", "sh", "-c", c.command, static_cast<char*>(nullptr));
                return int(ExecFailed);
            },
            [&] {
                ::close(output[1]);
                said = readAll(output[0]);
                ::close(output[0]);
            });
        EXPECT_FALSE(end.exited) << describe(end);
        EXPECT_EQ(end.signal, c.signo) << describe(end);
        EXPECT_EQ(said, "");
    }
}

// A file write past the process's file-size limit fails with EFBIG (the
// recording writer's write error) and the process lives on.
TEST(WriteSignals, AWritePastTheFileSizeLimitFailsWithEfbigAndTheProcessLives)
{
    std::random_device seed;
    const fs::path file =
        fs::temp_directory_path() / ("pelmor-fsize-" + std::to_string(seed()) + ".bin");
    constexpr std::size_t kLimit = 4096;
    const ChildEnd end = runInChild([&] {
        installWriteSignalHandlers();
        const rlimit small{kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
            return int(NoFile);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return int(NoFile);
        const std::string block(kLimit, 'r');
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(kLimit))
            return int(NoFile);
        const ssize_t past = ::write(fd, "r", 1);
        const int error = errno;
        ::close(fd);
        if (past >= 0)
            return int(WriteNotRefused);
        return error == EFBIG ? int(Fine) : int(WrongError);
    });
    std::error_code ignored;
    EXPECT_EQ(fs::file_size(file, ignored), kLimit);
    fs::remove(file, ignored);
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.status, Fine);
}

} // namespace
