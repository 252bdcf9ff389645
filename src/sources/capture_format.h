#pragma once
// The capture mode a camera is asked for: which of the sizes, formats and
// frame rates a V4L2 node offers the reader takes, given the size the
// settings ask for. Pure functions, tested as tables.
//
// The rule: the requested size when it is offered; else the largest offered
// size that fits inside it (width and height both no larger); else the
// smallest offered size. At that size, the format and rate with the highest
// frame rate up to 60 fps (above 60 only when nothing lower is offered); on
// equal rates an uncompressed format (NV12, YUYV, UYVY, BGR, in this order)
// before MJPG, then the node's own order. Formats OpenCV cannot turn into
// frames are never chosen. GREY and Y16 (monochrome) are read as grey
// pictures; H.264, HEVC and other compressed formats but MJPG are not read.
//
// Frame intervals: a discrete interval is asked for exactly (NTSC's
// 1001/30000 too); a stepwise or continuous range is read as a range, and
// the rate taken in it is the fastest up to 60 fps (interval 1/60 or the
// nearest step above it; the slowest end when the whole range is faster).

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/video_sources.h"

namespace capture_format {

// A FourCC code from its four characters ("MJPG").
constexpr uint32_t fourcc(const char (&text)[5])
{
    return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}
std::string fourccText(uint32_t code);

// A frame interval in seconds, numerator / denominator (V4L2's v4l2_fract).
struct Interval {
    uint32_t numerator = 0;
    uint32_t denominator = 0;

    bool operator==(const Interval&) const = default;
    double fps() const { return numerator > 0 ? double(denominator) / numerator : 0.0; }
};

// One size a node offers in one format, with its frame rates (frames per
// second; 0 when the node lists no interval). Stepwise sizes are given as
// the concrete sizes of interest (see stepwiseCandidates). `interval` is the
// exact interval where the node gave one (empty: taken from fps).
struct Offer {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    Interval interval{};
};

struct Mode {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    Interval interval{}; // what to ask the device for; empty: from fps

    bool operator==(const Mode& other) const
    {
        return fourcc == other.fourcc && width == other.width && height == other.height &&
               std::abs(fps - other.fps) < 1e-6;
    }
};

// The interval to ask for within a stepwise (or continuous: step empty)
// range of intervals, shortest `minimum` to longest `maximum`: the fastest
// rate up to 60 fps; nothing for a range that makes no sense.
std::optional<Interval> intervalInRange(Interval minimum, Interval maximum, Interval step);

// The exact interval of a rate: NTSC's 1001/30000 for 29.97, 1001/60000 for
// 59.94 (and 23.976, 47.952, 119.88), else 1/fps in thousandths, reduced.
Interval intervalOf(double fps);

// The mode to ask for; nothing when no offer is usable.
std::optional<Mode> chooseMode(const std::vector<Offer>& offers, CaptureSize requested);

// The sizes of a stepwise range that the rule can pick: the requested size
// fitted into the range (clamped, then down to the step), and the smallest.
std::vector<CaptureSize> stepwiseCandidates(CaptureSize minimum, CaptureSize maximum,
                                            CaptureSize step, CaptureSize requested);

// Whether the reader turns this format into frames.
bool usableFormat(uint32_t fourcc);

// The names of formats, "YUYV, H264" (for a message naming what a device offers).
std::string fourccList(const std::vector<uint32_t>& codes);

// "1920x1080 MJPG 30 fps"; the rate with up to two decimals where it has any.
std::string describe(const Mode& mode);

// "<width>x<height>" in whole positive numbers (no sign, no spaces);
// nothing for anything else.
std::optional<CaptureSize> parseCaptureSize(std::string_view text);

} // namespace capture_format
