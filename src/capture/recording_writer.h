#pragma once
// The recording writer (runRecordingWriter): the body of one recording's
// writer thread, and the one place that decides about the recording's
// files. It waits for the first frame, opens the recording's first file
// (named, checked for space, journalled and listed here, never on the
// capture thread), then alternates between the two frame buffers: it
// switches the capture side to the other buffer and writes out the one it
// left, pausing 2 s after each (less once a quarter second of frames
// waits). It ends when its stop is asked (Stop, the time limit, a failure)
// or its token is closed by the end of the session, writes out what is
// left and closes the file.
//
// Every cause that ends a recording from inside (the time limit, a full
// disk, a file that cannot be opened, a failed write, sync, close or
// encoder, an exception anywhere on this thread) ends it the same way:
// Stop is asked through CaptureCommands (so the peer hears "recordno" once
// and the status line says so), the reason goes into the recording's
// summary, and the summary, told once at the end, stands in the warning
// line. The frames already in the file stay a whole, indexed file where the
// disk still allows it, else the journal keeps it for the repair. Before a
// file would pass the largest size its destination allows, the recording
// goes on in the next file of the series (<first>_2.avi, ...) without a gap.
//
// Threads: runs on the recorder's writer thread, one per recording. It
// touches the shared RecordingBuffers (under their lock), its own video
// files, the warning line, the journal (thread-safe), the view (posts the
// recording's thumbnails), and the controller through CaptureCommands
// (stop). Its waits read the injected Clock.

#include "capture/avi_writer.h"
#include "capture/capture_engine.h"
#include "capture/recording_buffers.h"

class CaptureCommands;
class Clock;
class Diagnostics;
class RecordingJournal;
class SessionView;

struct WriterContext {
    RecordingBuffers& buffers;
    WarningLine& warning;
    CaptureCommands& commands;
    SessionView& view; // the recording's thumbnails
    Clock& clock;
    Diagnostics& diagnostics;
    CaptureLimits limits;
    RecordingJournal& journal; // names the recordings whose files are open
    // How each file's encoders run (their count; the tests' failure hooks).
    // The writer points heldBytes at the buffers' count itself.
    AviWriter::Tuning fileTuning = {};
};

void runRecordingWriter(const WriterContext& context, RecordingBuffers::Generation generation);
