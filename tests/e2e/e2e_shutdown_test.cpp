// The process ended from outside during a recording: a shutdown's SIGTERM,
// Ctrl+C's SIGINT, a closed terminal's SIGHUP, and a lost display. Each runs
// the Quit path: the recording is closed, indexed and playable, the settings
// stay whole, and the process ends within 10 s.

#include <csignal>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

struct SignalCase {
    const char* name;
    int signo;
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutsideEndTest : public E2eTest {
  protected:
    // Starts a session and a recording and waits until frames reach the
    // file; returns the recording.
    std::optional<fs::path> recordSomeSeconds()
    {
        fs::create_directories(destination());
        writeSettings(destination(), "0");
        launch();
        const std::optional<WindowInfo> session = startSession("OUT1");
        if (!session)
            return std::nullopt;
        const std::optional<fs::path> folder = waitSessionFolder(destination(), "OUT1");
        if (!folder)
            return std::nullopt;
        click(*session, kTallLayout.record);
        if (!waitFiles(*folder, ".avi", 1))
            return std::nullopt;
        const fs::path recording = filesWithExtension(*folder, ".avi").front();
        if (!waitFileSize(recording, 300 * 1024, 60s))
            return std::nullopt;
        return recording;
    }

    // What every way out leaves behind.
    void expectFinished(const fs::path& recording)
    {
        EXPECT_EQ(process().exitStatus(), 0);
        checkRecording(recording, 1920, 1080);
        EXPECT_EQ(readFile(settingsFile()), normalSettings(destination().string(), "0"));
        // The session ended as End Session ends it, then Quit; the capture
        // loop and the writer finish while Quit waits for them.
        const std::vector<std::string> lines = stdoutLines();
        EXPECT_EQ(missingInOrder(lines, {"video_support\\.record", "video_support\\.startnewexam",
                                         "video_support\\.saveandxit"}),
                  "");
        EXPECT_EQ(missingInOrder(lines, {"video_support\\.startnewexam", "vidoe break2",
                                         "record end1", "record end1 .*"}),
                  "");
        const std::vector<std::string> messages = subscriber().messages();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
                  (std::vector<std::string>{"recordyes", "newexamyes", "saveexityes"}));
    }
};

class SignalEndTest : public OutsideEndTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalEndTest, SignalDuringARecordingFinishesItAndQuits)
{
    const std::optional<fs::path> recording = recordSomeSeconds();
    ASSERT_TRUE(recording) << "no recording under way";
    process().signal(GetParam().signo);
    ASSERT_TRUE(process().waitExit(10s)) << "still running 10 s after the signal";
    EXPECT_EQ(process().termSignal(), std::nullopt);
    expectFinished(*recording);
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEndTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A logout or a crashed X server: the toolkit would end the process at once;
// the program first finishes the recording as Quit does.
TEST_F(OutsideEndTest, LostDisplayDuringARecordingFinishesItAndEnds)
{
    const std::optional<fs::path> recording = recordSomeSeconds();
    ASSERT_TRUE(recording) << "no recording under way";
    stopDisplay();
    ASSERT_TRUE(process().waitExit(10s)) << "still running 10 s after the display went";
    expectFinished(*recording);
    EXPECT_TRUE(waitStderr("The display connection was lost; ending as Quit does", 1s));
    EXPECT_EQ(stderrText().find("terminated TLS container"), std::string::npos) << stderrText();
}

} // namespace
} // namespace e2e
