/*
 * Turns signals and a lost display into calls of the program's callbacks, by two separate routes
 * that share one state object. A signal travels through a socket pair to a notifier and is handled
 * in the event loop. A display loss is recognised by its message text and handled inside the
 * message handler itself.
 */
#include "app/outside_end.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct OutsideEnd {
    int pipe[2] = {-1, -1};
    std::function<void()> onDisplayLoss;
    QtMessageHandler previousHandler = nullptr;
};

OutsideEnd& outsideEnd()
{
    static OutsideEnd state;
    return state;
}

void onEndSignal(int)
{
    // The write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(outsideEnd().pipe[1], &byte, 1);
    errno = saved;
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    OutsideEnd& state = outsideEnd();
    // Passed on first, so the message is out even when onDisplayLoss ends the process.
    if (state.previousHandler)
        state.previousHandler(type, context, text);
    if (type != QtDebugMsg && type != QtInfoMsg && state.onDisplayLoss &&
        isDisplayLossMessage(text.toLocal8Bit().constData()))
        state.onDisplayLoss();
}

} // namespace

bool isDisplayLossMessage(const char* message)
{
    // Qt's xcb platform says so in two ways, both then end the process.
    return message && std::strncmp(message, "The X11 connection broke", 24) == 0;
}

void installOutsideEndSignals(QObject* parent, std::function<void()> onSignal)
{
    OutsideEnd& state = outsideEnd();
    if (state.pipe[0] != -1)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, state.pipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(state.pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(
        notifier, &QSocketNotifier::activated, notifier, [onSignal = std::move(onSignal)] {
            // Signals that arrive before the loop gets here are drained together: three queued
            // bytes give one onSignal call.
            char bytes[16];
            [[maybe_unused]] const ssize_t read = ::read(outsideEnd().pipe[0], bytes, sizeof bytes);
            onSignal();
        });
    // The handlers go in last, when the socket pair they write to exists.
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signo, &action, nullptr);
}

void installDisplayLossHandler(std::function<void()> onDisplayLoss)
{
    OutsideEnd& state = outsideEnd();
    state.onDisplayLoss = std::move(onDisplayLoss);
    state.previousHandler = qInstallMessageHandler(messageHandler);
}
