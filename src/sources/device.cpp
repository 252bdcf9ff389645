#include "sources/device.h"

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
    return (own & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

std::optional<int> videoNodeNumber(std::string_view fileName)
{
    constexpr std::string_view prefix = "video";
    if (!fileName.starts_with(prefix))
        return std::nullopt;
    const std::string_view digits = fileName.substr(prefix.size());
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

namespace {

// The card name of a capture node, or nothing when the node is no V4L2
// capture device or cannot be opened.
std::optional<std::string> queryCaptureNode(const std::string& path)
{
    // Non-blocking and read-only: a device busy in another program still
    // answers the query, and nothing is started by opening it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;

    std::optional<std::string> name;
    struct stat status {};
    v4l2_capability capability{};
    if (::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode)) {
        int result = 0;
        do {
            result = ::ioctl(fd, VIDIOC_QUERYCAP, &capability);
        } while (result < 0 && errno == EINTR);
        if (result == 0 && capturesVideo(capability.capabilities, capability.device_caps)) {
            const char* card = reinterpret_cast<const char*>(capability.card);
            name = std::string(card, ::strnlen(card, sizeof capability.card));
        }
    }
    ::close(fd);
    return name;
}

} // namespace

std::optional<std::string> captureCardName(int node, const std::string& deviceDirectory)
{
    if (node < 0)
        return std::nullopt;
    return queryCaptureNode(
        (std::filesystem::path(deviceDirectory) / ("video" + std::to_string(node))).native());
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

    for (const int node : nodes) {
        const std::string path =
            (std::filesystem::path(deviceDirectory) / ("video" + std::to_string(node))).native();
        if (auto name = queryCaptureNode(path))
            devices.push_back({std::move(*name), node});
    }
    return devices;
}

} // namespace device
