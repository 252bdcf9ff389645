#pragma once
// The recording as the operator's commands see it. The recorder owns
// whether a recording runs; the commands ask it to start or to stop and
// publish their messages only when it took the request. The record button
// shows its state (SessionView::setRecordButton), it does not decide.
//
// Threads: any thread. start() and requestStop() return at once: the file
// work happens on the recording's own writer thread.

#include "ports/capture_states.h"

class RecordingControl {
  public:
    virtual ~RecordingControl() = default;

    virtual RecordState state() const = 0;
    // Starts a new recording; false unless none runs or finishes (Idle).
    virtual bool start() = 0;
    // Asks the running recording to end; false unless one runs (Recording).
    virtual bool requestStop() = 0;
};
