// The frame-rate counter on a clock that the test moves.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "capture/fps_counter.h"

namespace {

// Time moves only when a test adds to `now` or something calls `sleepFor`, so the elapsed times
// below are exact.
class StepClock final : public Clock {
  public:
    double seconds() const override { return now; }
    std::chrono::system_clock::time_point wallTime() const override { return {}; }
    void sleepFor(double s) override { now += s; }
    double now = 100.0;
};

} // namespace

TEST(FpsCounter, CountsPassesBetweenStartAndStop)
{
    StepClock clock;
    FpsCounter counter(clock);
    EXPECT_EQ(&counter.start(), &counter);
    for (int i = 0; i < 50; ++i) {
        counter.update();
        clock.now += 0.0625; // exact in binary
    }
    counter.stop();
    // 50 updates of 0.0625 s each make 3.125 s, and 50 / 3.125 gives 16 passes a second.
    EXPECT_DOUBLE_EQ(counter.elapsed(), 3.125);
    EXPECT_DOUBLE_EQ(counter.fps(), 16.0);

    clock.now += 10.0; // time after the stop does not count
    counter.update();
    EXPECT_DOUBLE_EQ(counter.elapsed(), 3.125);
}

TEST(FpsCounter, RunningCountReadsTheClockAndRestartBeginsAnew)
{
    StepClock clock;
    FpsCounter counter(clock);
    EXPECT_EQ(counter.elapsed(), 0.0);
    EXPECT_EQ(counter.fps(), 0.0);

    counter.start();
    counter.update();
    // One pass over zero seconds must give 0, not a division by zero; 0.5 s later the same pass
    // gives 1 / 0.5 = 2.
    EXPECT_EQ(counter.fps(), 0.0) << "no time has passed";
    clock.now += 0.5;
    EXPECT_DOUBLE_EQ(counter.elapsed(), 0.5);
    EXPECT_DOUBLE_EQ(counter.fps(), 2.0);

    counter.stop();
    clock.now += 1.0;
    // The restart must drop the first run's pass and time: one pass in 0.25 s is 4 a second.
    counter.start().update();
    clock.now += 0.25;
    counter.stop();
    EXPECT_EQ(counter.passes(), 1);
    EXPECT_DOUBLE_EQ(counter.elapsed(), 0.25);
    EXPECT_DOUBLE_EQ(counter.fps(), 4.0);
}
