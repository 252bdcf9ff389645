#include "sources/capture_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace capture_format {

namespace {

// Formats the reader converts (frame_conversion), uncompressed ones in the
// order of preference first; the rank orders equal rates.
struct Known {
    uint32_t code;
    int rank;
};
constexpr Known kKnown[] = {
    {fourcc("NV12"), 0}, {fourcc("YUYV"), 1}, {fourcc("UYVY"), 2},  {fourcc("BGR3"), 3},
    {fourcc("RGB3"), 4}, {fourcc("NV21"), 5}, {fourcc("YU12"), 6},  {fourcc("YV12"), 7},
    {fourcc("GREY"), 8}, {fourcc("Y16 "), 9}, {fourcc("MJPG"), 10}, {fourcc("JPEG"), 11},
};

int rankOf(uint32_t code)
{
    for (const Known& known : kKnown)
        if (known.code == code)
            return known.rank;
    return -1;
}

constexpr double kRateCap = 60.0;
// Rates are compared with a little tolerance: 59.94 and 60 count as one rate
// class only when they are equal to 1/1000 fps.
constexpr double kRateTolerance = 1e-3;

long long area(int width, int height)
{
    return static_cast<long long>(width) * height;
}

} // namespace

std::string fourccText(uint32_t code)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text[static_cast<std::size_t>(i)] = (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

bool usableFormat(uint32_t code)
{
    return rankOf(code) >= 0;
}

std::optional<Mode> chooseMode(const std::vector<Offer>& offers, CaptureSize requested)
{
    std::vector<Offer> usable;
    for (const Offer& offer : offers)
        if (usableFormat(offer.fourcc) && offer.width > 0 && offer.height > 0)
            usable.push_back(offer);
    if (usable.empty())
        return std::nullopt;

    // 1. The size.
    const auto exact = std::find_if(usable.begin(), usable.end(), [&](const Offer& o) {
        return o.width == requested.width && o.height == requested.height;
    });
    CaptureSize size{};
    if (exact != usable.end()) {
        size = requested;
    } else {
        const Offer* best = nullptr;
        for (const Offer& offer : usable) {
            if (offer.width > requested.width || offer.height > requested.height)
                continue;
            if (!best || area(offer.width, offer.height) > area(best->width, best->height) ||
                (area(offer.width, offer.height) == area(best->width, best->height) &&
                 offer.width > best->width))
                best = &offer;
        }
        if (!best) {
            for (const Offer& offer : usable)
                if (!best || area(offer.width, offer.height) < area(best->width, best->height) ||
                    (area(offer.width, offer.height) == area(best->width, best->height) &&
                     offer.width < best->width))
                    best = &offer;
        }
        size = {best->width, best->height};
    }

    // 2. Format and rate at that size.
    std::vector<const Offer*> atSize;
    for (const Offer& offer : usable)
        if (offer.width == size.width && offer.height == size.height)
            atSize.push_back(&offer);
    const bool anyWithinCap = std::any_of(atSize.begin(), atSize.end(), [](const Offer* o) {
        return o->fps <= kRateCap + kRateTolerance;
    });
    const Offer* chosen = nullptr;
    for (const Offer* offer : atSize) {
        const bool withinCap = offer->fps <= kRateCap + kRateTolerance;
        if (anyWithinCap != withinCap)
            continue;
        if (!chosen) {
            chosen = offer;
            continue;
        }
        // Within the cap the fastest wins; above it (nothing else offered)
        // the slowest, which is the nearest to the cap.
        const double difference =
            anyWithinCap ? offer->fps - chosen->fps : chosen->fps - offer->fps;
        if (difference > kRateTolerance || (std::abs(difference) <= kRateTolerance &&
                                            rankOf(offer->fourcc) < rankOf(chosen->fourcc)))
            chosen = offer;
    }
    return Mode{chosen->fourcc, chosen->width, chosen->height, chosen->fps,
                chosen->interval.numerator > 0 ? chosen->interval : intervalOf(chosen->fps)};
}

std::vector<CaptureSize> stepwiseCandidates(CaptureSize minimum, CaptureSize maximum,
                                            CaptureSize step, CaptureSize requested)
{
    // In 64 bits: a driver's range may reach past the int range (a value of
    // 2^31 or more reads as negative), and the distance from its low end
    // with it. The result lies between the ends, so it fits.
    const auto fit = [](int want, int low, int high, int stride) {
        const long long clamped = std::clamp(want, low, std::max(low, high));
        const long long steps = std::max(1, stride);
        return static_cast<int>(low + (clamped - low) / steps * steps);
    };
    std::vector<CaptureSize> sizes{minimum};
    const CaptureSize fitted{fit(requested.width, minimum.width, maximum.width, step.width),
                             fit(requested.height, minimum.height, maximum.height, step.height)};
    if (!(fitted == minimum))
        sizes.push_back(fitted);
    return sizes;
}

namespace {

// Sums and products of two 32-bit fractions need up to 96 bits.
using Wide = unsigned __int128;

Wide greatestDivisor(Wide a, Wide b)
{
    while (b != 0)
        a = std::exchange(b, a % b);
    return a;
}

Interval reduced(Wide numerator, Wide denominator)
{
    const Wide divisor = std::max<Wide>(1, greatestDivisor(numerator, denominator));
    numerator /= divisor;
    denominator /= divisor;
    while (numerator > 0xFFFFFFFFu || denominator > 0xFFFFFFFFu) {
        numerator = (numerator + 1) / 2;
        denominator = (denominator + 1) / 2;
    }
    return {static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator)};
}

} // namespace

std::optional<Interval> intervalInRange(Interval minimum, Interval maximum, Interval step)
{
    if (minimum.numerator == 0 || minimum.denominator == 0 || maximum.numerator == 0 ||
        maximum.denominator == 0)
        return std::nullopt;
    const double shortest = double(minimum.numerator) / minimum.denominator;
    const double longest = double(maximum.numerator) / maximum.denominator;
    if (longest < shortest)
        return std::nullopt;
    constexpr double kCapInterval = 1.0 / kRateCap;
    if (shortest >= kCapInterval - 1e-9)
        return minimum; // the whole range is at or below 60 fps: its fastest end
    if (longest <= kCapInterval + 1e-9)
        return maximum; // the whole range is faster: its slowest end
    if (step.numerator == 0 || step.denominator == 0)
        return Interval{1, static_cast<uint32_t>(kRateCap)}; // continuous
    // minimum + k * step, for the least k at or above 1/60 s.
    const double stepSeconds = double(step.numerator) / step.denominator;
    const double k = std::ceil((kCapInterval - shortest) / stepSeconds - 1e-9);
    const uint64_t steps = static_cast<uint64_t>(std::max(0.0, k));
    // Past the end of the range, compared exactly: a step that overshoots
    // it by less than a double resolves would still be outside it.
    if ((Wide(minimum.numerator) * step.denominator +
         Wide(steps) * step.numerator * minimum.denominator) *
            maximum.denominator >
        Wide(maximum.numerator) * minimum.denominator * step.denominator)
        return maximum;
    // n1/d1 + k * n2/d2 = (n1 * d2 + k * n2 * d1) / (d1 * d2)
    const Interval chosen = reduced(Wide(minimum.numerator) * step.denominator +
                                        Wide(steps) * step.numerator * minimum.denominator,
                                    Wide(minimum.denominator) * step.denominator);
    // A fraction too long for 32-bit terms is rounded, which may carry it
    // just past the range's end: the driver is asked for nothing outside it.
    if (Wide(chosen.numerator) * maximum.denominator > Wide(maximum.numerator) * chosen.denominator)
        return maximum;
    return chosen;
}

Interval intervalOf(double fps)
{
    if (!std::isfinite(fps) || fps <= 0.0)
        return {};
    for (const uint32_t whole : {24u, 30u, 48u, 60u, 120u})
        if (std::abs(fps - whole * 1000.0 / 1001.0) < 0.005)
            return {1001, whole * 1000};
    return reduced(1000, static_cast<uint64_t>(std::llround(fps * 1000.0)));
}

std::string fourccList(const std::vector<uint32_t>& codes)
{
    std::string text;
    for (const uint32_t code : codes) {
        std::string name = fourccText(code);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

std::string describe(const Mode& mode)
{
    char rate[32];
    if (std::abs(mode.fps - std::round(mode.fps)) < 0.005)
        std::snprintf(rate, sizeof rate, "%.0f", mode.fps);
    else
        std::snprintf(rate, sizeof rate, "%.2f", mode.fps);
    return std::to_string(mode.width) + "x" + std::to_string(mode.height) + " " +
           fourccText(mode.fourcc) + " " + rate + " fps";
}

std::optional<CaptureSize> parseCaptureSize(std::string_view text)
{
    const auto number = [](std::string_view digits) -> std::optional<int> {
        if (digits.empty() || digits.size() > 6)
            return std::nullopt;
        int value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value > 0 ? std::optional<int>(value) : std::nullopt;
    };
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos)
        return std::nullopt;
    const std::optional<int> width = number(text.substr(0, x));
    const std::optional<int> height = number(text.substr(x + 1));
    if (!width || !height)
        return std::nullopt;
    return CaptureSize{*width, *height};
}

} // namespace capture_format
