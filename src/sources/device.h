#pragma once
// The capture devices of this machine (Linux V4L2): the nodes /dev/videoN
// that can capture video, in numeric node order (video2 before video10),
// named by the card name the driver reports. A node's own capabilities are
// tested (device_caps when the driver sets V4L2_CAP_DEVICE_CAPS), so a
// camera's metadata node is not listed beside its capture node.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

struct CaptureDevice {
    std::string name; // the card name
    int node = -1;    // N of /dev/videoN
};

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
