#pragma once
// The recorder: the one owner of whether a recording runs. Record starts a
// recording here (a new token in the frame buffers and its writer thread),
// Stop asks it to end, and its writer, when it has closed the last file,
// returns it to Idle. The record button and the control channel are told;
// they keep no copy to decide from.
//
//   Idle --start()--> Recording --requestStop()--> Finishing --writer ends--> Idle
//   Recording --session ends (token closed)--> writer ends --> Idle
//
// Threads: start, requestStop and state from any thread (GUI, capture,
// writer). The writer thread is a member: start() joins the last one (it
// has ended: the recorder is Idle only after its last act) before it starts
// the next, and the destructor ends a recording still running and joins
// its writer. The WorkerTracker counts the writer for the controller's
// bounded waits (Quit), which never join.

#include <mutex>
#include <thread>

#include "capture/capture_engine.h"
#include "capture/recording_buffers.h"
#include "ports/recording_control.h"

class CaptureCommands;
class Clock;
class Diagnostics;
class RecordingJournal;
class SessionView;
class WorkerTracker;

class Recorder final : public RecordingControl {
  public:
    struct Parts {
        WarningLine& warning;
        SessionView& view;
        WorkerTracker& workers;
        Clock& clock;
        Diagnostics& diagnostics;
        CaptureLimits limits;
        RecordingJournal& journal;
    };
    explicit Recorder(Parts parts);
    ~Recorder() override;

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Called once at start-up, before any recording: what the writer asks
    // to stop a recording from inside.
    void setCommands(CaptureCommands& commands);

    RecordState state() const override;
    bool start() override;
    bool requestStop() override;

    // What the capture loop feeds and the writer drains.
    RecordingBuffers& buffers() { return m_buffers; }

  private:
    void writerEnded(RecordingBuffers::Generation generation);

    Parts m_parts;
    RecordingBuffers m_buffers;
    CaptureCommands* m_commands = nullptr;

    mutable std::mutex m_lock;
    // Guarded by m_lock:
    RecordState m_state = RecordState::Idle;
    RecordingBuffers::Generation m_generation = 0;
    std::thread m_writer;
};
