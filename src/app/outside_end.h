#pragma once
// Ways the process is ended from outside the program: the signals SIGTERM,
// SIGINT and SIGHUP (a shutdown, Ctrl+C, a closed terminal or session), and
// the loss of the display connection (a logout, a crashed X server), which
// the toolkit answers by ending the process itself. Both run the Quit path,
// so that a recording in progress is closed and indexed first.
//
// Threads: install both on the GUI thread once, before the event loop runs.
// A signal's handler only writes a byte to a socket; the event loop reads it
// and calls onSignal on the GUI thread. onDisplayLoss runs on the thread on
// which the toolkit reports the broken connection (the GUI thread), before
// the toolkit's own exit; it must end the process and not return.
//
// Process-wide state: a signal handler and the toolkit's message handler
// take no context, so the socket and the callbacks sit in one object of this
// file's own, set once here and never changed.

#include <functional>

class QObject;

// Routes SIGTERM, SIGINT and SIGHUP to `onSignal` on the GUI thread; the
// notifier is a child of `parent`.
void installOutsideEndSignals(QObject* parent, std::function<void()> onSignal);

// Calls `onDisplayLoss` when the toolkit reports that the display connection
// broke; every other message goes on to the toolkit's handler.
void installDisplayLossHandler(std::function<void()> onDisplayLoss);

// True for the toolkit's report of a broken display connection.
bool isDisplayLossMessage(const char* message);
