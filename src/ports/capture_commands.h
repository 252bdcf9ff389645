#pragma once
// What the capture engine may ask of the session controller. The capture
// loop's key poll runs takePicture/record/stop on the capture thread, and
// stop for a size change or a silent source; the recording writer runs stop
// for every cause that ends a recording from inside (time limit, full disk,
// failures), so the peer hears "recordno" once. SessionCommands implements
// this.

#include <string>

#include "ports/foot_pedal.h"

class CaptureCommands {
  public:
    virtual ~CaptureCommands() = default;

    virtual void takePicture() = 0;
    virtual void record() = 0;
    virtual void stop() = 0;
    // The status line for the full-screen view.
    virtual std::string statusLine() const = 0;
    virtual FootPedalType getFootPedalType() const = 0;
};
