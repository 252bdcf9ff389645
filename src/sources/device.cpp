/*
 * Finds V4L2 capture nodes by scanning a directory for names of the form videoN, then opening each
 * candidate and asking its driver what it is. Listing and single-node lookup share one query, so
 * both accept the same nodes. The small decisions on capability bits, file names and formats are
 * separate functions that touch no device. Failures show only as an absent result or a shorter
 * list, with no reason given.
 */
#include "sources/device.h"

#include "sources/capture_format.h"
#include "sources/v4l2_ioctl.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device {

bool capturesVideo(unsigned capabilities, unsigned deviceCaps)
{
    // `capabilities` describes the whole card; a metadata node of a camera
    // shares it, so the node's own word decides wherever the driver gives one.
    const unsigned own = (capabilities & V4L2_CAP_DEVICE_CAPS) ? deviceCaps : capabilities;
    // Only the single-planar capture bit counts; a node with just the multi-planar one is refused,
    // in line with the buffer type used to list formats.
    return (own & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

std::optional<int> videoNodeNumber(std::string_view fileName)
{
    constexpr std::string_view prefix = "video";
    if (!fileName.starts_with(prefix))
        return std::nullopt;
    const std::string_view digits = fileName.substr(prefix.size());
    // "video0" passes but "video07" doesn't: nodePath() rebuilds the name from the number, and 7
    // would lead to "video7", another file.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    // from_chars would take a minus sign, so "video-1" has to be refused here.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // With only digits left, this catches a number too large for int, such as "video99999999999".
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

bool sameDevice(const CaptureDevice& found, const std::string& name, const std::string& busInfo)
{
    // A known bus position overrides the name: a different camera in the same port matches, while
    // the same model in another port doesn't.
    if (!busInfo.empty())
        return found.busInfo == busInfo;
    return found.name == name;
}

bool offersReadableFormat(const std::vector<uint32_t>& formats)
{
    return formats.empty() ||
           std::any_of(formats.begin(), formats.end(), capture_format::usableFormat);
}

namespace {

// The driver's text fields have a fixed size; the bounded length keeps a field filled to its last
// byte from being read past its end.
std::string fixedText(const unsigned char* text, std::size_t size)
{
    const char* chars = reinterpret_cast<const char*>(text);
    return std::string(chars, ::strnlen(chars, size));
}

// A capture node as a device, or nothing when the node is no V4L2 capture
// device, cannot be opened or offers only formats the reader cannot read.
std::optional<CaptureDevice> queryCaptureNode(const std::string& path, int node)
{
    // Non-blocking and read-only: a device busy in another program still
    // answers the query, and nothing is started by opening it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;

    std::optional<CaptureDevice> device;
    struct stat status {};
    v4l2_capability capability{};
    // The order matters: the ioctl is sent only to a character device, and the capability words
    // are read only once the query has filled them.
    if (::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) &&
        v4l2Ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0 &&
        capturesVideo(capability.capabilities, capability.device_caps)) {
        std::vector<uint32_t> formats;
        // The driver ends the list by refusing an index; the bound ends it if that never happens.
        // A refusal at index 0 leaves the list empty, which still counts as readable.
        for (uint32_t index = 0; index < 64; ++index) {
            v4l2_fmtdesc format{};
            format.index = index;
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (v4l2Ioctl(fd, VIDIOC_ENUM_FMT, &format) != 0)
                break;
            formats.push_back(format.pixelformat);
        }
        if (offersReadableFormat(formats))
            device = CaptureDevice{fixedText(capability.card, sizeof capability.card), node,
                                   fixedText(capability.bus_info, sizeof capability.bus_info)};
    }
    ::close(fd);
    return device;
}

std::string nodePath(const std::string& deviceDirectory, int node)
{
    return (std::filesystem::path(deviceDirectory) / ("video" + std::to_string(node))).native();
}

} // namespace

std::optional<CaptureDevice> captureNode(int node, const std::string& deviceDirectory)
{
    if (node < 0)
        return std::nullopt;
    return queryCaptureNode(nodePath(deviceDirectory, node), node);
}

std::optional<std::string> captureCardName(int node, const std::string& deviceDirectory)
{
    if (const std::optional<CaptureDevice> found = captureNode(node, deviceDirectory))
        return found->name;
    return std::nullopt;
}

std::vector<CaptureDevice> listCaptureDevices(const std::string& deviceDirectory)
{
    std::vector<CaptureDevice> devices;
    std::error_code error;
    std::filesystem::directory_iterator entries(deviceDirectory, error);
    if (error)
        return devices;

    std::vector<int> nodes;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        if (const auto node = videoNodeNumber(entries->path().filename().native()))
            nodes.push_back(*node);
    }
    // Numeric order, which is the order in which the reader counts devices.
    std::sort(nodes.begin(), nodes.end());

    // A node unplugged since the scan fails its query and is skipped, so positions in the result
    // can differ from node numbers.
    for (const int node : nodes) {
        if (auto found = queryCaptureNode(nodePath(deviceDirectory, node), node))
            devices.push_back(std::move(*found));
    }
    return devices;
}

} // namespace device
