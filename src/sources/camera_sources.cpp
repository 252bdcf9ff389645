#include "sources/camera_sources.h"

#include "sources/video_source_reader.h"

CameraSources::CameraSources() : CameraSources([] { return device::listCaptureDevices(); }) {}

CameraSources::CameraSources(Lister lister) : m_lister(std::move(lister)) {}

std::vector<std::string> CameraSources::getDeviceList()
{
    const std::vector<device::CaptureDevice> devices = m_lister();
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const device::CaptureDevice& found : devices)
        names.push_back(found.name);
    std::lock_guard guard(m_lock);
    // Every list replaces the map, an empty one too: the start window shows
    // exactly these names, so the name shown is the device opened.
    m_devices = devices;
    if (!devices.empty() && !m_awaited)
        m_awaited = devices.front();
    return names;
}

std::unique_ptr<FrameSource> CameraSources::open(int position)
{
    std::lock_guard guard(m_lock);
    if (m_devices.empty() && m_awaited) {
        // Every camera is away (unplugged just before Start Session, the
        // cable loose): the session waits for the one it would have had,
        // known by where it is plugged, and takes it when it is back.
        const device::CaptureDevice& awaited = *m_awaited;
        return std::make_unique<VideoSourceReader>(awaited.node, 0, awaited.name, m_requested,
                                                   m_diagnostics, awaited.busInfo);
    }
    if (position < 0 || position >= static_cast<int>(m_devices.size()))
        return nullptr;
    const device::CaptureDevice& found = m_devices[static_cast<std::size_t>(position)];
    m_awaited = found;
    return std::make_unique<VideoSourceReader>(found.node, position, found.name, m_requested,
                                               m_diagnostics, found.busInfo);
}

void CameraSources::setCaptureRequest(CaptureSize requested, Diagnostics& diagnostics)
{
    std::lock_guard guard(m_lock);
    m_requested = requested;
    m_diagnostics = &diagnostics;
}
