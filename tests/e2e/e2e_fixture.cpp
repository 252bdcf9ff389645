/*
 * Plays the operator of a separately running viewer program and judges it from outside: by its
 * windows, its output files, its messages on the control channel and the recordings it leaves.
 * SetUp builds the scratch folders and connects the subscriber, launch starts a program with its
 * output going to files, and the operator methods then click, type and poll through waitFor or the
 * X driver. The window methods need a display, which startDisplay or the first launch creates.
 * TearDown reports what it can after a failure and then releases everything in a fixed order.
 */
#include "e2e/e2e_fixture.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <regex>

#include "sources/sequence_band.h"

namespace e2e {

namespace {

// The last lines of a file, for a failure message.
std::string tail(const std::string& text, size_t lines = 40)
{
    const std::vector<std::string> all = splitLines(text);
    std::string result;
    // The size is compared before subtracting because size_t would wrap below zero: 50 lines with
    // a limit of 40 start at index 10, while 12 lines start at 0.
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        result += "    " + all[i] + "\n";
    return result;
}

std::string testFolderName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "e2e";
    // Parameterized tests have slashes in their names; left in, they would split the screenshot
    // path into nested folders.
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

} // namespace

// An empty variable counts as unset. SetUp compares this result with the build's path to decide
// whether the work folder needs the "attachment" link.
fs::path demoExecutable()
{
    // An installed demo (/usr/bin/pelmor-viewer-demo) in place of the build's.
    if (const char* installed = std::getenv("PELMOR_E2E_PROGRAM"); installed && *installed)
        return installed;
    return PELMOR_DEMO_EXECUTABLE;
}

// PELMOR_E2E_PROGRAM has no effect here; it replaces the demo only.
fs::path viewerExecutable()
{
    return PELMOR_VIEWER_EXECUTABLE;
}

std::string normalSettings(const std::string& path, const std::string& footPedalType)
{
    // The form is fixed to the byte: CRLF line ends, a blank last line, and a space after "path ="
    // even when the path is empty. Both arguments go in as they are, without escaping.
    return "[DEFAULT]\r\n"
           "refstr = RN01\r\n"
           "path = " +
           path +
           "\r\n"
           "footpedaltype = " +
           footPedalType +
           "\r\n"
           "version = Ver. 2.6.8\r\n"
           "resolution = 1920x1080\r\n"
           "voice = 0\r\n"
           "\r\n";
}

std::string freshSettings()
{
    return normalSettings("", "0");
}

// One forward pass: each pattern takes the first match after the previous one. With lines a, b, c,
// the patterns b, a report "a", because the search for it starts at c.
std::string missingInOrder(const std::vector<std::string>& lines,
                           const std::vector<LinePattern>& patterns)
{
    size_t next = 0;
    for (const LinePattern& pattern : patterns) {
        const std::regex wanted(pattern);
        while (next < lines.size() && !std::regex_match(lines[next], wanted))
            ++next;
        if (next == lines.size())
            return "no line \"" + pattern + "\" in its place";
        // Step past the matched line, so that one line cannot satisfy two patterns; the same
        // pattern given twice needs two lines.
        ++next;
    }
    return {};
}

int countLines(const std::vector<std::string>& lines, const LinePattern& pattern)
{
    const std::regex wanted(pattern);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::regex_match(line, wanted);
    }));
}

// A recording as an operator's player and a checker see it: MPEG-4 with the
// DIVX tag at the source's size, a frame count that fits its duration and
// rate, and frames that carry consecutive sequence numbers.
std::vector<uint32_t> checkRecording(const fs::path& file, int width, int height)
{
    // Adds the file name to each failure below. The checks are EXPECT, not ASSERT, because ASSERT
    // cannot be used in a function that returns a value; one bad property therefore does not hide
    // the others.
    SCOPED_TRACE(file.string());
    const VideoProbe probe = probeVideo(file);
    EXPECT_TRUE(probe.readable) << probe.raw;
    EXPECT_EQ(probe.codecName, "mpeg4") << probe.raw;
    EXPECT_EQ(probe.codecTag, "DIVX") << probe.raw;
    EXPECT_EQ(probe.width, width) << probe.raw;
    EXPECT_EQ(probe.height, height) << probe.raw;
    EXPECT_GT(probe.frames, 0) << probe.raw;
    EXPECT_EQ(probe.frames, probe.readFrames) << "the index and the stream disagree\n" << probe.raw;
    EXPECT_GT(probe.rate, 0.0) << probe.raw;
    // Skipped when the duration or the rate is not positive. Otherwise 10 s at 30 frames per
    // second accepts 299 to 301 frames.
    if (probe.duration > 0.0 && probe.rate > 0.0) {
        EXPECT_NEAR(probe.duration * probe.rate, static_cast<double>(probe.frames), 1.0)
            << probe.raw;
    }

    int unreadable = 0;
    const std::vector<uint32_t> sequence = recordedSequence(file, &unreadable);
    EXPECT_EQ(unreadable, 0) << "frames whose sequence band cannot be read";
    // Read and unreadable frames together must make up the probe's count. Of 300 frames, 298 read
    // and 2 unreadable pass here but fail the check above.
    EXPECT_EQ(static_cast<long long>(sequence.size()) + unreadable, probe.frames);
    EXPECT_EQ(sequenceFault(sequence), "");
    return sequence;
}

// --- set-up ------------------------------------------------------------------

void E2eTest::SetUp()
{
    // The program's port is fixed. CTest keeps these tests apart, but on a
    // developer's machine a running program may hold it for a while.
    ASSERT_TRUE(waitFor([] { return !controlPortTaken(); }, 180s, 500ms))
        << "something listens on 127.0.0.1:5001; the end-to-end tests need the port";
    m_root = std::make_unique<TempDir>();
    m_extraEnv.clear();
    // The "dest" folder that destination() names is not among these; a test that needs it to exist
    // creates it.
    for (const char* folder : {"home", "config", "work", "runtime"})
        fs::create_directories(root() / folder);
    // The XDG rules want the runtime folder open to its owner alone, so the mode is replaced
    // rather than added to.
    fs::permissions(root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // An installed program finds its images by itself: no "attachment" here.
    if (demoExecutable() == PELMOR_DEMO_EXECUTABLE)
        fs::create_directory_symlink(fs::path(PELMOR_SOURCE_DIR) / "attachment",
                                     workFolder() / "attachment");
    // Connected before any program binds the endpoint, so no message of the
    // program can be missed.
    m_subscriber = std::make_unique<Subscriber>();
}

void E2eTest::TearDown()
{
    // GoogleTest runs TearDown even when the ASSERT in SetUp ended it early, so the members may
    // still be empty here. The report comes before the clean-up because the output files lie in
    // the scratch folder and the screenshot needs the live display.
    if (HasFailure()) {
        if (m_server)
            std::cout << "[ screenshot ] " << screenshot("at-failure").string() << "\n";
        for (const auto& [tag, run] : m_runs) {
            std::cout << "[ " << tag << " stdout, last lines ]\n"
                      << tail(readFile(run.out)) << "[ " << tag << " stderr, last lines ]\n"
                      << tail(readFile(run.err), 20);
        }
        if (m_subscriber) {
            std::cout << "[ control messages ]";
            for (const std::string& message : m_subscriber->messages())
                std::cout << " " << message;
            std::cout << "\n";
        }
    }
    // Programs first (they may hold files on the mounts), then the rest.
    m_runs.clear();
    // The driver was built on the server and goes before it. The mounts go before the scratch
    // folder, so that its removal does not run into anything still mounted inside.
    m_subscriber.reset();
    m_driver.reset();
    m_server.reset();
    m_mounts.clear();
    m_root.reset();
}

void E2eTest::startDisplay(int width, int height)
{
    // The old driver goes before its server is replaced. The new server is constructed before the
    // assignment destroys the old one, so on a second call both exist for a moment.
    m_driver.reset();
    m_server = std::make_unique<Xvfb>(width, height);
    m_driver = std::make_unique<XDriver>(*m_server);
}

// Until startDisplay runs again, x() has no driver to return. The next launch sees the empty
// m_server and starts a display of the default size.
void E2eTest::stopDisplay()
{
    m_driver.reset();
    m_server.reset();
}

void E2eTest::writeSettings(const fs::path& path, const std::string& footPedalType)
{
    // The settings folder does not exist before a first start. The destination itself is only
    // named in the file, not created.
    fs::create_directories(settingsFolder());
    writeFile(settingsFile(), normalSettings(path.string(), footPedalType));
}

void E2eTest::mountTmpfs(const fs::path& target, const std::string& size)
{
    // Kept in m_mounts until TearDown, which clears them after the programs have been released.
    m_mounts.push_back(Mount::tmpfs(target, size));
}

void E2eTest::mountReadOnly(const fs::path& source, const fs::path& target)
{
    m_mounts.push_back(Mount::readOnlyBind(source, target));
}

// The returned process belongs to m_runs. Launching again under the same tag replaces that entry,
// which destroys the earlier ChildProcess, leaves references to it dangling and reuses the same
// output file names; a second program beside the first needs its own tag.
ChildProcess& E2eTest::launch(const std::string& tag, const fs::path& executable,
                              const fs::path& workingDirectory)
{
    // A test that wants another screen size calls startDisplay itself before launching.
    if (!m_server)
        startDisplay();
    Run run;
    run.out = root() / (tag + ".out");
    run.err = root() / (tag + ".err");
    ChildProcess::Options options;
    options.argv = {executable.string()};
    // A clean environment: the program's settings land in this test's
    // folder, and APPDATA is unset as on any Linux desktop.
    options.env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                   "DISPLAY=" + m_server->display(),
                   "HOME=" + (root() / "home").string(),
                   "XDG_CONFIG_HOME=" + (root() / "config").string(),
                   "XDG_RUNTIME_DIR=" + (root() / "runtime").string(),
                   "LANG=C.UTF-8",
                   "QT_QPA_PLATFORM=xcb"};
    // Under the sanitizers the program runs with the test's options, so a
    // report fails the test (its standard error is checked). Leaks are the
    // unit tests' to find: the program keeps its whole-run objects to the
    // end by design.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        // The leak switch goes last because the sanitizers let a later option win:
        // "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0".
        if (const char* value = std::getenv(name))
            options.env.push_back(std::string(name) + "=" + value +
                                  (std::string(name) == "ASAN_OPTIONS" ? ":detect_leaks=0" : ""));
    }
    // Appended, not merged: an entry whose name is already in the list stands beside the earlier
    // one.
    options.env.insert(options.env.end(), m_extraEnv.begin(), m_extraEnv.end());
    options.workingDirectory = workingDirectory.empty() ? workFolder() : workingDirectory;
    options.stdoutFile = run.out;
    options.stderrFile = run.err;
    run.process = std::make_unique<ChildProcess>(options);
    // Taken before the move below empties run. The ChildProcess lives on the heap, so the
    // reference stays valid when its owner moves into the map.
    ChildProcess& process = *run.process;
    m_runs[tag] = std::move(run);
    return process;
}

std::string E2eTest::stdoutText(const std::string& tag) const
{
    // Reads the file anew on each call, so it works during a run and after its end. A tag that was
    // not launched throws std::out_of_range.
    return readFile(m_runs.at(tag).out);
}

std::string E2eTest::stderrText(const std::string& tag) const
{
    return readFile(m_runs.at(tag).err);
}

std::vector<std::string> E2eTest::stdoutLines(const std::string& tag) const
{
    return splitLines(stdoutText(tag));
}

// The text is searched literally, not as a pattern, and counted from the start of the file, so
// what was printed before the call counts too.
bool E2eTest::waitStderr(const std::string& text, std::chrono::milliseconds timeout,
                         const std::string& tag, int times) const
{
    return waitFor(
        [&] {
            const std::string err = stderrText(tag);
            int found = 0;
            // Moving on by one character counts overlapping matches as well: "aa" is found twice
            // in "aaa".
            for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
                ++found;
            return found >= times;
        },
        timeout);
}

bool E2eTest::waitStdoutLine(const LinePattern& pattern, int times,
                             std::chrono::milliseconds timeout, const std::string& tag) const
{
    // Counts over the whole output so far; to wait for a second such line, pass 2 rather than 1.
    return waitFor([&] { return countLines(stdoutLines(tag), pattern) >= times; }, timeout);
}

// --- the operator ------------------------------------------------------------

std::optional<WindowInfo> E2eTest::waitStartWindow(std::chrono::milliseconds timeout,
                                                   const std::string& tag) const
{
    // With find instead of at, an unknown tag does not throw: the wait then goes by the window
    // alone.
    const auto run = m_runs.find(tag);
    std::optional<WindowInfo> found;
    waitFor(
        [&] {
            for (const WindowInfo& w : x().visibleWindows(kWindowName)) {
                // Start and session windows share one title, so the size tells them apart: 793 x
                // 614 here, 1300 wide for a session. The position is not compared.
                if (w.width == kStartWindow.width && w.height == kStartWindow.height) {
                    found = w;
                    return true;
                }
            }
            // A start that failed shows its box and waits: no need to wait on.
            return run != m_runs.end() &&
                   (!run->second.process->running() ||
                    readFile(run->second.err).find("cannot start") != std::string::npos);
        },
        timeout, 150ms);
    // The result of waitFor is ignored because it is also true when the start failed; only a
    // window that was found counts.
    return found;
}

std::optional<WindowInfo> E2eTest::waitSessionWindow(const SessionLayout& layout,
                                                     std::chrono::milliseconds timeout) const
{
    return x().waitForWindow(kWindowName, timeout, [&](const WindowInfo& w) {
        return w.width == layout.window.width && w.height == layout.window.height;
    });
}

// A single look without waiting, which lets endSession poll for the window's disappearance.
bool E2eTest::sessionWindowShown(const SessionLayout& layout) const
{
    for (const WindowInfo& w : x().visibleWindows(kWindowName))
        if (w.width == layout.window.width && w.height == layout.window.height)
            return true;
    return false;
}

void E2eTest::click(const WindowInfo& window, const Rect& widget) const
{
    // Positions are relative to the window: the Quit button at 538, 514 with size 194 x 36 is
    // clicked at 635, 532.
    x().click(window, widget.centreX(), widget.centreY());
}

void E2eTest::setReference(const WindowInfo& start, const std::string& reference) const
{
    click(start, kReferenceField);
    x().focus(start);
    // Select and delete what the field holds, or the new reference would be added to it. An empty
    // reference leaves the field empty.
    x().key("ctrl+a");
    x().key("BackSpace");
    if (!reference.empty())
        x().type(reference);
}

std::optional<WindowInfo> E2eTest::startSession(const std::string& reference,
                                                const SessionLayout& layout)
{
    const std::optional<WindowInfo> start = waitStartWindow();
    if (!start)
        return std::nullopt;
    setReference(*start, reference);
    click(*start, kStartSessionButton);
    std::optional<WindowInfo> session = waitSessionWindow(layout);
    // Only a session without moving video records a failure here; a missing start or session
    // window just gives an empty result for the caller to check.
    if (session && !waitLiveVideo(*session, layout)) {
        ADD_FAILURE() << "the session window shows no moving live video";
        return std::nullopt;
    }
    return session;
}

bool E2eTest::browseTo(const WindowInfo& start, const fs::path& folder) const
{
    click(start, kBrowseButton);
    const std::optional<WindowInfo> chooser = x().waitForWindow("^Find Directory$", 20s);
    if (!chooser)
        return false;
    x().focus(*chooser);
    x().type(folder.string());
    x().key("Return");
    // True means that the chooser has closed; whether the program took over the folder is for the
    // test to check.
    return x().waitWindowGone("^Find Directory$", 20s);
}

bool E2eTest::endSession(const WindowInfo& session, const SessionLayout& layout)
{
    // Counted before the click, so the message cannot arrive unnoticed and earlier sessions do not
    // satisfy the wait: after one ended session the count must reach 2.
    const int ended = subscriber().count("newexamyes");
    click(session, layout.endSession);
    const std::optional<WindowInfo> box = x().waitForWindow("^End Session$", 20s);
    if (!box)
        return false;
    // OK is the box's default button: Return confirms.
    x().focus(*box);
    x().key("Return");
    // Checked in turn, each with its own 20 s limit: the message, the start window, then the
    // session window's disappearance. The start window is awaited for the default tag, run1.
    return subscriber().waitForCount("newexamyes", ended + 1, 20s) &&
           waitStartWindow(20s).has_value() &&
           waitFor([&] { return !sessionWindowShown(layout); }, 20s);
}

bool E2eTest::quit(const WindowInfo& start, const std::string& tag)
{
    click(start, kQuitButton);
    return process(tag).waitExit(30s);
}

bool E2eTest::endSessionAndQuit(const WindowInfo& session, const SessionLayout& layout)
{
    if (!endSession(session, layout))
        return false;
    const std::optional<WindowInfo> start = waitStartWindow();
    // The exit status is read only after quit has seen the process end. Both calls refer to run1.
    return start && quit(*start) && process().exitStatus() == 0;
}

bool E2eTest::closeBox(const std::string& title, std::optional<pid_t> pid,
                       const std::string& key) const
{
    // The title becomes part of a pattern, so characters such as brackets or dots must be escaped
    // by the caller.
    const std::string name = "^" + title + "$";
    const std::optional<WindowInfo> box = x().waitForWindow(name, 20s, {}, pid);
    if (!box)
        return false;
    x().focus(*box);
    x().key(key);
    // Waits for this very window by its id, so another box with the same title does not hold up
    // the result.
    return x().waitWindowGone(name, 20s, [&](const WindowInfo& w) { return w.id == box->id; });
}

std::optional<fs::path> E2eTest::waitSessionFolder(const fs::path& destination,
                                                   const std::string& reference) const
{
    // The whole name must match, which keeps similar references apart: "RN0" does not find a
    // folder of "RN01", since 15 digits would follow it.
    const std::regex name(reference + "[0-9]{14}");
    std::optional<fs::path> found;
    waitFor(
        [&] {
            // The loop does not stop at a match, so of several matching folders the last one
            // listed is returned.
            for (const fs::path& folder : subfolders(destination))
                if (std::regex_match(folder.filename().string(), name))
                    found = folder;
            return found.has_value();
        },
        20s);
    return found;
}

cv::Mat E2eTest::widgetImage(const WindowInfo& window, const Rect& widget) const
{
    const fs::path file = root() / "widget.png";
    // Crops from the whole screen, so the window's position is added: the Quit button of a start
    // window at 600, 200 gives 194x36+1138+714.
    runCommand({"import", "-window", "root", "-crop",
                std::to_string(widget.width) + "x" + std::to_string(widget.height) + "+" +
                    std::to_string(window.x + widget.x) + "+" + std::to_string(window.y + widget.y),
                file.string()},
               {"DISPLAY=" + m_server->display()}, 30s);
    const cv::Mat shown = cv::imread(file.string());
    // An unreadable image has no columns or rows, and a crop past the screen's edge comes out
    // smaller; both give an empty result instead of a partial picture.
    if (shown.cols != widget.width || shown.rows != widget.height)
        return {};
    return shown;
}

bool E2eTest::waitLiveVideo(const WindowInfo& session, const SessionLayout& layout,
                            std::chrono::milliseconds timeout) const
{
    // The height identifies the layout: 600 is the tall one, while the short one has 460.
    const bool bandShown = layout.liveView.height == 600;
    std::optional<uint32_t> firstNumber;
    cv::Mat firstImage;
    return waitFor(
        [&] {
            const cv::Mat shown = widgetImage(session, layout.liveView);
            if (shown.empty())
                return false;
            // The live view squeezes a 1920 x 1080 frame; stretched back,
            // its band has the blocks' size again. A source of another size
            // (a camera) shows it at another scale: there the picture changes.
            std::optional<uint32_t> number;
            if (bandShown) {
                cv::Mat frame;
                // From 1067 x 600 this enlarges by about 1.8 in both directions.
                cv::resize(shown, frame, cv::Size(1920, 1080));
                number = readSequence(frame);
            }
            // Also reached in the tall layout when the band cannot be read. The first such picture
            // is the baseline, and any later pixel difference ends the wait.
            if (!number) {
                if (firstImage.empty()) {
                    firstImage = shown;
                    return false;
                }
                return cv::norm(shown, firstImage, cv::NORM_L1) > 0.0;
            }
            // The first number is compared with itself, so at least two readings are needed: 41
            // and 41 keep waiting, 41 and then 47 finish.
            if (!firstNumber)
                firstNumber = number;
            return *number != *firstNumber;
        },
        timeout, 200ms);
}

bool E2eTest::waitFiles(const fs::path& folder, const std::string& extension, size_t count,
                        std::chrono::milliseconds timeout) const
{
    // Goes by the number of files alone; the newest may still be growing, which waitFileSize can
    // follow.
    return waitFor([&] { return filesWithExtension(folder, extension).size() >= count; }, timeout);
}

bool E2eTest::waitFileSize(const fs::path& file, std::uintmax_t bytes,
                           std::chrono::milliseconds timeout) const
{
    return waitFor(
        [&] {
            // With an error code, a file that does not exist yet means another poll instead of an
            // exception.
            std::error_code error;
            const std::uintmax_t size = fs::file_size(file, error);
            return !error && size > bytes;
        },
        timeout);
}

fs::path E2eTest::screenshot(const std::string& name) const
{
    // Lies in the build folder, not the scratch folder, so the picture outlives TearDown. Without
    // a display the path is still returned but no picture is taken.
    const fs::path file =
        fs::path(PELMOR_BINARY_DIR) / "e2e-screenshots" / testFolderName() / (name + ".png");
    if (m_driver)
        m_driver->screenshot(file);
    return file;
}

} // namespace e2e
