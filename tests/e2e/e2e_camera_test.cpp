// The camera build pelmor-viewer on an emulated V4L2 device (the preload
// library of tests/v4l2emu): the size and format it asks each kind of camera
// and capture card for, recordings checked frame by frame, a camera unplugged
// and plugged back, one busy in another program, one that delivers half its
// rate, and a capture card whose input changes size during a recording.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <regex>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "e2e/e2e_fixture.h"
#include "sources/sequence_band.h"

namespace e2e {
namespace {

const std::string kUsbCamera = "card=USB Camera;formats=YUYV 640x480@30 1280x720@10 1920x1080@5,"
                               "MJPG 640x480@30 1280x720@30 1920x1080@30";

class CameraTest : public E2eTest {
  protected:
    void TearDown() override
    {
        if (HasFailure() && fs::exists(deviceLog()))
            std::cout << "[ emulated device log, last lines ]\n"
                      << readFile(deviceLog())
                             .substr(std::max<size_t>(readFile(deviceLog()).size(), 2000) - 2000);
        E2eTest::TearDown();
    }

    // The emulated device for the programs launched from now on; in a
    // sanitizer build the sanitizer's runtime is preloaded before it.
    void useDevice(const std::string& config)
    {
        addEnvironment(std::string("LD_PRELOAD=") + PELMOR_V4L2EMU_PRELOAD);
        addEnvironment("V4L2EMU=" + config + ";log=" + deviceLog().string());
    }
    fs::path deviceLog() const { return root() / "v4l2emu.log"; }

    void writeResolution(const std::string& resolution)
    {
        fs::create_directories(settingsFolder());
        std::string text = normalSettings(destination().string(), "0");
        text = std::regex_replace(text, std::regex("resolution = 1920x1080"),
                                  "resolution = " + resolution);
        writeFile(settingsFile(), text);
    }

    ChildProcess& launchCamera() { return launch("run1", viewerExecutable()); }

    // The camera build on the emulated `device`, with a session open under
    // `reference` and its live view showing.
    struct LiveSession {
        WindowInfo window;
        fs::path folder;
    };
    std::optional<LiveSession> openLiveSession(const std::string& device,
                                               const std::string& reference)
    {
        writeSettings(destination(), "0");
        useDevice(device);
        launchCamera();
        const std::optional<WindowInfo> session = startSession(reference);
        if (!session) {
            ADD_FAILURE() << "no session window";
            return std::nullopt;
        }
        if (!waitLiveVideo(*session)) {
            ADD_FAILURE() << "no live video";
            return std::nullopt;
        }
        const std::optional<fs::path> folder = waitSessionFolder(destination(), reference);
        if (!folder) {
            ADD_FAILURE() << "no session folder";
            return std::nullopt;
        }
        return LiveSession{*session, *folder};
    }

    // The line of standard error that says which mode the reader got.
    bool waitMode(const std::string& mode, int times = 1)
    {
        return waitStderr("Source 0: " + mode, 30s, "run1", times);
    }

    bool record(const WindowInfo& session, const fs::path& folder, size_t files)
    {
        const int started = subscriber().count("recordyes");
        click(session, kTallLayout.record);
        return subscriber().waitForCount("recordyes", started + 1, 10s) &&
               waitFiles(folder, ".avi", files);
    }

    bool stopRecording(const WindowInfo& session, int recordingsEnded)
    {
        const int stopped = subscriber().count("recordno");
        click(session, kTallLayout.record);
        return subscriber().waitForCount("recordno", stopped + 1, 10s) &&
               waitStdoutLine("record end1", recordingsEnded, 60s);
    }

    // Whether the live view shows the dark "No video signal" frame.
    bool liveViewDark(const WindowInfo& session) const
    {
        const cv::Mat shown = widgetImage(session, kTallLayout.liveView);
        return !shown.empty() && cv::mean(shown)[0] < 80.0;
    }

    // The frames the emulated device made but could not hand over: the
    // reader had not fetched the earlier ones yet and no buffer was free
    // (the test machine kept it from running).
    std::set<uint32_t> deviceLost() const
    {
        std::set<uint32_t> lost;
        const std::regex line("frame ([0-9]+) lost: no free buffer.*");
        for (const std::string& text : splitLines(readFile(deviceLog()))) {
            std::smatch match;
            if (std::regex_match(text, match, line))
                lost.insert(static_cast<uint32_t>(std::stoul(match[1])));
        }
        return lost;
    }

    // The frames the program said a recording lost ("Recording: N frames lost").
    long long reportedLost() const
    {
        long long lost = 0;
        const std::regex line("Recording: ([0-9]+) frames lost.*");
        for (const std::string& text : splitLines(stderrText())) {
            std::smatch match;
            if (std::regex_match(text, match, line))
                lost += std::stoll(match[1]);
        }
        return lost;
    }

    // Every frame the device made while the recording ran is in the file,
    // or its loss is on record: the device could not hand it over (the
    // machine kept the reader from running for more than its buffers last),
    // or the program said "Recording: N frames lost". Nothing is lost
    // without a word, and nothing comes twice or out of order.
    void expectEveryFrameOrItsLossOnRecord(const std::vector<uint32_t>& sequence) const
    {
        ASSERT_FALSE(sequence.empty());
        const std::set<uint32_t> lostByDevice = deviceLost();
        long long unaccounted = 0, missing = 0;
        for (size_t i = 1; i < sequence.size(); ++i) {
            ASSERT_GT(sequence[i], sequence[i - 1]) << "a frame repeated or out of order at " << i;
            for (uint32_t n = sequence[i - 1] + 1; n < sequence[i]; ++n) {
                ++missing;
                unaccounted += lostByDevice.count(n) == 0;
            }
        }
        EXPECT_LE(unaccounted, reportedLost())
            << unaccounted << " frames are missing from the recording and nobody said so";
        if (missing > 0)
            std::cout << "[ note ] " << missing << " of " << sequence.back() - sequence.front() + 1
                      << " frames missing, " << missing - unaccounted
                      << " of them never fetched from the device (a busy machine)\n";
    }

    // Types the reference and presses Start Session, without waiting for
    // live video (a source that is busy shows none).
    std::optional<WindowInfo> openSession(const std::string& reference)
    {
        const std::optional<WindowInfo> start = waitStartWindow();
        if (!start)
            return std::nullopt;
        setReference(*start, reference);
        click(*start, kStartSessionButton);
        return waitSessionWindow();
    }
};

std::optional<uint32_t> bandOf(const fs::path& picture)
{
    const cv::Mat image = cv::imread(picture.string());
    return image.empty() ? std::nullopt : readSequence(image);
}

// Playable, of the given size, with a readable band in every frame; returns
// the sequence numbers. `keptPlaces` frames were dropped on the way and keep
// their places in the file's timeline as empty chunks, which no decoder
// returns.
std::vector<uint32_t> playableRecording(const fs::path& file, int width, int height,
                                        long long keptPlaces = 0)
{
    SCOPED_TRACE(file.string());
    const VideoProbe probe = probeVideo(file);
    EXPECT_TRUE(probe.readable) << probe.raw;
    EXPECT_EQ(probe.codecName, "mpeg4") << probe.raw;
    EXPECT_EQ(probe.width, width) << probe.raw;
    EXPECT_EQ(probe.height, height) << probe.raw;
    EXPECT_GT(probe.frames, 0) << probe.raw;
    EXPECT_EQ(probe.frames, probe.readFrames + keptPlaces)
        << "the file was not closed properly, or a dropped frame lost its place\n"
        << probe.raw;
    int unreadable = 0;
    const std::vector<uint32_t> sequence = recordedSequence(file, &unreadable);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(static_cast<long long>(sequence.size()) + unreadable, probe.readFrames);
    for (size_t i = 1; i < sequence.size(); ++i)
        EXPECT_GT(sequence[i], sequence[i - 1]) << "frames out of order or repeated at " << i;
    return sequence;
}

// Each kind of device gets the size the settings ask for (or the rule's next
// best) in its fastest format; pictures come at that size; the source list
// shows the capture node only, not the metadata node beside it.
TEST_F(CameraTest, EachDeviceIsCapturedAtTheSizeAndFormatTheRuleChooses)
{
    struct Case {
        const char* name;
        std::string device;
        std::string resolution;
        std::string mode; // as the reader reports it
        int width, height;
    };
    const std::vector<Case> cases{
        {"a USB camera is asked for MJPG at the default 1920x1080", kUsbCamera, "1920x1080",
         "1920x1080 MJPG 30 fps", 1920, 1080},
        {"the same camera with \"resolution\" 1280x720", kUsbCamera, "1280x720",
         "1280x720 MJPG 30 fps", 1280, 720},
        {"an unreadable \"resolution\" means 1920x1080", kUsbCamera, "full HD",
         "1920x1080 MJPG 30 fps", 1920, 1080},
        {"a capture card runs 1080p at 60 fps",
         "card=HDMI Card;formats=YUYV 1920x1080@60/30 1280x720@60", "1920x1080",
         "1920x1080 YUYV 60 fps", 1920, 1080},
        {"a 4K card offering nothing smaller is taken at 4K",
         "card=4K Card;formats=NV12 3840x2160@30", "1920x1080", "3840x2160 NV12 30 fps", 3840,
         2160},
        {"a card with a stepwise size range is asked for the size itself",
         "card=Step Card;formats=NV12 640x480-3840x2160+16+8@60/30", "1920x1080",
         "1920x1080 NV12 60 fps", 1920, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder, display and environment for each device.
        TearDown();
        SetUp();
        writeResolution(c.resolution);
        useDevice(c.device);
        launchCamera();
        std::optional<WindowInfo> session = startSession("CAM01");
        ASSERT_TRUE(session);
        EXPECT_TRUE(waitMode(c.mode)) << stderrText();
        const std::optional<fs::path> folder = waitSessionFolder(destination(), "CAM01");
        ASSERT_TRUE(folder);
        click(*session, kTallLayout.takePicture);
        ASSERT_TRUE(waitFiles(*folder, ".jpg", 1));
        const fs::path picture = filesWithExtension(*folder, ".jpg").front();
        ASSERT_TRUE(waitFor([&] { return !cv::imread(picture.string()).empty(); }, 10s));
        const cv::Mat image = cv::imread(picture.string());
        EXPECT_EQ(image.cols, c.width);
        EXPECT_EQ(image.rows, c.height);
        ASSERT_TRUE(endSessionAndQuit(*session));

        const std::vector<std::string> lines = stdoutLines();
        const std::string card = c.device.substr(5, c.device.find(';') - 5);
        EXPECT_EQ(missingInOrder(lines,
                                 {"\\['" + card + "'\\]", "CAM01", std::to_string(c.width) + "\\.0",
                                  std::to_string(c.height) + "\\.0"}),
                  "");
        const bool unreadable = c.resolution == "full HD";
        EXPECT_EQ(stderrText().find("\"resolution\" = \"full HD\" is not <width>x<height>") !=
                      std::string::npos,
                  unreadable)
            << stderrText();
        if (unreadable) {
            EXPECT_NE(readFile(settingsFile()).find("resolution = full HD\r\n"), std::string::npos)
                << "the settings file was changed for an unreadable resolution";
        }
    }
}

// 1080p30 MJPG and 1080p60 YUYV recordings with a picture every 2 s: every
// frame in order, the pictures among them. (Whether this machine keeps every
// frame is measured by scripts/bench; a test only proves that no frame goes
// without a word.)
TEST_F(CameraTest, RecordingsKeepEveryFrameWhilePicturesAreTaken)
{
    struct Case {
        const char* name;
        std::string device;
    };
    const std::vector<Case> cases{
        {"a 1080p30 MJPG camera", "card=USB Camera;formats=MJPG 1920x1080@30"},
        // The card's plain picture: noisy 1080p60 can outrun the encoders of
        // a busy two-core machine, whose drops the file keeps as empty
        // frames; what the encoders keep up with is scripts/bench's to say.
        {"a 1080p60 YUYV capture card", "card=HDMI Card;formats=YUYV 1920x1080@60;content=plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder, display and environment for each device.
        TearDown();
        SetUp();
        const std::optional<LiveSession> live = openLiveSession(c.device, "REC01");
        ASSERT_TRUE(live);
        const WindowInfo& session = live->window;
        const fs::path& folder = live->folder;
        ASSERT_TRUE(record(session, folder, 1));
        for (size_t picture = 1; picture <= 3; ++picture) {
            std::this_thread::sleep_for(2s);
            click(session, kTallLayout.takePicture);
            ASSERT_TRUE(waitFiles(folder, ".jpg", picture));
        }
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(stopRecording(session, 1));
        ASSERT_TRUE(endSessionAndQuit(session));

        const fs::path recording = filesWithExtension(folder, ".avi").front();
        const std::vector<uint32_t> sequence = playableRecording(recording, 1920, 1080);
        expectEveryFrameOrItsLossOnRecord(sequence);
        for (const fs::path& picture : filesWithExtension(folder, ".jpg")) {
            const std::optional<uint32_t> number = bandOf(picture);
            ASSERT_TRUE(number) << picture;
            EXPECT_TRUE(std::binary_search(sequence.begin(), sequence.end(), *number))
                << picture << " shows frame " << *number << ", which the recording lacks";
        }
    }
}

// Unplugged during a recording: "No video signal", the recording closed and
// playable with its warning; plugged back in, the live view returns within
// the session, without End Session.
TEST_F(CameraTest, UnpluggedAndPluggedBackDuringASession)
{
    const std::optional<LiveSession> live =
        openLiveSession("card=USB Camera;formats=MJPG 1920x1080@30", "PLUG1");
    ASSERT_TRUE(live);
    const WindowInfo& session = live->window;
    const fs::path& folder = live->folder;
    ChildProcess& program = process();
    ASSERT_TRUE(record(session, folder, 1));
    const fs::path recording = filesWithExtension(folder, ".avi").front();
    ASSERT_TRUE(waitFileSize(recording, 10000));

    program.signal(SIGUSR1); // unplugged
    EXPECT_TRUE(waitStderr("Recording stopped: no video signal", 30s));
    EXPECT_TRUE(waitStdoutLine("record end1", 1, 60s));
    EXPECT_TRUE(waitFor([&] { return liveViewDark(session); }, 20s))
        << "the live view does not say No video signal";

    program.signal(SIGUSR1); // plugged back in
    EXPECT_TRUE(waitMode("1920x1080 MJPG 30 fps", 2)) << stderrText();
    EXPECT_TRUE(waitLiveVideo(session)) << "the live view did not come back";
    ASSERT_TRUE(endSessionAndQuit(session));

    expectEveryFrameOrItsLossOnRecord(playableRecording(recording, 1920, 1080));
}

// Busy in another program: the operator is told, and the program takes the
// device as soon as it is free.
TEST_F(CameraTest, ABusyDeviceIsReportedAndTakenOnceFree)
{
    writeSettings(destination(), "0");
    useDevice("card=USB Camera;formats=MJPG 1920x1080@30;busy=1");
    ChildProcess& program = launchCamera();
    std::optional<WindowInfo> session = openSession("BUSY1");
    ASSERT_TRUE(session);
    EXPECT_TRUE(waitStderr("Video source in use by another program", 30s)) << stderrText();
    EXPECT_TRUE(waitFor([&] { return liveViewDark(*session); }, 20s));

    program.signal(SIGUSR2); // the other program lets go
    EXPECT_TRUE(waitMode("1920x1080 MJPG 30 fps")) << stderrText();
    EXPECT_TRUE(waitLiveVideo(*session));
    ASSERT_TRUE(endSessionAndQuit(*session));
}

// A camera that delivers half its nominal rate (a webcam in low light): no
// "No video signal" between its frames, no refused picture, and a recording
// whose rate is that of the frames that came.
TEST_F(CameraTest, AHalfRateCameraRecordsAtTheRateItsFramesCame)
{
    const std::optional<LiveSession> live =
        openLiveSession("card=USB Camera;formats=MJPG 1920x1080@30;half_rate=1", "HALF1");
    ASSERT_TRUE(live);
    const WindowInfo& session = live->window;
    const fs::path& folder = live->folder;
    // Long enough for the measured rate to settle before the recording.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(record(session, folder, 1));
    for (size_t picture = 1; picture <= 3; ++picture) {
        EXPECT_FALSE(liveViewDark(session)) << "No video signal between frames";
        click(session, kTallLayout.takePicture);
        ASSERT_TRUE(waitFiles(folder, ".jpg", picture));
        std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(stopRecording(session, 1));
    ASSERT_TRUE(endSessionAndQuit(session));

    EXPECT_EQ(stderrText().find("no video signal"), std::string::npos) << stderrText();
    const fs::path recording = filesWithExtension(folder, ".avi").front();
    expectEveryFrameOrItsLossOnRecord(playableRecording(recording, 1920, 1080));
    // 15 frames a second came; the file's rate is the measured rate minus one.
    const VideoProbe probe = probeVideo(recording);
    EXPECT_GE(probe.rate, 12.0) << probe.raw;
    EXPECT_LE(probe.rate, 15.5) << probe.raw;
}

// A capture card whose input changes from 1080p to 720p during a recording:
// the recording ends cleanly at 1080p with its warning, the live view and
// pictures follow the new size, and the next recording is made at 720p.
TEST_F(CameraTest, ASizeChangeEndsTheRecordingAndTheNextOneHasTheNewSize)
{
    const std::optional<LiveSession> live = openLiveSession(
        "card=HDMI Card;formats=YUYV 1920x1080@30;size_change_after=0:1280x720;usr2=size", "SIZE1");
    ASSERT_TRUE(live);
    const WindowInfo& session = live->window;
    const fs::path& folder = live->folder;
    ChildProcess& program = process();
    ASSERT_TRUE(record(session, folder, 1));
    const fs::path first = filesWithExtension(folder, ".avi").front();
    ASSERT_TRUE(waitFileSize(first, 10000));

    program.signal(SIGUSR2); // the input changes size
    EXPECT_TRUE(waitStderr("Recording stopped: the picture size changed", 30s)) << stderrText();
    EXPECT_TRUE(subscriber().waitForCount("recordno", 1, 20s));
    EXPECT_TRUE(waitStdoutLine("record end1", 1, 60s));
    EXPECT_TRUE(waitMode("1280x720 YUYV 30 fps")) << stderrText();

    click(session, kTallLayout.takePicture);
    ASSERT_TRUE(waitFiles(folder, ".jpg", 1));
    const fs::path picture = filesWithExtension(folder, ".jpg").front();
    ASSERT_TRUE(waitFor([&] { return !cv::imread(picture.string()).empty(); }, 10s));
    EXPECT_EQ(cv::imread(picture.string()).size(), cv::Size(1280, 720));

    ASSERT_TRUE(record(session, folder, 2));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(stopRecording(session, 2));
    ASSERT_TRUE(endSessionAndQuit(session));

    const std::vector<fs::path> recordings = filesWithExtension(folder, ".avi");
    ASSERT_EQ(recordings.size(), 2u);
    expectEveryFrameOrItsLossOnRecord(playableRecording(first, 1920, 1080));
    const fs::path second = recordings[0] == first ? recordings[1] : recordings[0];
    expectEveryFrameOrItsLossOnRecord(playableRecording(second, 1280, 720));
}

// Devices as they fail in real use, one row each, with what the operator
// sees. Each row runs the real program on a freshly configured emulated
// device.
TEST_F(CameraTest, DeviceBehavioursAndWhatTheOperatorSees)
{
    struct Row {
        const char* behaviour;
        const char* outcome;
        std::string device;
        std::function<void()> check;
    };
    const auto countIn = [](const std::string& text, const std::string& what) {
        int count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    };
    const auto pictureOf = [&](const WindowInfo& session, const fs::path& folder) -> cv::Mat {
        const size_t before = filesWithExtension(folder, ".jpg").size();
        click(session, kTallLayout.takePicture);
        if (!waitFiles(folder, ".jpg", before + 1))
            return {};
        std::vector<fs::path> pictures = filesWithExtension(folder, ".jpg");
        std::sort(pictures.begin(), pictures.end());
        cv::Mat image;
        waitFor([&] { return !(image = cv::imread(pictures.back().string())).empty(); }, 10s);
        return image;
    };
    std::string device;
    const std::vector<Row> rows{
        {"short, empty, error-flagged and corrupt MJPG frames",
         "dropped and counted, never reopening the camera; the recording is whole and in order "
         "and its end says how many damaged frames were dropped",
         "card=USB Camera;formats=MJPG 1280x720@30;short_every=15;empty_every=60;error_every=45;"
         "corrupt_every=40",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "DMG01");
             ASSERT_TRUE(live);
             ASSERT_TRUE(record(live->window, live->folder, 1));
             std::this_thread::sleep_for(5s);
             ASSERT_TRUE(stopRecording(live->window, 1));
             const std::string told = " damaged frames from the camera dropped";
             EXPECT_TRUE(waitStderr(told, 10s)) << stderrText();
             ASSERT_TRUE(endSessionAndQuit(live->window));
             EXPECT_EQ(countIn(readFile(deviceLog()), "STREAMON "), 1)
                 << "the camera was opened again for damaged frames";
             // The count told ("Recording: N damaged frames ..."): each of them
             // keeps its place in the recording.
             const std::string text = stderrText();
             const size_t end = text.find(told);
             ASSERT_NE(end, std::string::npos) << text;
             size_t begin = end;
             while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])))
                 --begin;
             ASSERT_LT(begin, end) << text;
             const long long damaged = std::stoll(text.substr(begin, end - begin));
             EXPECT_GT(damaged, 0);
             const std::vector<uint32_t> sequence = playableRecording(
                 filesWithExtension(live->folder, ".avi").front(), 1280, 720, damaged);
             for (const uint32_t number : sequence)
                 EXPECT_NE((number + 1) % 15, 0u) << "short frame " << number << " was recorded";
         }},
        {"two USB cameras on one bus: ENOSPC when streaming starts",
         "the warning line asks for another USB port; tried again less and less often (not at "
         "once, not without end); the picture comes once the bus has room",
         "card=USB Camera;formats=MJPG 1280x720@30;enospc=1;usr2=enospc",
         [&] {
             writeSettings(destination(), "0");
             useDevice(device);
             ChildProcess& program = launchCamera();
             const std::optional<WindowInfo> session = openSession("BUS01");
             ASSERT_TRUE(session);
             EXPECT_TRUE(waitStderr("Not enough USB bandwidth for this camera: connect it to "
                                    "another USB port",
                                    20s))
                 << stderrText();
             std::this_thread::sleep_for(8s);
             const int tries = countIn(readFile(deviceLog()), "STREAMON -> ENOSPC");
             EXPECT_GE(tries, 3);
             EXPECT_LE(tries, 7) << "retried without backing off";
             EXPECT_LE(countIn(stderrText(), "Source 0: Not enough USB bandwidth"), 1)
                 << "the cause was written more than once a minute";
             program.signal(SIGUSR2); // the other camera is unplugged
             EXPECT_TRUE(waitMode("1280x720 MJPG 30 fps")) << stderrText();
             EXPECT_TRUE(waitLiveVideo(*session));
             ASSERT_TRUE(endSessionAndQuit(*session));
         }},
        {"a capture card silent for 8 s, then back",
         "\"No video signal\" meanwhile; one line on standard error when the silence begins "
         "and one when frames return; the stream is restarted, not reopened every second",
         "card=HDMI Card;formats=YUYV 1280x720@30;silent_after=90:8",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "SIL01");
             ASSERT_TRUE(live);
             EXPECT_TRUE(waitStderr("Source 0: no frames from the device", 20s)) << stderrText();
             EXPECT_TRUE(waitFor([&] { return liveViewDark(live->window); }, 10s));
             EXPECT_TRUE(waitStderr("Source 0: frames again", 20s)) << stderrText();
             EXPECT_TRUE(waitLiveVideo(live->window));
             ASSERT_TRUE(endSessionAndQuit(live->window));
             EXPECT_EQ(countIn(stderrText(), "no frames from the device"), 1) << stderrText();
             // Restarted after 5 s, then after 0.5, 1 and 2 s more: not reopened
             // every second.
             EXPECT_LE(countIn(readFile(deviceLog()), "STREAMON "), 6)
                 << "the silent device was churned";
         }},
        {"the camera unplugged just before Start Session, then plugged back",
         "\"No video signal\", then the picture as soon as it is back, without End Session",
         "card=USB Camera;formats=MJPG 1280x720@30;bus=usb-0000:00:14.0-1",
         [&] {
             writeSettings(destination(), "0");
             useDevice(device);
             ChildProcess& program = launchCamera();
             ASSERT_TRUE(waitStartWindow());
             program.signal(SIGUSR1); // unplugged
             std::this_thread::sleep_for(500ms);
             const std::optional<WindowInfo> session = openSession("MISS1");
             ASSERT_TRUE(session);
             EXPECT_TRUE(waitFor([&] { return liveViewDark(*session); }, 20s));
             program.signal(SIGUSR1); // plugged back in
             EXPECT_TRUE(waitMode("1280x720 MJPG 30 fps")) << stderrText();
             EXPECT_TRUE(waitLiveVideo(*session));
             ASSERT_TRUE(endSessionAndQuit(*session));
         }},
        {"two identical cameras on two USB ports, the one in use unplugged",
         "\"No video signal\" until that camera is back: the session never switches to the "
         "other camera of the same name",
         "card=USB Camera;node=0;bus=usb-0000:00:14.0-1;formats=MJPG 1280x720@30|"
         "card=USB Camera;node=2;bus=usb-0000:00:14.0-2;formats=MJPG 1280x720@30;signals=0",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "TWIN1");
             ASSERT_TRUE(live);
             ChildProcess& program = process();
             EXPECT_TRUE(waitMode("1280x720 MJPG 30 fps"));
             program.signal(SIGUSR1); // the first camera unplugged, the second stays
             EXPECT_TRUE(waitFor([&] { return liveViewDark(live->window); }, 20s));
             std::this_thread::sleep_for(4s);
             EXPECT_TRUE(liveViewDark(live->window)) << "another camera was taken";
             EXPECT_EQ(countIn(stderrText(), "Source 0: 1280x720 MJPG 30 fps"), 1) << stderrText();
             program.signal(SIGUSR1); // plugged back in
             EXPECT_TRUE(waitMode("1280x720 MJPG 30 fps", 2)) << stderrText();
             EXPECT_TRUE(waitLiveVideo(live->window));
             ASSERT_TRUE(endSessionAndQuit(live->window));
             EXPECT_EQ(countLines(stdoutLines(), "\\['USB Camera', 'USB Camera'\\]"), 2);
         }},
        {"a node offering only H.264", "not listed: \"No device is connected\"",
         "card=H264 Camera;meta=0;formats=H264 1920x1080@30",
         [&] {
             writeSettings(destination(), "0");
             useDevice(device);
             launchCamera();
             const std::optional<WindowInfo> start = waitStartWindow();
             ASSERT_TRUE(start);
             EXPECT_TRUE(quit(*start));
             EXPECT_GE(countLines(stdoutLines(), "No device is connected"), 1);
             EXPECT_EQ(countLines(stdoutLines(), "\\[\\]"), 1);
         }},
        {"a monochrome (GREY) camera of 1280x1024",
         "opened at its own size, pictures grey and whole",
         "card=Mono Camera;formats=GREY 640x480@60 1280x1024@30",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "GREY1");
             ASSERT_TRUE(live);
             EXPECT_TRUE(waitMode("1280x1024 GREY 30 fps")) << stderrText();
             const cv::Mat picture = pictureOf(live->window, live->folder);
             ASSERT_FALSE(picture.empty());
             EXPECT_EQ(picture.size(), cv::Size(1280, 1024));
             EXPECT_TRUE(readSequence(picture)) << "the band is not readable";
             ASSERT_TRUE(endSessionAndQuit(live->window));
         }},
        {"a camera stating a continuous range of 1 to 120 fps",
         "asked for 60 fps within the range, not its 120 fps end",
         "card=Fast Camera;formats=YUYV 1280x720@c1-120",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "RNG01");
             ASSERT_TRUE(live);
             EXPECT_TRUE(waitMode("1280x720 YUYV 60 fps")) << stderrText();
             EXPECT_NE(readFile(deviceLog()).find("S_PARM 60 -> 60"), std::string::npos);
             ASSERT_TRUE(endSessionAndQuit(live->window));
         }},
        {"a 59.94 fps (NTSC) capture card",
         "asked for 1001/60000 exactly; standard error says what it took",
         "card=HDMI Card;formats=YUYV 1280x720@59.94/29.97",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "NTSC1");
             ASSERT_TRUE(live);
             EXPECT_TRUE(waitMode("1280x720 YUYV 59.94 fps")) << stderrText();
             EXPECT_NE(readFile(deviceLog()).find("S_PARM 59.94 -> 59.94"), std::string::npos);
             ASSERT_TRUE(endSessionAndQuit(live->window));
         }},
        {"a 1366x768 card whose lines are padded to 1408 pixels",
         "the picture is not sheared: its band reads back in every picture",
         "card=HDMI Card;formats=YUYV 1366x768@30;stride=1408;content=plain",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "PAD01");
             ASSERT_TRUE(live);
             EXPECT_TRUE(waitMode("1366x768 YUYV 30 fps")) << stderrText();
             const cv::Mat picture = pictureOf(live->window, live->folder);
             ASSERT_FALSE(picture.empty());
             EXPECT_EQ(picture.size(), cv::Size(1366, 768));
             EXPECT_TRUE(readSequence(picture)) << "the picture is sheared";
             // The padding (0xA5 bytes) never shows: the right edge is the ramp's
             // (the device's plain content, bright at the right).
             cv::Mat grey;
             cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
             EXPECT_GT(cv::mean(grey(cv::Rect(1300, 400, 60, 300)))[0], 150.0);
             ASSERT_TRUE(endSessionAndQuit(live->window));
         }},
        {"an interlaced-only capture card",
         "refused with a message in the warning line, never shown combed",
         "card=SD Card;formats=YUYV 720x576@25;field=interlaced",
         [&] {
             writeSettings(destination(), "0");
             useDevice(device);
             launchCamera();
             const std::optional<WindowInfo> session = openSession("INT01");
             ASSERT_TRUE(session);
             EXPECT_TRUE(waitStderr("interlaced pictures only", 20s)) << stderrText();
             EXPECT_TRUE(waitFor([&] { return liveViewDark(*session); }, 20s));
             ASSERT_TRUE(endSessionAndQuit(*session));
         }},
        {"Record after the camera was away for 8 s",
         "the recording plays at the speed it was recorded: its rate is that of the frames "
         "after the gap (measured rate minus one), not one counted across the gap",
         "card=USB Camera;formats=MJPG 1280x720@30",
         [&] {
             const std::optional<LiveSession> live = openLiveSession(device, "GAP01");
             ASSERT_TRUE(live);
             ChildProcess& program = process();
             std::this_thread::sleep_for(3s);
             program.signal(SIGUSR1); // unplugged
             std::this_thread::sleep_for(8s);
             program.signal(SIGUSR1); // back
             EXPECT_TRUE(waitLiveVideo(live->window));
             std::this_thread::sleep_for(3s);
             ASSERT_TRUE(record(live->window, live->folder, 1));
             std::this_thread::sleep_for(5s);
             ASSERT_TRUE(stopRecording(live->window, 1));
             ASSERT_TRUE(endSessionAndQuit(live->window));
             const VideoProbe probe = probeVideo(filesWithExtension(live->folder, ".avi").front());
             EXPECT_GE(probe.rate, 27.0) << probe.raw;
             EXPECT_LE(probe.rate, 30.5) << probe.raw;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.behaviour) + ": " + row.outcome);
        std::cout << "[ row ] " << row.behaviour << "\n";
        TearDown();
        SetUp();
        device = row.device;
        row.check();
    }
}

} // namespace
} // namespace e2e
