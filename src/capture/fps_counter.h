#pragma once
// The frame-rate counter of the capture loop's diagnostic lines: counts
// passes between start() and stop() on a Clock, so tests can drive it.
// Used by one thread.

class Clock;

class FpsCounter {
  public:
    explicit FpsCounter(const Clock& clock);

    // Starts a new count from now; gives the counter itself.
    FpsCounter& start();
    // Counts one pass.
    void update();
    // Ends the count at now.
    void stop();
    // Seconds from start() to stop() (to now while not stopped); 0 before start().
    double elapsed() const;
    // Passes per second over elapsed(); 0 when no time has passed.
    double fps() const;
    int passes() const { return m_passes; }

  private:
    const Clock& m_clock;
    double m_start = 0.0;
    double m_end = 0.0;
    bool m_started = false;
    bool m_stopped = false;
    int m_passes = 0;
};
