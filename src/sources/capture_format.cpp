#include "sources/capture_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace capture_format {

namespace {

// Formats OpenCV's V4L2 backend converts, uncompressed ones in the order of
// preference first; the rank orders equal rates.
struct Known {
    uint32_t code;
    int rank;
};
constexpr Known kKnown[] = {
    {fourcc("NV12"), 0},  {fourcc("YUYV"), 1},  {fourcc("UYVY"), 2}, {fourcc("BGR3"), 3},
    {fourcc("RGB3"), 4},  {fourcc("NV21"), 5},  {fourcc("YU12"), 6}, {fourcc("YV12"), 7},
    {fourcc("MJPG"), 10}, {fourcc("JPEG"), 11},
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
    return Mode{chosen->fourcc, chosen->width, chosen->height, chosen->fps};
}

std::vector<CaptureSize> stepwiseCandidates(CaptureSize minimum, CaptureSize maximum,
                                            CaptureSize step, CaptureSize requested)
{
    const auto fit = [](int want, int low, int high, int stride) {
        const int clamped = std::clamp(want, low, std::max(low, high));
        return low + (clamped - low) / std::max(1, stride) * std::max(1, stride);
    };
    std::vector<CaptureSize> sizes{minimum};
    const CaptureSize fitted{fit(requested.width, minimum.width, maximum.width, step.width),
                             fit(requested.height, minimum.height, maximum.height, step.height)};
    if (!(fitted == minimum))
        sizes.push_back(fitted);
    return sizes;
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
