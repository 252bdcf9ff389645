// The capture mode rule as tables: which size, format and rate a camera is
// asked for, and how the settings' "resolution" is read.

#include <gtest/gtest.h>

#include <limits>

#include "sources/capture_format.h"

namespace {

using capture_format::chooseMode;
using capture_format::fourcc;
using capture_format::Mode;
using capture_format::Offer;

const uint32_t YUYV = fourcc("YUYV");
const uint32_t MJPG = fourcc("MJPG");
const uint32_t NV12 = fourcc("NV12");
const uint32_t UYVY = fourcc("UYVY");
// Stands for a format the chooser refuses; several cases offer it at a tempting rate to show that
// it is not taken.
const uint32_t H264 = fourcc("H264");

// A USB camera: YUYV only slowly at the large sizes, MJPG fast at all.
const std::vector<Offer> kUsbCamera{
    {YUYV, 640, 480, 30},  {YUYV, 1280, 720, 10},  {YUYV, 1920, 1080, 5},  {MJPG, 640, 480, 30},
    {MJPG, 1280, 720, 30}, {MJPG, 1920, 1080, 30}, {MJPG, 1920, 1080, 15},
};
// A capture card: YUYV at 1080p60/30 and 720p60.
const std::vector<Offer> kCaptureCard{
    {YUYV, 1920, 1080, 60}, {YUYV, 1920, 1080, 30}, {YUYV, 1280, 720, 60}};

// The size is settled first and the rate is compared only among offers of that size, so a faster
// mode at another size does not win. The pixel format decides only between equal rates.
TEST(CaptureFormat, ChoosesSizeThenTheFastestFormatUpTo60Fps)
{
    // An empty expected value means that no mode can be chosen at all.
    struct Case {
        const char* name;
        std::vector<Offer> offers;
        CaptureSize requested;
        std::optional<Mode> expected;
    };
    // For 1600x900 the camera's 1920x1080 does not fit, so 1280x720 is taken, and there MJPG at 30
    // beats YUYV at 10. At 640x480 both run at 30, so YUYV wins. The two sizes of equal area are
    // 1200 x 900 and 1440 x 750, both 1,080,000 pixels. With 240 and 120 on offer, both above 60,
    // the slower 120 is taken.
    const std::vector<Case> cases{
        {"a USB camera at 1080p is asked for MJPG, its only fast format there",
         kUsbCamera,
         {1920, 1080},
         Mode{MJPG, 1920, 1080, 30}},
        {"equal rates prefer the uncompressed format",
         kUsbCamera,
         {640, 480},
         Mode{YUYV, 640, 480, 30}},
        {"a size not offered falls to the largest that fits inside it",
         kUsbCamera,
         {1600, 900},
         Mode{MJPG, 1280, 720, 30}},
        {"nothing fits inside: the smallest offered size",
         kUsbCamera,
         {320, 240},
         Mode{YUYV, 640, 480, 30}},
        {"a capture card at 1080p runs at 60 fps",
         kCaptureCard,
         {1920, 1080},
         Mode{YUYV, 1920, 1080, 60}},
        {"a capture card asked for 720p", kCaptureCard, {1280, 720}, Mode{YUYV, 1280, 720, 60}},
        {"rates above 60 are not taken while 60 or less is offered",
         {{YUYV, 1920, 1080, 120}, {MJPG, 1920, 1080, 60}},
         {1920, 1080},
         Mode{MJPG, 1920, 1080, 60}},
        {"only rates above 60: the slowest of them",
         {{YUYV, 1280, 720, 240}, {YUYV, 1280, 720, 120}},
         {1280, 720},
         Mode{YUYV, 1280, 720, 120}},
        {"among uncompressed formats NV12, then YUYV, then UYVY",
         {{UYVY, 1920, 1080, 30}, {YUYV, 1920, 1080, 30}, {NV12, 1920, 1080, 30}},
         {1920, 1080},
         Mode{NV12, 1920, 1080, 30}},
        {"a 4K NV12 card asked for 1080p is not offered it: 4K does not fit, so the smallest",
         {{NV12, 3840, 2160, 30}},
         {1920, 1080},
         Mode{NV12, 3840, 2160, 30}},
        {"a format OpenCV cannot read is never chosen",
         {{H264, 1920, 1080, 60}, {MJPG, 1920, 1080, 30}},
         {1920, 1080},
         Mode{MJPG, 1920, 1080, 30}},
        {"no interval listed: the mode is still taken, at rate 0",
         {{YUYV, 800, 600, 0}},
         {1920, 1080},
         Mode{YUYV, 800, 600, 0}},
        {"of two sizes of equal area inside the request, the wider",
         {{YUYV, 1200, 900, 30}, {YUYV, 1440, 750, 30}},
         {1920, 1080},
         Mode{YUYV, 1440, 750, 30}},
        {"nothing usable: no mode", {{H264, 1920, 1080, 30}}, {1920, 1080}, std::nullopt},
        {"no offers at all: no mode", {}, {1920, 1080}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the optionals as a whole, so a missing mode and a wrong mode both fail.
        EXPECT_EQ(chooseMode(c.offers, c.requested), c.expected);
    }
}

// A stepwise range lists no single sizes, so at most two are derived from it: the smallest, and
// the requested one clamped into the range and rounded down to the grid.
TEST(CaptureFormat, StepwiseRangesOfferTheFittedAndTheSmallestSize)
{
    struct Case {
        const char* name;
        CaptureSize requested;
        std::vector<CaptureSize> expected;
    };
    // The grid starts at the minimum, not at zero. For 1000 the width is 320 + 42 x 16 = 992, and
    // for 700 the height is 240 + 57 x 8 = 696. A request of 100x100 is clamped to the minimum
    // itself, which is then listed once and not twice.
    const CaptureSize minimum{320, 240}, maximum{3840, 2160}, step{16, 8};
    const std::vector<Case> cases{
        {"a size on the grid is offered as it is", {1920, 1080}, {{320, 240}, {1920, 1080}}},
        {"off the grid it is rounded down to the step", {1000, 700}, {{320, 240}, {992, 696}}},
        {"beyond the range it is clamped", {5000, 3000}, {{320, 240}, {3840, 2160}}},
        {"below the range only the smallest remains", {100, 100}, {{320, 240}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_format::stepwiseCandidates(minimum, maximum, step, c.requested),
                  c.expected);
    }
}

// A driver's range is read as unsigned values; one of 2^31 or more arrives
// as a negative int, and the distance from it to the requested size does
// not fit an int.
TEST(CaptureFormat, StepwiseRangesReachingPastTheIntRangeGiveSizesWithinThem)
{
    // This is -2147483521. The distance from it to a width of 180 is 2147483701, just more than
    // the largest 32-bit int.
    constexpr int kFarBelow = std::numeric_limits<int>::min() + 127;
    constexpr int kFarAbove = std::numeric_limits<int>::max();
    struct Case {
        const char* name;
        CaptureSize minimum, maximum, step;
        std::vector<CaptureSize> expected;
    };
    // With a step of 16 that distance leaves a remainder of 5, so the width is 180 - 5 = 175; a
    // wrapped distance could not be relied on to give this. The height of 100 lies below the
    // minimum of 120 and is raised to it. In the last case 180 and 100 are a whole number of steps
    // from 2 and stay as they are.
    const std::vector<Case> cases{
        {"a low end far below zero",
         {kFarBelow, 120},
         {640, 480},
         {1, 1},
         {{kFarBelow, 120}, {180, 120}}},
        {"a low end far below zero with a step",
         {kFarBelow, 120},
         {640, 480},
         {16, 8},
         {{kFarBelow, 120}, {175, 120}}},
        {"a high end at the top of the range",
         {2, 2},
         {kFarAbove, kFarAbove},
         {2, 2},
         {{2, 2}, {180, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_format::stepwiseCandidates(c.minimum, c.maximum, c.step, {180, 100}),
                  c.expected);
    }
}

// The parser takes the whole text or nothing: there is no partial result and no correction of a
// near miss.
TEST(CaptureFormat, ResolutionTextIsWidthXHeightInWholeNumbers)
{
    struct Case {
        const char* text;
        std::optional<CaptureSize> expected;
    };
    // The separator is a lower-case x, and blanks, signs, decimals and a third number are refused.
    // "0x0" has the right shape but no usable size. 99999999 would fit an int, so it is refused by
    // a tighter limit than that of the type.
    const std::vector<Case> cases{
        {"1920x1080", CaptureSize{1920, 1080}},
        {"640x480", CaptureSize{640, 480}},
        {"3840x2160", CaptureSize{3840, 2160}},
        {"", std::nullopt},
        {"1920", std::nullopt},
        {"1920x", std::nullopt},
        {"x1080", std::nullopt},
        {"1920X1080", std::nullopt},
        {"1920 x 1080", std::nullopt},
        {"-1920x1080", std::nullopt},
        {"1920.5x1080", std::nullopt},
        {"0x0", std::nullopt},
        {"1920x1080x3", std::nullopt},
        {"99999999x1080", std::nullopt},
    };
    for (const Case& c : cases) {
        // The quotes make the empty text visible in the trace.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(capture_format::parseCaptureSize(c.text), c.expected);
    }
}

TEST(CaptureFormat, DescribesAModeAsTheDiagnosticLineShowsIt)
{
    // A whole rate is shown without decimals, a fractional one with them.
    EXPECT_EQ(capture_format::describe({MJPG, 1920, 1080, 30}), "1920x1080 MJPG 30 fps");
    EXPECT_EQ(capture_format::describe({YUYV, 1280, 720, 59.94}), "1280x720 YUYV 59.94 fps");
    EXPECT_EQ(capture_format::fourccText(NV12), "NV12");
}

// Frame-interval ranges read as ranges: the fastest rate up to 60 fps
// within them; NTSC intervals asked for exactly.
TEST(CaptureFormat, ChoosesTheIntervalWithinARange)
{
    using capture_format::Interval;
    // An interval is the time per frame in seconds as numerator over denominator. The minimum is
    // therefore the fastest rate and the maximum the slowest: {1, 120} is 120 fps.
    struct Case {
        const char* name;
        Interval minimum, maximum, step; // step empty: continuous
        std::optional<Interval> expected;
    };
    // Steps count from the minimum. From 1/100 s in steps of 1/100 s the first interval not faster
    // than 60 fps is 2/100, which is 1/50. In the overshoot case the minimum plus one step is
    // slightly more than 1 s, so the end is taken. In the case after it the exact sum lies below
    // the maximum, but over the common denominator 65024 its numerator is far above 32 bits, and
    // the end of the range is expected instead.
    const std::vector<Case> cases{
        {"a continuous 1-120 fps range runs at 60 fps", {1, 120}, {1, 1}, {}, Interval{1, 60}},
        {"a continuous 5-30 fps range at its fastest end", {1, 30}, {1, 5}, {}, Interval{1, 30}},
        {"a range faster than 60 fps throughout at its slowest end",
         {1, 240},
         {1, 90},
         {},
         Interval{1, 90}},
        {"a stepwise range in steps of 1/120 s from 1/120 s takes 2/120 s",
         {1, 120},
         {1, 10},
         {1, 120},
         Interval{1, 60}},
        {"a stepwise range whose steps miss 1/60 s takes the next slower step",
         {1, 100},
         {1, 10},
         {1, 100},
         Interval{1, 50}},
        {"a step that overshoots the end by a hair takes the end",
         {1, 3774873598u},
         {1, 1},
         {1, 1},
         Interval{1, 1}},
        {"a step whose sum needs more than 32-bit terms stays within the range",
         {5, 65024},
         {4160749569u, 256},
         {4160749568u, 256},
         Interval{4160749569u, 256}},
        {"a range that ends before it begins", {1, 10}, {1, 30}, {}, std::nullopt},
        {"an empty interval", {0, 30}, {1, 10}, {}, std::nullopt},
    };
    // The search works on fractions, so the expected values are exact and need no tolerance.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_format::intervalInRange(c.minimum, c.maximum, c.step), c.expected);
    }
}

// A driver may report any 32-bit fraction: the step added to the start of
// the range then takes more than 64 bits before it is reduced, and the
// interval asked for is still the one in the range, not a wrapped one.
TEST(CaptureFormat, AnIntervalOfHugeTermsIsStillTheOneInTheRange)
{
    using capture_format::Interval;
    // Adding the first step gives the numerator 63288 x 3154372863 + 4294967295 x 4294967295,
    // which is more than 2^64 although each term fits 32 bits. The sum is about 1.36 s, well
    // inside the range, whose end is about 14396 s.
    const Interval minimum{63288, 4294967295u}, maximum{943456255, 65535};
    const Interval step{4294967295u, 3154372863u};
    const std::optional<Interval> chosen = capture_format::intervalInRange(minimum, maximum, step);
    ASSERT_TRUE(chosen.has_value());
    // The numerator is made a double first; otherwise this would be an integer division that drops
    // the fraction.
    const auto seconds = [](Interval i) { return double(i.numerator) / i.denominator; };
    // One step past the start reaches 1/60 s.
    EXPECT_NEAR(seconds(*chosen) / (seconds(minimum) + seconds(step)), 1.0, 1e-9);
    // A numerator wrapped at 64 bits would give an interval just below the minimum, which this
    // bound catches.
    EXPECT_GE(seconds(*chosen), seconds(minimum));
    EXPECT_LE(seconds(*chosen), seconds(maximum));
}

// NTSC rates are multiples of 1000/1001, which no short decimal states exactly.
TEST(CaptureFormat, AsksForNtscRatesExactly)
{
    using capture_format::Interval;
    EXPECT_EQ(capture_format::intervalOf(30000.0 / 1001.0), (Interval{1001, 30000}));
    // The rounded 59.94 also has to give 1001/60000, not the fraction 50/2997 that the decimal
    // itself stands for.
    EXPECT_EQ(capture_format::intervalOf(59.94), (Interval{1001, 60000}));
    EXPECT_EQ(capture_format::intervalOf(30.0), (Interval{1, 30}));
    // Other rates become a reduced fraction: one second divided by 12.5 is 2/25.
    EXPECT_EQ(capture_format::intervalOf(12.5), (Interval{2, 25}));
    // A discrete NTSC interval the node lists is kept as it is.
    const std::optional<Mode> mode =
        chooseMode({{YUYV, 1920, 1080, 60000.0 / 1001.0, Interval{1001, 60000}}}, {1920, 1080});
    ASSERT_TRUE(mode);
    // The interval comes from the offer itself, so what the camera is asked for is exactly what it
    // listed and not a value worked out again from the rate.
    EXPECT_EQ(mode->interval, (Interval{1001, 60000}));
    EXPECT_EQ(capture_format::describe(*mode), "1920x1080 YUYV 59.94 fps");
}

TEST(CaptureFormat, MonochromeIsReadAndH264IsNot)
{
    EXPECT_TRUE(capture_format::usableFormat(fourcc("GREY")));
    // The trailing blank belongs to the code, because a FourCC has four characters.
    EXPECT_TRUE(capture_format::usableFormat(fourcc("Y16 ")));
    EXPECT_FALSE(capture_format::usableFormat(H264));
    EXPECT_FALSE(capture_format::usableFormat(fourcc("HEVC")));
    // Both sizes fit inside 1920x1080, so the larger one wins although the smaller is twice as
    // fast: size comes before rate for monochrome formats too.
    EXPECT_EQ(chooseMode({{fourcc("GREY"), 1280, 1024, 30}, {fourcc("GREY"), 640, 480, 60}},
                         {1920, 1080}),
              (Mode{fourcc("GREY"), 1280, 1024, 30}));
    EXPECT_EQ(capture_format::fourccList({H264, fourcc("HEVC")}), "H264, HEVC");
}

} // namespace
