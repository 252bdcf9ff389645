// Faults an operator's machine meets: a full disk, a destination that goes
// away, a source that is unplugged, a damaged or unwritable settings file, the
// control port taken, and a program killed mid-recording. Each test proves
// that nothing already saved is lost, the operator is told, and the program
// goes on (or refuses to start with a clear word).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include <sys/mount.h>

#include <opencv2/core.hpp>
#include <zmq.hpp>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

constexpr long long kMiB = 1LL << 20;

#define SKIP_UNLESS_ROOT()                                                                         \
    if (!runningAsRoot())                                                                          \
    GTEST_SKIP() << "needs root to mount file systems (the CI runs as root)"

// A playable, gap-free recording: what an operator's player and a checker see.
void expectPlayable(const fs::path& file)
{
    SCOPED_TRACE(file.string());
    const VideoProbe probe = probeVideo(file);
    EXPECT_TRUE(probe.readable) << probe.raw;
    EXPECT_EQ(probe.codecName, "mpeg4") << probe.raw;
    EXPECT_GT(probe.readFrames, 0) << probe.raw;
    EXPECT_EQ(probe.frames, probe.readFrames) << "the file was not closed properly\n" << probe.raw;
    int unreadable = 0;
    const std::vector<uint32_t> sequence = recordedSequence(file, &unreadable);
    EXPECT_EQ(unreadable, 0);
    EXPECT_FALSE(sequence.empty());
    EXPECT_EQ(sequenceFault(sequence), "");
}

// --- Disk space --------------------------------------------------------------

bool sameImage(const cv::Mat& a, const cv::Mat& b)
{
    return !a.empty() && a.size() == b.size() && cv::norm(a, b, cv::NORM_L1) == 0.0;
}

// Pictures on a small file system: they work until less than 50 MiB is free,
// then the next one is refused with a word on standard error, no file and no
// half-file; earlier pictures are untouched; the session goes on and ends,
// and the next session on another destination works.
TEST_F(E2eTest, PictureRefusedWhenTheDiskIsNearlyFull)
{
    SKIP_UNLESS_ROOT();
    mountTmpfs(destination(), "80m");
    writeSettings(destination(), "0");
    launch();
    std::optional<WindowInfo> session = startSession("FULL1");
    ASSERT_TRUE(session);
    const std::optional<fs::path> folder = waitSessionFolder(destination(), "FULL1");
    ASSERT_TRUE(folder);
    // The count label under the list: it changes with a saved picture...
    const cv::Mat countBefore = widgetImage(*session, kTallLayout.imageCount);
    click(*session, kTallLayout.takePicture);
    ASSERT_TRUE(waitFiles(*folder, ".jpg", 1));
    cv::Mat countShown;
    EXPECT_TRUE(waitFor(
        [&] {
            countShown = widgetImage(*session, kTallLayout.imageCount);
            return !countShown.empty() && !sameImage(countShown, countBefore);
        },
        20s))
        << "the count label did not change for a saved picture";
    const fs::path first = filesWithExtension(*folder, ".jpg").front();
    ASSERT_TRUE(waitFor([&] { return readFile(first).size() > 0; }, 5s));
    const std::string firstBytes = readFile(first);

    fillFileSystem(destination(), 40 * kMiB);
    ASSERT_LT(freeBytes(destination()), 50 * kMiB);
    click(*session, kTallLayout.takePicture);
    ASSERT_TRUE(subscriber().waitForCount("takepicyes", 2, 10s));
    EXPECT_TRUE(waitStderr("Picture not saved: disk full", 20s))
        << "no word of the refused picture; stderr: " << stderrText();
    screenshot("picture-refused");
    // Nothing new in the session folder, not even a temporary file.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(*folder))
        left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{first});
    EXPECT_EQ(readFile(first), firstBytes);
    EXPECT_TRUE(process().running());
    // ...and not for a refused one: no row was added.
    EXPECT_TRUE(sameImage(widgetImage(*session, kTallLayout.imageCount), countShown))
        << "the count label changed for a refused picture";

    ASSERT_TRUE(endSession(*session)) << "End Session failed after a refused picture";
    std::optional<WindowInfo> start = waitStartWindow();
    ASSERT_TRUE(start);
    const fs::path good = root() / "good";
    fs::create_directories(good);
    ASSERT_TRUE(browseTo(*start, good)) << "the folder chooser did not close";
    session = startSession("GOOD1");
    ASSERT_TRUE(session);
    const std::optional<fs::path> goodFolder = waitSessionFolder(good, "GOOD1");
    ASSERT_TRUE(goodFolder) << "the new session did not use the chosen destination";
    click(*session, kTallLayout.takePicture);
    EXPECT_TRUE(waitFiles(*goodFolder, ".jpg", 1));
    EXPECT_TRUE(endSessionAndQuit(*session));
    EXPECT_EQ(readFile(first), firstBytes);
}

// A recording on a file system whose free space drops below the recording's
// reserve: it is stopped through the normal Stop, its file closed and
// playable, the operator told; once space is back, a new recording works.
TEST_F(E2eTest, RecordingStopsCleanlyWhenTheDiskFills)
{
    SKIP_UNLESS_ROOT();
    // Room above the recording's reserve (at least 500 MiB) while it starts.
    mountTmpfs(destination(), "900m");
    writeSettings(destination(), "0");
    launch();
    const std::optional<WindowInfo> session = startSession("DISK1");
    ASSERT_TRUE(session);
    const std::optional<fs::path> folder = waitSessionFolder(destination(), "DISK1");
    ASSERT_TRUE(folder);

    click(*session, kTallLayout.record);
    ASSERT_TRUE(subscriber().waitForCount("recordyes", 1, 10s));
    ASSERT_TRUE(waitFiles(*folder, ".avi", 1));
    const fs::path recording = filesWithExtension(*folder, ".avi").front();
    ASSERT_TRUE(waitFileSize(recording, 100 * 1024, 60s)) << "no frames reached the file";

    const fs::path filler = fillFileSystem(destination(), 300 * kMiB);
    EXPECT_TRUE(waitStderr("Recording stopped: disk full", 60s))
        << "the recording was not stopped; stderr: " << stderrText();
    EXPECT_TRUE(subscriber().waitForCount("recordno", 1, 20s)) << "not stopped through Stop";
    ASSERT_TRUE(waitStdoutLine("record end1", 1, 60s)) << "the writer did not finish";
    screenshot("recording-stopped-disk-full");
    expectPlayable(recording);

    // Space again: the record button is back to idle and records anew.
    fs::remove(filler);
    click(*session, kTallLayout.record);
    ASSERT_TRUE(subscriber().waitForCount("recordyes", 2, 10s)) << "Record did nothing";
    ASSERT_TRUE(waitFiles(*folder, ".avi", 2));
    fs::path second;
    for (const fs::path& file : filesWithExtension(*folder, ".avi"))
        if (file != recording)
            second = file;
    ASSERT_TRUE(waitFileSize(second, 100 * 1024, 60s));
    click(*session, kTallLayout.record);
    ASSERT_TRUE(subscriber().waitForCount("recordno", 2, 10s));
    ASSERT_TRUE(waitStdoutLine("record end1", 2, 60s));
    expectPlayable(second);

    EXPECT_TRUE(endSessionAndQuit(*session));
}

// A recording asked for with too little room for its reserve: it ends at
// once through Stop, the operator is told, no unplayable file is left, and
// the session goes on.
TEST_F(E2eTest, RecordingWithTooLittleSpaceEndsCleanly)
{
    SKIP_UNLESS_ROOT();
    mountTmpfs(destination(), "70m");
    writeSettings(destination(), "0");
    launch();
    const std::optional<WindowInfo> session = startSession("SHORT1");
    ASSERT_TRUE(session);
    const std::optional<fs::path> folder = waitSessionFolder(destination(), "SHORT1");
    ASSERT_TRUE(folder);

    click(*session, kTallLayout.record);
    ASSERT_TRUE(subscriber().waitForCount("recordyes", 1, 10s));
    EXPECT_TRUE(waitStderr("disk full", 60s)) << "stderr: " << stderrText();
    EXPECT_TRUE(subscriber().waitForCount("recordno", 1, 20s)) << "not stopped through Stop";
    ASSERT_TRUE(waitStdoutLine("record end1", 1, 60s)) << "the writer did not finish";
    screenshot("recording-refused-disk-short");
    std::cout << "[ stderr ] " << stderrText();
    for (const fs::path& file : filesWithExtension(*folder, ".avi")) {
        const VideoProbe probe = probeVideo(file);
        std::cout << "[ left behind ] " << file << "\n" << probe.raw;
        EXPECT_TRUE(probe.readable) << "an unplayable recording was left behind: " << file << " ("
                                    << fs::file_size(file) << " bytes)\n"
                                    << probe.raw;
        EXPECT_GT(probe.readFrames, 0) << "an empty recording was left behind: " << file << " ("
                                       << fs::file_size(file) << " bytes)\n"
                                       << probe.raw;
    }

    // Pictures still have their 50 MiB.
    click(*session, kTallLayout.takePicture);
    EXPECT_TRUE(waitFiles(*folder, ".jpg", 1));
    EXPECT_TRUE(endSessionAndQuit(*session));
}

// --- The destination goes away ----------------------------------------------

TEST_F(E2eTest, DestinationRemovedDuringASession)
{
    fs::create_directories(destination());
    writeSettings(destination(), "0");
    launch();
    std::optional<WindowInfo> session = startSession("GONE1");
    ASSERT_TRUE(session);
    const std::optional<fs::path> folder = waitSessionFolder(destination(), "GONE1");
    ASSERT_TRUE(folder);
    click(*session, kTallLayout.takePicture);
    ASSERT_TRUE(waitFiles(*folder, ".jpg", 1));

    fs::remove_all(destination());
    click(*session, kTallLayout.takePicture);
    ASSERT_TRUE(subscriber().waitForCount("takepicyes", 2, 10s));
    EXPECT_TRUE(waitStderr("Picture not saved", 20s))
        << "no word of the refused picture; stderr: " << stderrText();
    screenshot("destination-removed");
    EXPECT_TRUE(process().running());
    if (fs::exists(*folder)) {
        EXPECT_TRUE(filesWithExtension(*folder, ".jpg").empty())
            << "a picture was saved into a folder the program made up again";
    }

    ASSERT_TRUE(endSession(*session));
    std::optional<WindowInfo> start = waitStartWindow();
    ASSERT_TRUE(start);
    const fs::path good = root() / "good";
    fs::create_directories(good);
    ASSERT_TRUE(browseTo(*start, good));
    session = startSession("GONE2");
    ASSERT_TRUE(session);
    const std::optional<fs::path> goodFolder = waitSessionFolder(good, "GONE2");
    ASSERT_TRUE(goodFolder);
    click(*session, kTallLayout.takePicture);
    EXPECT_TRUE(waitFiles(*goodFolder, ".jpg", 1));
    EXPECT_TRUE(endSessionAndQuit(*session));
}

// A recording whose destination goes away under it (the session folder
// removed, or the file system unmounted as a pulled stick): the program does
// not go on writing into a file nobody can reach. It stops the recording as
// Stop does ("recordno", the Record button back to idle), says why on
// standard error and in the warning line, and the session goes on.
class DestinationGoneTest : public E2eTest {
  protected:
    void recordThenLoseTheDestination(const std::string& shot,
                                      const std::function<void(const fs::path&)>& fault)
    {
        fs::create_directories(destination());
        writeSettings(destination(), "0");
        launch();
        const std::optional<WindowInfo> session = startSession("AWAY1");
        ASSERT_TRUE(session);
        const std::optional<fs::path> folder = waitSessionFolder(destination(), "AWAY1");
        ASSERT_TRUE(folder);
        click(*session, kTallLayout.record);
        ASSERT_TRUE(subscriber().waitForCount("recordyes", 1, 10s));
        ASSERT_TRUE(waitFiles(*folder, ".avi", 1));
        const fs::path recording = filesWithExtension(*folder, ".avi").front();
        ASSERT_TRUE(waitFileSize(recording, 100 * 1024, 60s)) << "no frames reached the file";

        fault(*folder);
        EXPECT_TRUE(waitStderr("Recording stopped: the destination is no longer available", 60s))
            << "stderr: " << stderrText();
        EXPECT_TRUE(subscriber().waitForCount("recordno", 1, 20s)) << "not stopped through Stop";
        ASSERT_TRUE(waitStdoutLine("record end1", 1, 60s)) << "the writer did not finish";
        screenshot(shot);
        EXPECT_TRUE(process().running());

        // The Record button is back to idle: it starts a recording again.
        click(*session, kTallLayout.record);
        EXPECT_TRUE(subscriber().waitForCount("recordyes", 2, 10s)) << "Record did nothing";
        EXPECT_TRUE(endSessionAndQuit(*session));
    }
};

TEST_F(DestinationGoneTest, RecordingStopsWhenTheSessionFolderIsRemoved)
{
    recordThenLoseTheDestination("recording-folder-removed",
                                 [](const fs::path& folder) { fs::remove_all(folder); });
}

TEST_F(DestinationGoneTest, RecordingStopsWhenTheDestinationIsUnmounted)
{
    SKIP_UNLESS_ROOT();
    mountTmpfs(destination(), "900m");
    recordThenLoseTheDestination("recording-destination-unmounted", [this](const fs::path&) {
        ASSERT_EQ(::umount2(destination().c_str(), MNT_DETACH), 0);
    });
}

// --- The source is unplugged -------------------------------------------------

// SIGUSR1 makes the demo's test pattern stop delivering, as a pulled cable.
TEST_F(E2eTest, SourceUnpluggedDuringARecording)
{
    fs::create_directories(destination());
    writeSettings(destination(), "0");
    launch();
    std::optional<WindowInfo> session = startSession("UNPL1");
    ASSERT_TRUE(session);
    const std::optional<fs::path> folder = waitSessionFolder(destination(), "UNPL1");
    ASSERT_TRUE(folder);
    click(*session, kTallLayout.record);
    ASSERT_TRUE(waitFiles(*folder, ".avi", 1));
    const fs::path recording = filesWithExtension(*folder, ".avi").front();
    ASSERT_TRUE(waitFileSize(recording, 100 * 1024, 60s)) << "no frames reached the file";

    process().signal(SIGUSR1);
    EXPECT_TRUE(waitStderr("Recording stopped: no video signal", 30s))
        << "stderr: " << stderrText();
    EXPECT_TRUE(subscriber().waitForCount("recordno", 1, 20s)) << "not stopped through Stop";
    ASSERT_TRUE(waitStdoutLine("record end1", 1, 60s)) << "the writer did not finish";
    screenshot("source-unplugged");
    expectPlayable(recording);

    // Without a signal a picture is refused rather than saved empty.
    click(*session, kTallLayout.takePicture);
    EXPECT_TRUE(waitStderr("Picture not saved: no video signal", 20s)) << stderrText();
    EXPECT_TRUE(filesWithExtension(*folder, ".jpg").empty());

    // The next session opens the source anew.
    ASSERT_TRUE(endSession(*session));
    session = startSession("UNPL2");
    ASSERT_TRUE(session);
    const std::optional<fs::path> folder2 = waitSessionFolder(destination(), "UNPL2");
    ASSERT_TRUE(folder2);
    click(*session, kTallLayout.takePicture);
    EXPECT_TRUE(waitFiles(*folder2, ".jpg", 1)) << "the source did not come back";
    EXPECT_TRUE(endSessionAndQuit(*session));
}

// --- The settings file -------------------------------------------------------

struct SettingsFault {
    const char* name;
    bool needsRoot;
    // Prepares the settings folder; returns what the file must hold after the
    // start (nothing: it is not a file).
    std::optional<std::string> (*prepare)(E2eTest& test, const fs::path& folder);
    const char* stderrWords; // what the program says about it
};

void PrintTo(const SettingsFault& fault, std::ostream* os)
{
    *os << fault.name;
}

class SettingsFaultTest : public E2eTest, public ::testing::WithParamInterface<SettingsFault> {
  public:
    void mountFolderReadOnly(const fs::path& folder)
    {
        const fs::path source = root() / "settings-source";
        fs::rename(folder, source);
        mountReadOnly(source, folder);
    }
    using E2eTest::destination;
};

std::optional<std::string> garbageFile(E2eTest&, const fs::path& folder)
{
    static const char garbage[] = "\x7f"
                                  "ELF\x01\x02\x00 nonsense = = =\n[[[\n";
    writeFile(folder / "config.txt", std::string(garbage, sizeof garbage - 1));
    return freshSettings();
}

std::optional<std::string> emptyFile(E2eTest&, const fs::path& folder)
{
    writeFile(folder / "config.txt", "");
    return freshSettings();
}

std::optional<std::string> folderInsteadOfFile(E2eTest&, const fs::path& folder)
{
    fs::create_directories(folder / "config.txt");
    return std::nullopt;
}

std::optional<std::string> readOnlyFolder(E2eTest& test, const fs::path& folder)
{
    auto& self = static_cast<SettingsFaultTest&>(test);
    // Hand-edited, so that start-up wants to rewrite it, and unwritable.
    const std::string edited =
        "[DEFAULT]\n; edited by hand\npath = " + self.destination().string() +
        "\nFootPedalType: 1\n";
    writeFile(folder / "config.txt", edited);
    self.mountFolderReadOnly(folder);
    return edited;
}

TEST_P(SettingsFaultTest, ProgramStartsAndSaysWhatItDid)
{
    const SettingsFault& fault = GetParam();
    if (fault.needsRoot && !runningAsRoot())
        GTEST_SKIP() << "needs root for a read-only bind mount (the CI runs as root)";
    fs::create_directories(destination());
    fs::create_directories(settingsFolder());
    const std::optional<std::string> expected = fault.prepare(*this, settingsFolder());

    launch();
    std::optional<WindowInfo> start = waitStartWindow();
    ASSERT_TRUE(start) << "no start window; stderr: " << stderrText();
    EXPECT_NE(stderrText().find(fault.stderrWords), std::string::npos)
        << "stderr: " << stderrText();
    EXPECT_NE(stderrText().find("config.txt"), std::string::npos)
        << "the line does not name the file; stderr: " << stderrText();
    if (expected)
        EXPECT_EQ(readFile(settingsFile()), *expected);
    else
        EXPECT_TRUE(fs::is_directory(settingsFile()));

    // A session needs no settings: with the read-only file, its destination
    // comes from the file and Start Session's write fails with a word.
    if (std::string(fault.name) == "ReadOnlyFolder") {
        const std::string before = stderrText();
        const std::optional<WindowInfo> session = startSession("RO1");
        ASSERT_TRUE(session);
        const std::optional<fs::path> folder = waitSessionFolder(destination(), "RO1");
        ASSERT_TRUE(folder) << "the destination from the read-only file was not used";
        EXPECT_TRUE(waitFor([&] { return stderrText().size() > before.size(); }, 10s))
            << "no word of the settings not saved at Start Session";
        click(*session, kTallLayout.takePicture);
        EXPECT_TRUE(waitFiles(*folder, ".jpg", 1));
        ASSERT_TRUE(endSession(*session));
        EXPECT_EQ(readFile(settingsFile()), *expected);
        start = waitStartWindow();
        ASSERT_TRUE(start);
    }
    ASSERT_TRUE(quit(*start));
    EXPECT_EQ(process().exitStatus(), 0);
    std::cout << "[ stderr of " << fault.name << " ] " << stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SettingsFaultTest,
    ::testing::Values(SettingsFault{"Garbage", false, garbageFile, "defaults used"},
                      SettingsFault{"Empty", false, emptyFile, "defaults used"},
                      SettingsFault{"FolderInsteadOfFile", false, folderInsteadOfFile, "folder"},
                      SettingsFault{"ReadOnlyFolder", true, readOnlyFolder, "cannot be written"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The control port is taken -----------------------------------------------

// Something that holds 127.0.0.1:5001 for the length of a test.
class PortHolder {
  public:
    virtual ~PortHolder() = default;
};

class TcpListener final : public PortHolder {
  public:
    TcpListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5001);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1:5001");
    }
    ~TcpListener() override { ::close(m_fd); }

  private:
    int m_fd = -1;
};

class ZmqPublisher final : public PortHolder {
  public:
    ZmqPublisher() : m_socket(m_context, zmq::socket_type::pub)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind("tcp://127.0.0.1:5001");
    }

  private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
};

enum class Holder { RunningInstance, TcpListener, ZmqPublisher };

std::string holderName(Holder holder)
{
    switch (holder) {
    case Holder::RunningInstance:
        return "RunningInstance";
    case Holder::TcpListener:
        return "TcpListener";
    case Holder::ZmqPublisher:
        return "ZmqPublisher";
    }
    return {};
}

void PrintTo(Holder holder, std::ostream* os)
{
    *os << holderName(holder);
}

class PortTakenTest : public E2eTest, public ::testing::WithParamInterface<Holder> {};

// A second start finds the port taken: no start window, the error box and
// its line on standard error, exit status 1. A running first instance is
// not disturbed.
TEST_P(PortTakenTest, SecondStartIsRefused)
{
    std::unique_ptr<PortHolder> holder;
    std::optional<WindowInfo> firstStart;
    switch (GetParam()) {
    case Holder::RunningInstance:
        launch("first");
        firstStart = waitStartWindow(30s, "first");
        ASSERT_TRUE(firstStart);
        break;
    case Holder::TcpListener:
        holder = std::make_unique<TcpListener>();
        break;
    case Holder::ZmqPublisher:
        holder = std::make_unique<ZmqPublisher>();
        break;
    }

    ChildProcess& second = launch("second");
    ASSERT_TRUE(waitStderr(kPortInUseLine, 30s, "second")) << "stderr: " << stderrText("second");
    const std::optional<WindowInfo> box = x().waitForWindow(kWindowName, 20s, {}, second.pid());
    ASSERT_TRUE(box) << "no error box";
    EXPECT_FALSE(box->width == kStartWindow.width && box->height == kStartWindow.height)
        << "the second instance showed a start window";
    screenshot("port-in-use-box");
    x().focus(*box);
    x().key("Return");
    ASSERT_TRUE(second.waitExit(20s)) << "the box did not end the second instance";
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_EQ(splitLines(stderrText("second")), std::vector<std::string>{kPortInUseLine});

    if (firstStart) {
        EXPECT_TRUE(process("first").running());
        ASSERT_TRUE(quit(*firstStart, "first"));
        EXPECT_EQ(process("first").exitStatus(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, PortTakenTest,
                         ::testing::Values(Holder::RunningInstance, Holder::TcpListener,
                                           Holder::ZmqPublisher),
                         [](const auto& info) { return holderName(info.param); });

// --- Killed mid-recording ----------------------------------------------------

// SIGKILL during a recording: the journal beside the settings names the open
// recording, and the next start repairs it before the start window is used:
// one line on standard error, a box that names it, and a complete, indexed
// file with every frame up to the last sync, none repeated or out of order.
TEST_F(E2eTest, KilledDuringARecording)
{
    fs::create_directories(destination());
    writeSettings(destination(), "0");
    launch("killed");
    ASSERT_TRUE(waitStartWindow(30s, "killed"));
    const std::optional<WindowInfo> session = startSession("KILL1");
    ASSERT_TRUE(session);
    const std::optional<fs::path> folder = waitSessionFolder(destination(), "KILL1");
    ASSERT_TRUE(folder);
    click(*session, kTallLayout.record);
    ASSERT_TRUE(waitFiles(*folder, ".avi", 1));
    const fs::path recording = filesWithExtension(*folder, ".avi").front();
    ASSERT_TRUE(waitFileSize(recording, 300 * 1024, 60s)) << "no frames reached the file";
    const fs::path journal = settingsFolder() / "recordings.journal";
    const std::string journalled = readFile(journal);
    EXPECT_TRUE(std::regex_match(
        journalled, std::regex("%@[0-9a-f]{32}:[0-9]+:[0-9]+ " + recording.string() + "\n")))
        << "the open recording is journalled with its file's identity: " << journalled;
    process("killed").signal(SIGKILL);
    ASSERT_TRUE(process("killed").waitExit(10s));
    EXPECT_EQ(process("killed").termSignal(), SIGKILL);

    const VideoProbe partial = probeVideo(recording);
    std::cout << "[ partial AVI " << fs::file_size(recording) << " bytes ] ffprobe:\n"
              << partial.raw;
    RecordProperty("partial_avi_ffprobe", partial.raw);

    // The next start: the settings file whole and in its normal form, the
    // recording repaired and named, the journal gone, and the program runs.
    EXPECT_EQ(readFile(settingsFile()), normalSettings(destination().string(), "0"));
    launch("next");
    EXPECT_TRUE(waitStderr("Recovered recording: " + recording.string(), 30s, "next"))
        << stderrText("next");
    EXPECT_TRUE(closeBox("Recovered recordings")) << "no box names the recovered recording";
    const std::optional<WindowInfo> start = waitStartWindow(30s, "next");
    ASSERT_TRUE(start) << "no start window after the kill; stderr: " << stderrText("next");
    EXPECT_EQ(readFile(settingsFile()), normalSettings(destination().string(), "0"));
    std::vector<fs::path> settingsFiles;
    for (const auto& entry : fs::directory_iterator(settingsFolder()))
        settingsFiles.push_back(entry.path());
    std::sort(settingsFiles.begin(), settingsFiles.end());
    std::vector<fs::path> expected{settingsFile(), settingsFolder() / "pelmor-viewer.lock"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(settingsFiles, expected) << "the settings, and the lock of the running program";

    // Whole again: frame count and index, every frame in order.
    expectPlayable(recording);
    EXPECT_EQ(probeVideo(recording).codecTag, "DIVX");
    EXPECT_FALSE(fs::exists(recording.string() + ".repairing"));

    ASSERT_TRUE(quit(*start, "next"));
    EXPECT_EQ(process("next").exitStatus(), 0);
}

} // namespace
} // namespace e2e
