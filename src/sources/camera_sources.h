#pragma once
// The capture devices of this machine as VideoSources: the list positions
// of the last getDeviceList() call map to V4L2 devices (node, card name,
// bus position), and open(i) gives a VideoSourceReader on the device of
// position i. The start window shows exactly the names of that same call,
// so the name shown is the device opened. While no device at all is
// listed, a session waits for the camera of the last session.
//
// Threads: getDeviceList() runs on the GUI thread, open() on a capture
// thread; the position map is guarded by a mutex. The map must not change
// between the operator's choice and the session's open(), so the program
// lists only while the start window shows and no session is under way.

#include <functional>
#include <mutex>
#include <optional>

#include "ports/video_sources.h"
#include "sources/device.h"

class CameraSources final : public VideoSources {
  public:
    using Lister = std::function<std::vector<device::CaptureDevice>()>;

    // Lists the devices under /dev.
    CameraSources();
    // Lists the devices by `lister` (tests).
    explicit CameraSources(Lister lister);

    std::vector<std::string> getDeviceList() override;
    // A VideoSourceReader, not yet started, on the node at `position`,
    // asking for the size of the last capture request.
    std::unique_ptr<FrameSource> open(int position) override;
    void setCaptureRequest(CaptureSize requested, Diagnostics& diagnostics) override;

  private:
    Lister m_lister;
    std::mutex m_lock;
    // Guarded by m_lock:
    std::vector<device::CaptureDevice> m_devices; // index = list position
    // The device a session waits for while no device is listed: the one
    // the last session opened, else the first ever listed.
    std::optional<device::CaptureDevice> m_awaited;
    CaptureSize m_requested;
    Diagnostics* m_diagnostics = nullptr;
};
