/*
 * Offers a fixed table of test patterns as sources, where a list position is an index into that
 * table. Each source opened leaves behind a callback that can halt it later.
 */
#include "sources/demo_sources.h"

#include <array>

namespace {

struct Pattern {
    const char* name;
    int width;
    int height;
    double fps;
};

constexpr std::array<Pattern, 2> kPatterns{{
    {"Test pattern 1920x1080 30 fps", 1920, 1080, 30.0},
    {"Test pattern 1280x720 60 fps", 1280, 720, 60.0},
}};

} // namespace

DemoSources::DemoSources(TestPatternSource::Pacing pacing) : m_pacing(pacing) {}

std::vector<std::string> DemoSources::getDeviceList()
{
    std::vector<std::string> names;
    for (const Pattern& pattern : kPatterns)
        names.emplace_back(pattern.name);
    return names;
}

std::unique_ptr<FrameSource> DemoSources::open(int position)
{
    if (position < 0 || position >= static_cast<int>(kPatterns.size()))
        return nullptr;
    const Pattern& pattern = kPatterns[static_cast<std::size_t>(position)];
    auto source =
        std::make_unique<TestPatternSource>(pattern.width, pattern.height, pattern.fps, m_pacing);
    std::lock_guard guard(m_lock);
    m_stoppers.push_back(source->deliveryStopper());
    return source;
}

void DemoSources::stopDeliveringAll()
{
    // The callbacks are copied under the lock and run after it is released, so a slow one doesn't
    // hold up open(). A source registered after the copy keeps delivering.
    std::vector<std::function<void()>> stoppers;
    {
        std::lock_guard guard(m_lock);
        stoppers = m_stoppers;
    }
    for (const auto& stopDelivering : stoppers)
        stopDelivering();
}
