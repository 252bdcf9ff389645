#pragma once
// Starts one recording writer (and opens the recording's token) for Record.
// The capture engine implements it; the capture commands call it.
//
// Threads: called under the capture commands' record lock, from whichever
// thread runs Record (GUI or capture thread).

class RecordingLauncher {
  public:
    virtual ~RecordingLauncher() = default;
    virtual void startWriter() = 0;
};
