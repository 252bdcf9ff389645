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
// frames are never chosen.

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

// One size a node offers in one format, with its frame rates (frames per
// second; 0 when the node lists no interval). Stepwise sizes are given as
// the concrete sizes of interest (see stepwiseCandidates).
struct Offer {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    double fps = 0.0;
};

struct Mode {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    double fps = 0.0;

    bool operator==(const Mode&) const = default;
};

// The mode to ask for; nothing when no offer is usable.
std::optional<Mode> chooseMode(const std::vector<Offer>& offers, CaptureSize requested);

// The sizes of a stepwise range that the rule can pick: the requested size
// fitted into the range (clamped, then down to the step), and the smallest.
std::vector<CaptureSize> stepwiseCandidates(CaptureSize minimum, CaptureSize maximum,
                                            CaptureSize step, CaptureSize requested);

// Whether OpenCV's V4L2 backend turns this format into frames.
bool usableFormat(uint32_t fourcc);

// "1920x1080 MJPG 30 fps"; the rate with up to two decimals where it has any.
std::string describe(const Mode& mode);

// "<width>x<height>" in whole positive numbers (no sign, no spaces);
// nothing for anything else.
std::optional<CaptureSize> parseCaptureSize(std::string_view text);

} // namespace capture_format
