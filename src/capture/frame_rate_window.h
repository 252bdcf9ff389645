#pragma once
// The measured frame rate a recording is made at: frames per second over
// the frames of the last few seconds (at most kWindowSeconds), never over a
// time that includes a gap. A gap (no frame for kGapSeconds: the source was
// away, silent or reopened) starts the window again; until kSettleSeconds
// of frames are in it there is no measured rate (0), and the source's
// nominal rate stands in (capture_files::recordingRate).
//
// Used by the capture thread alone; times are a Clock's seconds.

#include <deque>

class FrameRateWindow {
  public:
    static constexpr double kWindowSeconds = 10.0;
    static constexpr double kSettleSeconds = 2.0;
    static constexpr double kGapSeconds = 1.0;

    // A frame arrived at `time`.
    void frameAt(double time);
    // Starts again from the next frame (the source was reopened).
    void restart() { m_times.clear(); }
    // Frames per second over the window; 0 until it spans kSettleSeconds.
    double rate() const;

  private:
    std::deque<double> m_times; // oldest first
};
