#pragma once
// A write that fails must not end the program: standard output piped to a
// logger that has ended (SIGPIPE), a file grown past the process's size limit
// (SIGXFSZ). Both signals get a handler that does nothing, so the write
// returns its error instead (EPIPE, EFBIG) and the writer decides: a
// diagnostic line is dropped, a recording ends with a write error.
//
// A handler, not SIG_IGN: an ignored disposition is inherited across exec,
// and a program the viewer starts (the desktop's opener of a capture) would
// then not end on a broken pipe as it expects; a handled signal is reset to
// its default by exec.
//
// Threads: dispositions are the process's; call once at start-up, before
// other threads run.

// Installs the empty handlers for SIGPIPE and SIGXFSZ.
void installWriteSignalHandlers();
