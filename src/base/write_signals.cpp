/*
 * Gives both signals one empty handler; SA_RESTART lets restartable system calls interrupted by
 * them continue instead of failing with EINTR.
 */
#include "base/write_signals.h"

#include <csignal>
#include <initializer_list>

namespace {

void carryOn(int) {}

} // namespace

void installWriteSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = carryOn;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : {SIGPIPE, SIGXFSZ})
        ::sigaction(signo, &action, nullptr);
}
