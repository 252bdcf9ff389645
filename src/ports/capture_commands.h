#pragma once
// What the capture engine may ask of the session controller. The capture
// loop's key poll runs takePicture/record/stop on the capture thread; the
// recording writer runs stop (time limit, failures) and recordingFinished
// (its last act) on its own thread. SessionCommands implements this.

#include <string>

#include "ports/foot_pedal.h"

class CaptureCommands {
  public:
    virtual ~CaptureCommands() = default;

    virtual void takePicture() = 0;
    virtual void record() = 0;
    virtual void stop() = 0;
    // The recording writer's return of the record button to Idle, under
    // the controller's record lock.
    virtual void recordingFinished() = 0;
    // The status line for the full-screen view.
    virtual std::string statusLine() const = 0;
    virtual FootPedalType getFootPedalType() const = 0;
};
