#include "sources/camera_sources.h"

#include "sources/video_source_reader.h"

CameraSources::CameraSources() : CameraSources([] { return device::listCaptureDevices(); }) {}

CameraSources::CameraSources(Lister lister) : m_lister(std::move(lister)) {}

std::vector<std::string> CameraSources::getDeviceList()
{
    const std::vector<device::CaptureDevice> devices = m_lister();
    std::vector<std::string> names;
    std::vector<int> nodes;
    names.reserve(devices.size());
    nodes.reserve(devices.size());
    for (const device::CaptureDevice& found : devices) {
        names.push_back(found.name);
        nodes.push_back(found.node);
    }
    std::lock_guard guard(m_lock);
    m_nodes = std::move(nodes);
    return names;
}

std::unique_ptr<FrameSource> CameraSources::open(int position)
{
    int node = -1;
    {
        std::lock_guard guard(m_lock);
        if (position < 0 || position >= static_cast<int>(m_nodes.size()))
            return nullptr;
        node = m_nodes[static_cast<std::size_t>(position)];
    }
    return std::make_unique<VideoSourceReader>(node);
}
