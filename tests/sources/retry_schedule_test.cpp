// When a failing device is tried again, and how often a cause reaches
// standard error.

#include <gtest/gtest.h>

#include "sources/retry_schedule.h"

namespace {

TEST(RetrySchedule, WaitsDoubleFromHalfASecondUpToFiveSeconds)
{
    retry_schedule::BackOff backOff;
    // Each wait is twice the last until 4.0 s. The next doubling would give 8.0 s, so the fifth
    // and later waits are held at 5.0 s.
    const std::vector<double> expected{0.5, 1.0, 2.0, 4.0, 5.0, 5.0, 5.0};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("failure " + std::to_string(i + 1));
        EXPECT_DOUBLE_EQ(backOff.nextDelay(), expected[i]);
    }
    backOff.reset();
    EXPECT_DOUBLE_EQ(backOff.nextDelay(), 0.5) << "a device that worked again starts afresh";
}

TEST(RetrySchedule, EachCauseReachesStandardErrorAtMostOnceAMinute)
{
    retry_schedule::LogLimiter limiter;
    struct Step {
        const char* name;
        const char* cause;
        double time;
        bool allowed;
    };
    const std::vector<Step> steps{
        {"the first time a cause is told", "busy", 0.0, true},
        {"the same cause a second later is not", "busy", 1.0, false},
        {"another cause is told at once", "bandwidth", 1.5, true},
        {"the first cause 59 s later is still not", "busy", 59.0, false},
        {"the first cause a minute later is told again", "busy", 60.0, true},
    };
    // One limiter serves all the steps in order, so each answer depends on the earlier ones. The
    // refusals at 1.0 and 59.0 must not restart the minute: at 60.0 only a second has passed since
    // the last refusal, but 60 since "busy" was last allowed.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(limiter.allow(step.cause, step.time), step.allowed);
    }
}

} // namespace
