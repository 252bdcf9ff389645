#pragma once
// The sources of the demo build: two test patterns listed in place of the
// capture devices, so every feature can be tried without a camera.
//
// Threads: getDeviceList() runs on the GUI thread, open() on a capture
// thread, stopDeliveringAll() on whichever thread a fault trigger runs; the
// list of opened sources is guarded by a mutex.

#include <functional>
#include <mutex>

#include "ports/video_sources.h"
#include "sources/pattern_source.h"

class DemoSources final : public VideoSources {
  public:
    explicit DemoSources(TestPatternSource::Pacing pacing = TestPatternSource::Pacing::RealTime);

    // "Test pattern 1920x1080 30 fps", "Test pattern 1280x720 60 fps".
    std::vector<std::string> getDeviceList() override;
    // A TestPatternSource, not yet started, of the size and rate its name says.
    std::unique_ptr<FrameSource> open(int position) override;

    // Makes every source opened so far stop delivering, as if its cable had
    // been pulled; sources opened later deliver normally.
    void stopDeliveringAll();

  private:
    const TestPatternSource::Pacing m_pacing;
    std::mutex m_lock;
    std::vector<std::function<void()>> m_stoppers; // guarded by m_lock
};
