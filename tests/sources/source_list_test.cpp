/*
 * Checks that the list of video sources reaches the caller as the port gives it, that a failure or
 * an empty list ends as an empty result with one line of output, and that names are quoted and
 * escaped when written as one line. A fake port runs a function supplied by the test and counts
 * its calls, while the fixture's diagnostics write to string streams that the tests read back.
 */
#include "sources/source_list.h"

#include "base/diagnostics.h"
#include "ports/video_sources.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

class FakeSources : public VideoSources {
  public:
    explicit FakeSources(std::function<std::vector<std::string>()> list) : m_list(std::move(list))
    {
    }

    std::vector<std::string> getDeviceList() override
    {
        // Counted before the function runs, so that a call that throws counts too.
        ++calls;
        return m_list();
    }
    std::unique_ptr<FrameSource> open(int) override { return nullptr; }

    int calls = 0;

  private:
    std::function<std::vector<std::string>()> m_list;
};

class CameraList : public ::testing::Test {
  protected:
    std::ostringstream out;
    std::ostringstream err;
    Diagnostics diagnostics{out, err};
};

TEST_F(CameraList, AnyFailureGivesTheEmptyList)
{
    struct {
        const char* name;
        std::function<std::vector<std::string>()> list;
    } const cases[] = {
        {"standard exception",
         []() -> std::vector<std::string> { throw std::runtime_error("gone"); }},
        {"other exception", []() -> std::vector<std::string> { throw 42; }},
        {"no device", [] { return std::vector<std::string>{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through all the cases, so the previous case's line must be cleared.
        out.str({});
        FakeSources sources(c.list);
        EXPECT_TRUE(listSources(sources, diagnostics).empty());
        EXPECT_EQ(sources.calls, 1);
        EXPECT_EQ(out.str(), "No device is connected\n");
    }
}

TEST_F(CameraList, ReturnsTheListUnchanged)
{
    // The repeated name and the empty one must both survive: nothing is merged or dropped.
    const std::vector<std::string> names{"USB Camera", "Capture Card", "USB Camera", ""};
    FakeSources sources([&] { return names; });
    EXPECT_EQ(listSources(sources, diagnostics), names);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST_F(CameraList, ListedAgainOnEveryCall)
{
    std::vector<std::string> attached;
    // Captured by reference, so a later change to attached shows in the next call.
    FakeSources sources([&] { return attached; });
    EXPECT_TRUE(listSources(sources, diagnostics).empty());
    attached = {"New Camera"};
    EXPECT_EQ(listSources(sources, diagnostics), attached);
    attached.clear();
    EXPECT_TRUE(listSources(sources, diagnostics).empty());
    EXPECT_EQ(out.str(), "No device is connected\nNo device is connected\n");
}

TEST(FormatSourceList, WritesOneLine)
{
    struct {
        std::vector<std::string> names;
        std::string line;
    } const cases[] = {
        {{}, "[]"},
        {{"name one"}, "['name one']"},
        {{"name one", "name two"}, "['name one', 'name two']"},
        {{"Cam", "Cam"}, "['Cam', 'Cam']"},
        {{"Bob's cam"}, "['Bob\\'s cam']"},
        {{"C:\\dev"}, "['C:\\\\dev']"},
        {{""}, "['']"},
        {{"Kamera \xC3\xBC"}, "['Kamera \xC3\xBC']"},
    };
    // In memory, Bob's cam gains one backslash and the single one in C:\dev is doubled; the UTF-8
    // bytes pass unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(formatSourceList(c.names), c.line);
    }
}

} // namespace
