// pelmor-viewer-demo: the same program with two test-pattern sources listed
// in place of the capture devices, so it runs without a camera.
//
// SIGUSR1 makes every test-pattern source opened so far stop delivering, as
// if its cable had been pulled; the end-to-end fault tests use it.

#include <QSocketNotifier>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "app/program.h"
#include "sources/demo_sources.h"

namespace {

// The signal handler may only write to a descriptor; the event loop reads the
// other end and does the work on the GUI thread.
int g_signalPipe[2] = {-1, -1};

void onStopDeliverySignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    auto sources = std::make_unique<DemoSources>();
    DemoSources& demoSources = *sources;

    ProgramHooks hooks;
    hooks.afterStartUp = [&demoSources] {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
            return;
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&demoSources] {
            char byte;
            [[maybe_unused]] const ssize_t read = ::read(g_signalPipe[0], &byte, 1);
            demoSources.stopDeliveringAll();
        });
        struct sigaction action {};
        action.sa_handler = onStopDeliverySignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, nullptr);
    };
    return runProgram(argc, argv, std::move(sources), hooks);
}
