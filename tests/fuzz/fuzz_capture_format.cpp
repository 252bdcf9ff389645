// The choice of capture mode from what a driver reports, on made-up
// drivers: the input is read as the driver's tables (formats, each with
// discrete sizes or one stepwise or continuous range, each size with
// discrete intervals or one range of them), turned into offers the way
// V4l2Stream::offers does, and handed to chooseMode. The chosen mode must be
// one of the offers (or none when no offer is usable), every interval taken
// from a range must lie in it, and every size taken from a range too.
//
// Input, as a stream of bytes (missing bytes read as 0): requested width and
// height (2 bytes each), then per format: its code (1 byte: one of a table,
// or 4 raw bytes after 0xFF), its size kind and count, and per size its
// values and its intervals.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "sources/capture_format.h"

namespace {

using capture_format::fourcc;
using capture_format::Interval;
using capture_format::Offer;

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz_capture_format: %s\n", what);
        std::abort();
    }
}

class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint32_t u16() { return byte() | uint32_t(byte()) << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
    // Small numbers mostly, any 32-bit value sometimes: drivers report both.
    uint32_t value()
    {
        const uint8_t kind = byte();
        return kind < 0xF0 ? u16() : u32();
    }

  private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

constexpr uint32_t kCodes[] = {fourcc("MJPG"), fourcc("YUYV"), fourcc("NV12"), fourcc("UYVY"),
                               fourcc("BGR3"), fourcc("GREY"), fourcc("H264"), fourcc("Y16 "),
                               fourcc("YU12"), fourcc("JPEG"), fourcc("HEVC"), fourcc("RGB3")};

// a <= b for two intervals as fractions (neither denominator 0).
bool notLonger(Interval a, Interval b)
{
    return static_cast<unsigned __int128>(a.numerator) * b.denominator <=
           static_cast<unsigned __int128>(b.numerator) * a.denominator;
}

void addRates(Reader& in, uint32_t code, int width, int height, std::vector<Offer>& offers)
{
    bool any = false;
    const int count = in.byte() % 6;
    for (int i = 0; i < count; ++i) {
        const uint8_t kind = in.byte() % 3; // discrete, stepwise, continuous
        const Interval minimum{in.value(), in.value()};
        if (kind == 0) {
            if (minimum.numerator > 0 && minimum.denominator > 0) {
                offers.push_back({code, width, height, minimum.fps(), minimum});
                any = true;
            }
            continue;
        }
        const Interval maximum{in.value(), in.value()};
        const Interval step = kind == 1 ? Interval{in.value(), in.value()} : Interval{};
        const std::optional<Interval> chosen =
            capture_format::intervalInRange(minimum, maximum, step);
        if (chosen) {
            check(chosen->numerator > 0 && chosen->denominator > 0, "an empty interval was taken");
            if (!notLonger(minimum, *chosen) || !notLonger(*chosen, maximum))
                std::fprintf(stderr, "%u/%u in %u/%u..%u/%u step %u/%u\n", chosen->numerator,
                             chosen->denominator, minimum.numerator, minimum.denominator,
                             maximum.numerator, maximum.denominator, step.numerator,
                             step.denominator);
            check(notLonger(minimum, *chosen) && notLonger(*chosen, maximum),
                  "an interval outside its range was taken");
            offers.push_back({code, width, height, chosen->fps(), *chosen});
            any = true;
        }
        break; // a range is the only entry
    }
    if (!any)
        offers.push_back({code, width, height, 0.0, {}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    const CaptureSize requested{static_cast<int>(in.u16()), static_cast<int>(in.u16())};
    std::vector<Offer> offers;
    for (int format = 0; format < 8 && !in.done(); ++format) {
        const uint8_t which = in.byte();
        const uint32_t code = which == 0xFF ? in.u32() : kCodes[which % std::size(kCodes)];
        if (!capture_format::usableFormat(code))
            continue;
        const uint8_t kind = in.byte() % 3; // discrete, stepwise, continuous
        if (kind == 0) {
            const int sizes = in.byte() % 8;
            for (int i = 0; i < sizes; ++i) {
                const auto width = static_cast<int>(in.value());
                const auto height = static_cast<int>(in.value());
                addRates(in, code, width, height, offers);
            }
            continue;
        }
        const CaptureSize minimum{static_cast<int>(in.value()), static_cast<int>(in.value())};
        const CaptureSize maximum{static_cast<int>(in.value()), static_cast<int>(in.value())};
        const CaptureSize step =
            kind == 1 ? CaptureSize{static_cast<int>(in.value()), static_cast<int>(in.value())}
                      : CaptureSize{1, 1};
        for (const CaptureSize candidate :
             capture_format::stepwiseCandidates(minimum, maximum, step, requested)) {
            // Within a sensible range, a candidate is in it.
            if (minimum.width > 0 && minimum.height > 0 && maximum.width >= minimum.width &&
                maximum.height >= minimum.height)
                check(candidate.width >= minimum.width && candidate.width <= maximum.width &&
                          candidate.height >= minimum.height && candidate.height <= maximum.height,
                      "a size outside its range was taken");
            addRates(in, code, candidate.width, candidate.height, offers);
        }
    }

    const std::optional<capture_format::Mode> mode = capture_format::chooseMode(offers, requested);
    bool anyUsable = false;
    for (const Offer& offer : offers)
        anyUsable = anyUsable || (capture_format::usableFormat(offer.fourcc) && offer.width > 0 &&
                                  offer.height > 0);
    check(mode.has_value() == anyUsable, "no mode chosen among usable offers, or one among none");
    if (!mode)
        return 0;
    bool offered = false;
    for (const Offer& offer : offers)
        offered = offered || (offer.fourcc == mode->fourcc && offer.width == mode->width &&
                              offer.height == mode->height && offer.fps == mode->fps);
    check(offered, "the chosen mode is not one of the offers");
    check(capture_format::usableFormat(mode->fourcc), "an unusable format was chosen");
    capture_format::describe(*mode);
    return 0;
}
