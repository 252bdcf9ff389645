#pragma once
// The fixture of the end-to-end tests: one scratch folder per test with the
// program's home, settings folder, working directory and destination; an X
// server; an outside subscriber on the control channel; and the operator's
// actions at the windows' documented positions.
//
// Everything the test starts (programs, X server, mounts, folders) is ended
// or removed when the test ends, also when it fails.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "e2e/e2e_harness.h"

namespace e2e {

// A widget's place inside its window: x, y, width, height.
struct Rect {
    int x, y, width, height;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// The start window and its widgets.
inline constexpr Rect kStartWindow{600, 200, 793, 614};
inline constexpr Rect kReferenceField{297, 180, 270, 36};
inline constexpr Rect kBrowseButton{594, 240, 138, 36};
inline constexpr Rect kStartSessionButton{538, 460, 194, 36};
inline constexpr Rect kQuitButton{538, 514, 194, 36};
inline constexpr Rect kPedalType0Button{297, 360, 250, 36};
inline constexpr Rect kPedalType1Button{297, 400, 250, 36};

// The session window in its two layouts.
struct SessionLayout {
    Rect window;
    Rect fullScreen, takePicture, record, endSession;
    Rect liveView;
    Rect imageCount;
};
inline constexpr SessionLayout kTallLayout{
    {200, 118, 1300, 750}, {48, 700, 38, 38},  {98, 700, 38, 38},   {150, 700, 38, 38},
    {1075, 700, 221, 38},  {3, 87, 1067, 600}, {1075, 647, 222, 40}};
inline constexpr SessionLayout kShortLayout{
    {200, 118, 1300, 600}, {28, 555, 38, 38},  {78, 555, 38, 38},   {130, 555, 38, 38},
    {1075, 555, 221, 38},  {3, 87, 1067, 460}, {1075, 507, 222, 40}};

inline constexpr const char* kWindowName = "^Pelmor Viewer$";
inline constexpr const char* kPortInUseLine =
    "Pelmor Viewer cannot start: 127.0.0.1:5001 is in use (is Pelmor Viewer already running?)";

fs::path demoExecutable();
fs::path viewerExecutable();

// The settings file in its normal form, as the program writes it.
std::string normalSettings(const std::string& path, const std::string& footPedalType);
// What a first start writes: the normal form with the defaults, 113 bytes.
std::string freshSettings();

// One line of text to find in a run's output: a regular expression that must
// match a whole line.
using LinePattern = std::string;
// Empty when `patterns` match lines of `lines` in this order (other lines may
// come between); else which pattern was not found after the previous one.
std::string missingInOrder(const std::vector<std::string>& lines,
                           const std::vector<LinePattern>& patterns);
int countLines(const std::vector<std::string>& lines, const LinePattern& pattern);

// Checks a recording as an operator's player and a checker see it (MPEG-4
// with the DIVX tag at that size, an index that agrees with the stream,
// consecutive sequence numbers) and returns its sequence numbers.
std::vector<uint32_t> checkRecording(const fs::path& file, int width, int height);

class E2eTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // --- set-up ---
    void startDisplay(int width = 1920, int height = 1080);
    // Ends the X server, as a logout or a crash of the server does.
    void stopDisplay();
    const XDriver& x() const { return *m_driver; }
    Subscriber& subscriber() { return *m_subscriber; }
    const fs::path& root() const { return m_root->path(); }
    fs::path settingsFolder() const { return root() / "config" / "PelmorViewer"; }
    fs::path settingsFile() const { return settingsFolder() / "config.txt"; }
    fs::path workFolder() const { return root() / "work"; }
    // The destination folder the settings name before the first start.
    fs::path destination() const { return root() / "dest"; }
    // Writes the settings of an operator's second day: destination and type.
    void writeSettings(const fs::path& path, const std::string& footPedalType = "0");
    // Adds "NAME=value" to the environment of the programs launched from now on.
    void addEnvironment(const std::string& entry) { m_extraEnv.push_back(entry); }
    void mountTmpfs(const fs::path& target, const std::string& size);
    void mountReadOnly(const fs::path& source, const fs::path& target);

    // Starts the program under `tag` (its output goes to <tag>.out/.err).
    // `workingDirectory` empty: the work folder, whose "attachment" links to
    // the repository's images.
    ChildProcess& launch(const std::string& tag = "run1",
                         const fs::path& executable = demoExecutable(),
                         const fs::path& workingDirectory = {});
    ChildProcess& process(const std::string& tag = "run1") { return *m_runs.at(tag).process; }
    std::string stdoutText(const std::string& tag = "run1") const;
    std::string stderrText(const std::string& tag = "run1") const;
    std::vector<std::string> stdoutLines(const std::string& tag = "run1") const;
    bool waitStderr(const std::string& text, std::chrono::milliseconds timeout,
                    const std::string& tag = "run1", int times = 1) const;
    // Only for lines the program flushes.
    bool waitStdoutLine(const LinePattern& pattern, int times, std::chrono::milliseconds timeout,
                        const std::string& tag = "run1") const;

    // --- the operator ---
    // Gives up early when the run `tag` has ended or refused to start.
    std::optional<WindowInfo> waitStartWindow(std::chrono::milliseconds timeout = 30s,
                                              const std::string& tag = "run1") const;
    std::optional<WindowInfo> waitSessionWindow(const SessionLayout& layout = kTallLayout,
                                                std::chrono::milliseconds timeout = 30s) const;
    bool sessionWindowShown(const SessionLayout& layout = kTallLayout) const;
    void click(const WindowInfo& window, const Rect& widget) const;
    void setReference(const WindowInfo& start, const std::string& reference) const;
    // Types the reference, presses Start Session and waits for the session
    // window; nothing when it does not come.
    std::optional<WindowInfo> startSession(const std::string& reference,
                                           const SessionLayout& layout = kTallLayout);
    // Chooses a destination with Browse and the folder chooser.
    bool browseTo(const WindowInfo& start, const fs::path& folder) const;
    // End Session, confirmed with OK; true when the start window is back.
    bool endSession(const WindowInfo& session, const SessionLayout& layout = kTallLayout);
    // Quit on the start window; true when the process ended.
    bool quit(const WindowInfo& start, const std::string& tag = "run1");
    // End Session, then Quit from the start window; true when the program
    // ended with status 0.
    bool endSessionAndQuit(const WindowInfo& session, const SessionLayout& layout = kTallLayout);
    // Closes the box of that title (of that process) with a key, Return
    // unless told.
    bool closeBox(const std::string& title, std::optional<pid_t> pid = std::nullopt,
                  const std::string& key = "Return") const;
    // The session folder "<reference><14 digits>" under `destination`.
    std::optional<fs::path> waitSessionFolder(const fs::path& destination,
                                              const std::string& reference) const;
    // What a widget of a window shows now, from a screenshot.
    cv::Mat widgetImage(const WindowInfo& window, const Rect& widget) const;
    // Waits until the live view shows moving video, as an operator does
    // before the first picture: in the tall layout the test pattern's number
    // read from the screen changes; the short layout cuts that band off, so
    // there the picture changes.
    bool waitLiveVideo(const WindowInfo& session, const SessionLayout& layout = kTallLayout,
                       std::chrono::milliseconds timeout = 30s) const;
    // Waits until `folder` holds `count` files of that extension.
    bool waitFiles(const fs::path& folder, const std::string& extension, size_t count,
                   std::chrono::milliseconds timeout = 20s) const;
    // Waits until the file exists and has grown past `bytes`.
    bool waitFileSize(const fs::path& file, std::uintmax_t bytes,
                      std::chrono::milliseconds timeout = 30s) const;

    // The whole screen, to e2e-screenshots/<suite>.<test>/<name>.png.
    fs::path screenshot(const std::string& name) const;

  private:
    struct Run {
        std::unique_ptr<ChildProcess> process;
        fs::path out;
        fs::path err;
    };

    std::unique_ptr<TempDir> m_root;
    std::vector<std::unique_ptr<Mount>> m_mounts;
    std::unique_ptr<Xvfb> m_server;
    std::unique_ptr<XDriver> m_driver;
    std::unique_ptr<Subscriber> m_subscriber;
    std::map<std::string, Run> m_runs;
    std::vector<std::string> m_extraEnv;
};

} // namespace e2e
