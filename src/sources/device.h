#pragma once
// The capture devices of this machine (Linux V4L2): the nodes /dev/videoN
// that can capture video, in numeric node order (video2 before video10),
// named by the card name the driver reports. A node's own capabilities are
// tested (device_caps when the driver sets V4L2_CAP_DEVICE_CAPS), so a
// camera's metadata node is not listed beside its capture node, nor is a
// node that offers only formats the reader cannot decode (H.264, HEVC).
//
// A device is known by where it is plugged (bus_info of VIDIOC_QUERYCAP,
// "usb-0000:00:14.0-1") and by its card name: two identical cameras share
// the name but never the bus position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

struct CaptureDevice {
    std::string name;    // the card name
    int node = -1;       // N of /dev/videoN
    std::string busInfo; // where it is plugged; empty when the driver says nothing

    bool operator==(const CaptureDevice&) const = default;
};

// Whether `found` is the device known by `name` and `busInfo`: by bus
// position where one is known, else by card name.
bool sameDevice(const CaptureDevice& found, const std::string& name, const std::string& busInfo);

// The capture node /dev/videoN as a device (its card name and bus
// position); nothing when it is not there, cannot be opened, does not
// capture video or offers no format the reader can decode.
std::optional<CaptureDevice> captureNode(int node, const std::string& deviceDirectory = "/dev");

// Whether a node offering these formats can be read: true when it lists
// none (nothing known against it) or any usable one (pure, for tests).
bool offersReadableFormat(const std::vector<uint32_t>& formats);

// Lists the capture-capable nodes under `deviceDirectory`. Never throws;
// nodes that cannot be opened or queried are left out.
std::vector<CaptureDevice> listCaptureDevices(const std::string& deviceDirectory = "/dev");

// The card name of /dev/videoN when it is a capture node; nothing when it is
// not there, cannot be opened or does not capture video.
std::optional<std::string> captureCardName(int node, const std::string& deviceDirectory = "/dev");

// Decides from the capability words of VIDIOC_QUERYCAP whether a node
// captures video (pure, for tests).
bool capturesVideo(unsigned capabilities, unsigned deviceCaps);

// N for a file name "videoN" (decimal, no sign, no leading zero), else
// nothing (pure, for tests).
std::optional<int> videoNodeNumber(std::string_view fileName);

} // namespace device
