// The measured rate a recording is made at: over the last seconds of
// frames, never across a gap, the nominal rate standing in until 2 s of
// frames are seen.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "capture/frame_rate_window.h"

namespace {

// Frames at `fps` from `start` for `seconds`.
void feed(FrameRateWindow& window, double start, double seconds, double fps)
{
    for (double t = start; t < start + seconds - 1e-9; t += 1.0 / fps)
        window.frameAt(t);
}

TEST(FrameRateWindow, MeasuresTheLastSecondsAndStartsAgainAfterAGap)
{
    struct Case {
        const char* name;
        std::function<void(FrameRateWindow&)> frames;
        double expected; // 0: the nominal rate stands in
    };
    const std::vector<Case> cases{
        {"no rate before 2 s of frames", [](FrameRateWindow& w) { feed(w, 0, 1.5, 30); }, 0.0},
        {"30 fps after 3 s", [](FrameRateWindow& w) { feed(w, 0, 3, 30); }, 30.0},
        {"a camera away for 8 s: the frames after it alone count, once 2 s of them are in",
         [](FrameRateWindow& w) {
             feed(w, 0, 10, 30);
             feed(w, 18, 3, 30);
         },
         30.0},
        {"just back after a gap: the nominal rate stands in",
         [](FrameRateWindow& w) {
             feed(w, 0, 10, 30);
             feed(w, 18, 1, 30);
         },
         0.0},
        {"a slow stretch long ago does not count: only the last 10 s",
         [](FrameRateWindow& w) {
             feed(w, 0, 20, 10);
             feed(w, 20, 12, 30);
         },
         30.0},
        {"a source at half its rate is measured at that rate",
         [](FrameRateWindow& w) { feed(w, 0, 5, 15); }, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRateWindow window;
        c.frames(window);
        EXPECT_NEAR(window.rate(), c.expected, 0.3);
    }
}

} // namespace
