// What an operator sees and what the files hold, driving the real program:
// the start window, Start Session's refusals, whole sessions with pictures,
// a recording, the full-screen view, End Session, a second session and Quit.

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <regex>

#include "e2e/e2e_fixture.h"
#include "sources/sequence_band.h"

namespace e2e {
namespace {

// The test pattern's number of a saved picture, after checking its size.
std::optional<uint32_t> pictureSequence(const fs::path& file, int width, int height)
{
    const cv::Mat picture = cv::imread(file.string());
    EXPECT_FALSE(picture.empty()) << file << " is no readable JPEG";
    if (picture.empty())
        return std::nullopt;
    EXPECT_EQ(picture.cols, width) << file;
    EXPECT_EQ(picture.rows, height) << file;
    const std::optional<uint32_t> number = readSequence(picture);
    EXPECT_TRUE(number.has_value()) << file << ": the sequence band cannot be read";
    return number;
}

// --- Start window ------------------------------------------------------------

struct StartCase {
    const char* name;
    fs::path (*executable)();
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartWindowTest : public E2eTest, public ::testing::WithParamInterface<StartCase> {};

// A first start on a fresh account: the start window where it belongs, alone,
// and the settings file created to the byte. Quit ends the process.
TEST_P(StartWindowTest, FirstStartShowsStartWindowAndCreatesSettings)
{
    ChildProcess& program = launch("run1", GetParam().executable());
    const std::optional<WindowInfo> start = waitStartWindow();
    ASSERT_TRUE(start) << "no start window";
    EXPECT_EQ(start->x, kStartWindow.x);
    EXPECT_EQ(start->y, kStartWindow.y);
    screenshot("start-window");

    // The session window is built hidden and stays so until Start Session.
    EXPECT_TRUE(waitFor([&] { return x().visibleWindows(kWindowName).size() == 1; }, 5s))
        << "more than the start window is shown";
    EXPECT_EQ(readFile(settingsFile()), freshSettings());
    EXPECT_EQ(readFile(settingsFile()).size(), 113u);
    EXPECT_EQ(stderrText(), "");

    ASSERT_TRUE(quit(*start)) << "Quit did not end the process";
    EXPECT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(subscriber().messages(), std::vector<std::string>{"saveexityes"});

    const std::vector<std::string> lines = stdoutLines();
    // The source list as one line; with no source, the empty list between
    // two "No device is connected".
    const auto list = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("[", 0) == 0; });
    ASSERT_NE(list, lines.end()) << "no source list line";
    if (*list == "[]") {
        EXPECT_EQ(
            missingInOrder(lines, {"No device is connected", "\\[\\]", "No device is connected"}),
            "");
    }
    EXPECT_EQ(missingInOrder(lines, {"\\[.*\\]", "0", "video_support\\.saveandxit"}), "");
}

INSTANTIATE_TEST_SUITE_P(Executables, StartWindowTest,
                         ::testing::Values(StartCase{"demo", demoExecutable},
                                           StartCase{"viewer", viewerExecutable}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started from a folder that has no "attachment" beside it, as from a desktop
// menu: the program finds its images by itself.
TEST_P(StartWindowTest, StartsFromAnyFolder)
{
    TempDir elsewhere;
    launch("run1", GetParam().executable(), elsewhere.path());
    const std::optional<WindowInfo> start = waitStartWindow(20s);
    EXPECT_TRUE(start) << "no start window; stderr: " << stderrText();
    if (start) {
        EXPECT_TRUE(quit(*start));
    }
}

// --- Start Session's refusals ------------------------------------------------

struct RefusalCase {
    const char* reference;
    const char* boxTitle;
};

// Each refusal shows its box, changes nothing, and the operator can go on.
TEST_F(E2eTest, StartSessionRefusesBadInputWithABox)
{
    const RefusalCase cases[] = {
        {"", "Notice"},     // no reference
        {"RN/7", "Notice"}, // a refused character
        {"RN;7", "Notice"}, // refused, though not listed in the box
        {"RN7", "Warning"}, // no destination on a fresh account
    };
    launch();
    const std::optional<WindowInfo> start = waitStartWindow();
    ASSERT_TRUE(start);
    bool first = true;
    for (const RefusalCase& refusal : cases) {
        SCOPED_TRACE(std::string("reference \"") + refusal.reference + "\"");
        setReference(*start, refusal.reference);
        click(*start, kStartSessionButton);
        const std::optional<WindowInfo> box =
            x().waitForWindow(std::string("^") + refusal.boxTitle + "$", 20s);
        ASSERT_TRUE(box) << "no box titled " << refusal.boxTitle;
        if (first)
            screenshot("notice-box");
        first = false;
        ASSERT_TRUE(closeBox(refusal.boxTitle));
        EXPECT_FALSE(sessionWindowShown());
        EXPECT_TRUE(waitStartWindow(5s));
    }
    // Nothing was started and nothing stored.
    EXPECT_EQ(subscriber().messages(), std::vector<std::string>{});
    EXPECT_EQ(readFile(settingsFile()), freshSettings());

    ASSERT_TRUE(quit(*start));
    EXPECT_EQ(process().exitStatus(), 0);
    const std::vector<std::string> lines = stdoutLines();
    EXPECT_EQ(countLines(lines, "startui_support\\.startsession"), 4);
    EXPECT_EQ(
        missingInOrder(lines, {"startui_support\\.startsession", "Test pattern 1920x1080 30 fps",
                               "", "0", "startui_support\\.startsession", ".*", "RN/7", "4",
                               "startui_support\\.startsession", ".*", "RN;7", "4",
                               "startui_support\\.startsession", ".*", "RN7", "3"}),
        "");
}

// A type-0 pedal pressed while the start window is shown types into no
// field, and the reference field keeps its first 20 characters wherever the
// operator types.
TEST_F(E2eTest, StartWindowTakesNoPedalKeysAndKeepsTheFirstTwentyCharacters)
{
    fs::create_directories(destination());
    writeSettings(destination(), "0");
    launch();
    const std::optional<WindowInfo> start = waitStartWindow();
    ASSERT_TRUE(start);
    x().focus(*start);
    x().key("a");
    x().key("b");
    click(*start, kStartSessionButton);
    ASSERT_TRUE(closeBox("Notice")) << "the pedal's letters reached the reference field";

    setReference(*start, "ABCDEFGHIJKLMNOPQRST");
    x().key("Home");
    x().type("Z");
    x().key("Return");
    const std::optional<WindowInfo> session = waitSessionWindow();
    ASSERT_TRUE(session);
    ASSERT_TRUE(waitSessionFolder(destination(), "ZABCDEFGHIJKLMNOPQRS"))
        << "not the first 20 characters of what the field would hold";
    EXPECT_TRUE(endSessionAndQuit(*session));
    EXPECT_EQ(missingInOrder(stdoutLines(), {"startui_support\\.startsession", ".*", "", "0",
                                             "startui_support\\.startsession", ".*",
                                             "ZABCDEFGHIJKLMNOPQRS", "20"}),
              "");
}

// --- A working day -----------------------------------------------------------

// Two sessions as an operator runs them on the second day (the destination is
// in the settings): pictures by button, pedal key and full-screen key, a
// recording of about ten seconds, the full-screen view and Esc, End Session
// with its confirmation (and once cancelled), the other pedal type, and Quit.
TEST_F(E2eTest, WholeSessionsLeaveTheirFilesAndMessages)
{
    fs::create_directories(destination());
    writeSettings(destination(), "0");
    ChildProcess& program = launch();

    // Session 1, pedal type 0.
    std::optional<WindowInfo> session = startSession("E2E01");
    ASSERT_TRUE(session) << "no session window at 200,118 1300x750";
    EXPECT_EQ(session->x, kTallLayout.window.x);
    EXPECT_EQ(session->y, kTallLayout.window.y);
    const std::optional<fs::path> folder1 = waitSessionFolder(destination(), "E2E01");
    ASSERT_TRUE(folder1) << "no session folder E2E01<14 digits>";

    click(*session, kTallLayout.takePicture);
    ASSERT_TRUE(waitFiles(*folder1, ".jpg", 1)) << "Take picture saved nothing";
    x().focus(*session);
    x().key("a");
    ASSERT_TRUE(waitFiles(*folder1, ".jpg", 2)) << "the pedal key a saved nothing";

    click(*session, kTallLayout.record);
    ASSERT_TRUE(subscriber().waitForCount("recordyes", 1, 10s));
    ASSERT_TRUE(waitFiles(*folder1, ".avi", 1)) << "Record made no file";
    const fs::path recording = filesWithExtension(*folder1, ".avi").front();
    // The operator records for about ten seconds.
    std::this_thread::sleep_for(10s);
    screenshot("session-recording");
    click(*session, kTallLayout.record);
    ASSERT_TRUE(subscriber().waitForCount("recordno", 1, 10s));
    ASSERT_TRUE(waitStdoutLine("record end1", 1, 60s)) << "the recording was not finished";

    click(*session, kTallLayout.fullScreen);
    const std::optional<WindowInfo> full = x().waitForWindow("^fullcreen$", 20s);
    ASSERT_TRUE(full) << "no full-screen view";
    EXPECT_EQ(full->width, 1920) << "the full-screen view does not cover the screen";
    EXPECT_EQ(full->height, 1080) << "the full-screen view does not cover the screen";
    x().focus(*full);
    x().key("a"); // the pedal's key reaches the full-screen view too
    ASSERT_TRUE(waitFiles(*folder1, ".jpg", 3))
        << "the key a in the full-screen view saved nothing";
    screenshot("full-screen-view");
    x().key("Escape");
    EXPECT_TRUE(x().waitWindowGone("^fullcreen$", 20s)) << "Esc did not close the full-screen view";
    screenshot("session-with-thumbnails");

    ASSERT_TRUE(endSession(*session)) << "End Session did not return to the start window";

    // Session 2, pedal type 1, started with Return in the reference field.
    std::optional<WindowInfo> start = waitStartWindow();
    ASSERT_TRUE(start);
    click(*start, kPedalType1Button);
    setReference(*start, "E2E02");
    x().key("Return");
    session = waitSessionWindow();
    ASSERT_TRUE(session) << "Return in the reference field did not start the session";
    ASSERT_TRUE(waitLiveVideo(*session)) << "no moving live video";
    const std::optional<fs::path> folder2 = waitSessionFolder(destination(), "E2E02");
    ASSERT_TRUE(folder2);
    // End Session asked and cancelled with Esc: the session goes on, and
    // nothing is published. (endSession() confirms with Return, the default.)
    click(*session, kTallLayout.endSession);
    ASSERT_TRUE(closeBox("End Session", std::nullopt, "Escape")) << "no End Session question";
    EXPECT_TRUE(sessionWindowShown()) << "Esc ended the session";
    x().focus(*session);
    const int picturesAsked = subscriber().count("takepicyes");
    x().key("a"); // type 0's key: nothing for type 1
    x().key("ctrl+F12");
    ASSERT_TRUE(waitFiles(*folder2, ".jpg", 1)) << "Ctrl+F12 saved nothing";
    ASSERT_TRUE(subscriber().waitForCount("takepicyes", picturesAsked + 1, 10s));
    ASSERT_TRUE(endSession(*session));

    start = waitStartWindow();
    ASSERT_TRUE(start);
    ASSERT_TRUE(quit(*start)) << "Quit did not end the process";
    EXPECT_EQ(program.exitStatus(), 0);

    // The control channel, as an outside subscriber saw it.
    const std::vector<std::string> expectedMessages = {
        "takepicyes", "takepicyes", "recordyes",  "recordno",   "fullscreenyes",
        "takepicyes", "newexamyes", "takepicyes", "newexamyes", "saveexityes"};
    EXPECT_TRUE(subscriber().waitForCount("saveexityes", 1, 5s));
    EXPECT_EQ(subscriber().messages(), expectedMessages);

    // The files.
    EXPECT_EQ(subfolders(destination()).size(), 2u);
    const std::vector<fs::path> pictures1 = filesWithExtension(*folder1, ".jpg");
    ASSERT_EQ(pictures1.size(), 3u);
    std::vector<uint32_t> numbers;
    for (const fs::path& picture : pictures1) {
        EXPECT_TRUE(
            std::regex_match(picture.filename().string(), std::regex("[0-9]{14}(_[0-9]+)?\\.jpg")))
            << picture;
        if (auto number = pictureSequence(picture, 1920, 1080))
            numbers.push_back(*number);
    }
    EXPECT_TRUE(std::regex_match(recording.filename().string(), std::regex("E2E01[0-9]{14}\\.avi")))
        << recording;
    const std::vector<uint32_t> recorded = checkRecording(recording, 1920, 1080);
    ASSERT_FALSE(recorded.empty());
    // Pictures and recording come from one source in the order they were
    // taken: two pictures, the recording, the full-screen picture.
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], recorded.front());
    EXPECT_LT(recorded.back(), numbers[2]);
    EXPECT_EQ(filesWithExtension(*folder2, ".jpg").size(), 1u);
    pictureSequence(filesWithExtension(*folder2, ".jpg").front(), 1920, 1080);

    // The settings of the next day: the destination and the last pedal type.
    EXPECT_EQ(readFile(settingsFile()), normalSettings(destination().string(), "1"));

    // The diagnostic lines, in order.
    const std::vector<std::string> lines = stdoutLines();
    EXPECT_EQ(missingInOrder(lines, {"startui_support\\.startsession",
                                     "Test pattern 1920x1080 30 fps",
                                     "E2E01",
                                     "5",
                                     "video_support\\.takepicture",
                                     "video_support\\.takepicture",
                                     "video_support\\.record",
                                     "video_support\\.stop [0-9]{2}:[0-9]{2}:[0-9]{2}",
                                     "record end1",
                                     "record end1 [0-9]{2}:[0-9]{2}:[0-9]{2}",
                                     "video_support\\.fullscreen",
                                     "video_support\\.takepicture",
                                     "video_support\\.startnewexam",
                                     "vidoe break2",
                                     "1",
                                     "startui_support\\.startsession",
                                     "Test pattern 1920x1080 30 fps",
                                     "E2E02",
                                     "5",
                                     "video_support\\.takepicture",
                                     "video_support\\.startnewexam",
                                     "vidoe break2",
                                     "video_support\\.saveandxit"}),
              "");
    // Once per session that ran 50 passes: the first did (it recorded for
    // ten seconds); the short second one may not have.
    const int infoLines = countLines(lines, "\\[INFO\\] elasped time: [0-9]+\\.[0-9]{2}");
    EXPECT_GE(infoLines, 1);
    EXPECT_LE(infoLines, 2);
    EXPECT_EQ(countLines(lines, "\\[INFO\\] approx\\. FPS: [0-9]+\\.[0-9]{2}"), infoLines);
    EXPECT_EQ(stderrText(), "");
}

// On a 1366 x 768 screen the session window takes its short layout, and its
// buttons are where that layout puts them.
TEST_F(E2eTest, ShortLayoutOn1366x768)
{
    startDisplay(1366, 768);
    fs::create_directories(destination());
    writeSettings(destination(), "0");
    launch();
    const std::optional<WindowInfo> session = startSession("SHORT1", kShortLayout);
    ASSERT_TRUE(session) << "no session window at 200,118 1300x600";
    EXPECT_EQ(session->x, kShortLayout.window.x);
    EXPECT_EQ(session->y, kShortLayout.window.y);
    const std::optional<fs::path> folder = waitSessionFolder(destination(), "SHORT1");
    ASSERT_TRUE(folder);
    click(*session, kShortLayout.takePicture);
    ASSERT_TRUE(waitFiles(*folder, ".jpg", 1)) << "Take picture at 78,555 saved nothing";
    screenshot("short-layout");
    EXPECT_TRUE(endSessionAndQuit(*session, kShortLayout));
}

} // namespace
} // namespace e2e
