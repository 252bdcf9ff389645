#pragma once
// The recording writer (runRecordingWriter): the body of one recording's writer thread.
// It takes the video writer that the capture loop's recording start put into
// the slot, then alternates between the two frame buffers: it switches the
// capture side to the other buffer and writes out the one it left, pausing
// 2 s after each (less once a quarter second of frames waits). It ends when
// flags.record goes off (or its token is closed by the end of the session), writes
// out what is left, closes the file and returns the record button to idle.
//
// A failed write, sync or close, a failed encoder, or a destination that has
// gone ends the recording at once as Stop does, with the reason in the
// warning line; the frames already in the file stay a whole, indexed file
// where the disk still allows it, else the journal keeps it for the repair.
// Before a file would pass the largest size its destination allows, the
// recording goes on in the next file of the series without a gap. At the
// end, the recording's summary (why it stopped, the frames it lost) is told
// in one sentence.
//
// Threads: runs on its own detached thread, one per recording. It touches
// the shared RecordingBuffers (under their lock), its own video writer, the
// flags.record flag (read), the warning line, and the controller through
// CaptureCommands (stop at the time limit or a full disk, recordingFinished
// as its very last act). Its waits read the injected Clock.

#include "capture/capture_engine.h"
#include "capture/recording_buffers.h"

class CaptureCommands;
class Clock;
struct ControlFlags;
class Diagnostics;
class SessionView;

struct WriterContext {
    RecordingBuffers& buffers;
    WarningLine& warning;
    ControlFlags& flags;
    CaptureCommands& commands;
    SessionView& view; // the record button state, read only
    Clock& clock;
    Diagnostics& diagnostics;
    CaptureLimits limits;
};

void runRecordingWriter(const WriterContext& context, RecordingBuffers::Generation generation);
