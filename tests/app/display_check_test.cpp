// Without a display the program says why and exits 1, instead of the
// toolkit's abort.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "app/display_check.h"

namespace {

// Covers the display check at two levels: a table feeds noDisplayReason directly, then the built
// program runs in a shell without display variables. In a row, a null pointer stands for an unset
// variable, and the last field is text the refusal must contain.
struct DisplayRow {
    const char* name;
    const char* platform;
    const char* display;
    const char* wayland;
    bool refused;
    const char* names; // what the sentence names when refused
};

} // namespace

TEST(DisplayCheck, RefusesOnlyWhenTheChosenPlatformHasNoDisplay)
{
    // A chosen platform needs its own display: xcb with only wayland-0 set is still refused.
    const DisplayRow rows[] = {
        {"nothing set at all", nullptr, nullptr, nullptr, true, "DISPLAY and WAYLAND_DISPLAY"},
        {"empty values count as unset", "", "", "", true, "DISPLAY and WAYLAND_DISPLAY"},
        {"an X display", nullptr, ":0", nullptr, false, ""},
        {"a Wayland display", nullptr, nullptr, "wayland-0", false, ""},
        {"xcb chosen without DISPLAY", "xcb", nullptr, "wayland-0", true, "DISPLAY is not set"},
        {"xcb chosen with DISPLAY", "xcb", ":1", nullptr, false, ""},
        {"wayland chosen without its display", "wayland", ":0", nullptr, true,
         "WAYLAND_DISPLAY is not set"},
        {"offscreen needs no display", "offscreen", nullptr, nullptr, false, ""},
        {"minimal needs no display", "minimal", nullptr, nullptr, false, ""},
    };
    for (const DisplayRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reason = noDisplayReason(row.platform, row.display, row.wayland);
        // Past this line a reason exists only in refused rows, so the search below never uses an
        // accepted row's empty text.
        ASSERT_EQ(reason.has_value(), row.refused);
        if (reason) {
            EXPECT_NE(reason->find(row.names), std::string::npos) << *reason;
        }
    }
}

TEST(DisplayCheck, ProgramWithoutADisplayExitsWithASentenceNotAnAbort)
{
    // QT_QPA_PLATFORM goes too, since an inherited "offscreen" would need no display. popen reads
    // only standard output, hence 2>&1.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                std::string(PELMOR_BINARY_DIR) +
                                "/src/app/pelmor-viewer-demo 2>&1 </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // A line over 255 characters arrives in pieces, which the loop joins.
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe))
        output += chunk.data();
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << output;
    // A shell can report an aborted child as exit code 134 (128 + 6), so a normal exit alone
    // proves too little.
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("Pelmor Viewer cannot show its windows"), std::string::npos) << output;
}
