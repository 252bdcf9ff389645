// The capture engine end to end on fakes: the capture loop and the recording
// writer on their own threads, recordings written as real AVI files and read
// back frame by frame through the sequence band.

#include <array>
#include <cstdio>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "capture/engine_fakes.h"

using namespace enginetest;

namespace {

std::vector<fs::path> recordingsIn(const EngineRig& rig)
{
    std::vector<fs::path> files;
    for (const fs::path& file : rig.filesIn(rig.sessionFolder()))
        if (file.extension() == ".avi")
            files.push_back(file);
    std::sort(files.begin(), files.end());
    return files;
}

bool statesEndWith(const EngineRig& rig, const RecordStates& tail)
{
    const RecordStates states = rig.view.states();
    return states.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), states.rbegin());
}

// Presses Record when the source gives frame `recordAt` and Stop at `stopAt`.
void recordBetween(EngineRig& rig, int recordAt, int stopAt)
{
    rig.probe->onRead = [&rig, recordAt, stopAt](int n) {
        if (n == recordAt)
            rig.commands.record();
        if (n == stopAt)
            rig.commands.stop();
    };
}

// Waits until the record button has gone through `states` (the recordings
// are closed), then ends the session and waits for every worker to end.
bool endSessionAfter(EngineRig& rig, const RecordStates& states)
{
    if (!waitUntil([&] { return statesEndWith(rig, states); }))
        return false;
    rig.requests.endSession.set();
    return rig.waitCaptureEnd() && rig.waitWritersEnd();
}

} // namespace

TEST(Engine, RecordingIsADivxAviWithExactlyTheBufferedFrames)
{
    struct Case {
        const char* name;
        int recordAt;
        int stopAt;
        const char* rate;
    };
    const Case cases[] = {
        // At the first pass there is no measured rate yet: the nominal rate.
        {"from the first pass", 1, 40, "30/1"},
        // Over 2 s of frames at 30 per second measured: one less (before
        // 2 s of frames the nominal rate stands in).
        {"after a measured rate of 30", 65, 90, "29/1"},
        {"stopped within its first second", 1, 3, "30/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        recordBetween(rig, c.recordAt, c.stopAt);
        rig.start();
        ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle}));

        const fs::path expected = rig.sessionFolder() / "RN0120210302140509.avi";
        ASSERT_EQ(recordingsIn(rig), std::vector<fs::path>{expected});
        const std::vector<Thumbnail> thumbnails = rig.view.thumbnails();
        ASSERT_EQ(thumbnails.size(), 1u);
        EXPECT_EQ(thumbnails[0].path, expected.string());
        EXPECT_EQ(thumbnails[0].kind, CaptureKind::Recording);
        EXPECT_EQ(thumbnails[0].image.size(), cv::Size(189, 193));

        // The recording start prints the whole-number size.
        const std::vector<std::string> lines = rig.diag.lines();
        // (The writer's lines may come in between.)
        const auto width = std::find(lines.begin() + 4, lines.end(), "1280");
        ASSERT_NE(width, lines.end());
        EXPECT_NE(std::find(width, lines.end(), "96"), lines.end());

        const std::map<std::string, std::string> stream = videoFields(expected);
        EXPECT_EQ(stream.count("codec_name") ? stream.at("codec_name") : "", "mpeg4");
        EXPECT_EQ(stream.count("codec_tag_string") ? stream.at("codec_tag_string") : "", "DIVX");
        EXPECT_EQ(stream.count("width") ? stream.at("width") : "", "1280");
        EXPECT_EQ(stream.count("height") ? stream.at("height") : "", "96");
        EXPECT_EQ(stream.count("r_frame_rate") ? stream.at("r_frame_rate") : "", c.rate);

        // The pass that saw the stop buffers nothing.
        EXPECT_EQ(decodedSequence(expected), range(c.recordAt, c.stopAt - 1));
    }
}

TEST(Engine, EndingTheSessionDuringARecordingClosesTheFile)
{
    EngineRig rig;
    rig.probe->onRead = [&](int n) {
        if (n == 1)
            rig.commands.record();
        if (n == 20)
            rig.requests.endSession.set();
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());
    ASSERT_TRUE(waitUntil([&] { return statesEndWith(rig, {Recording, Idle}); }));
    ASSERT_TRUE(rig.waitWritersEnd());

    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Idle}));
    EXPECT_EQ(rig.commands.count("stop"), 0);
    EXPECT_TRUE(rig.requests.allOff());
    const std::vector<fs::path> files = recordingsIn(rig);
    ASSERT_EQ(files.size(), 1u);
    // The last pass still buffered its frame before the end-session check.
    EXPECT_EQ(decodedSequence(files[0]), range(1, 20));
    const std::vector<std::string> lines = rig.diag.lines();
    EXPECT_EQ(rig.diag.count("vidoe break2"), 1);
    EXPECT_EQ(rig.diag.count("record end1"), 1);
}

TEST(Engine, EndingTheSessionBeforeTheLoopFedARecordingReturnsTheButtonToIdle)
{
    EngineRig rig;
    // Record after the pass's recording step, and the session's end in the
    // same pass: no frame ever reaches the recording.
    std::atomic<int> shown{0};
    rig.view.onUpdate = [&] {
        if (++shown == 5) {
            rig.commands.record();
            rig.requests.endSession.set();
        }
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());
    ASSERT_TRUE(waitUntil([&] { return statesEndWith(rig, {Recording, Idle}); }));
    ASSERT_TRUE(rig.waitWritersEnd());
    EXPECT_TRUE(recordingsIn(rig).empty());
    EXPECT_EQ(rig.diag.count("record end1"), 1);
}

TEST(Engine, TheFullScreenOverlayNeverReachesARecording)
{
    EngineRig rig;
    rig.probe->keepFrames = true;
    rig.requests.fullScreen.set();
    recordBetween(rig, 1, 30);
    rig.start();
    ASSERT_TRUE(waitUntil([&] { return statesEndWith(rig, {Recording, Finishing, Idle}); }));
    rig.requests.endSession.set();
    ASSERT_TRUE(rig.waitCaptureEnd());

    const std::vector<cv::Mat> shown = rig.fullScreen.shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].at<cv::Vec3b>(42, 300), cv::Vec3b(255, 255, 255));
    for (const cv::Mat& frame : rig.probe->handedOut())
        EXPECT_EQ(frame.at<cv::Vec3b>(42, 300), cv::Vec3b(64, 64, 64));

    const std::vector<fs::path> files = recordingsIn(rig);
    ASSERT_EQ(files.size(), 1u);
    const std::vector<cv::Mat> decoded = decodedFrames(files[0]);
    ASSERT_EQ(decoded.size(), 29u);
    for (const cv::Mat& frame : decoded) {
        const cv::Vec3b pixel = frame.at<cv::Vec3b>(42, 300);
        EXPECT_LT(pixel[0], 128);
        EXPECT_LT(pixel[1], 128);
        EXPECT_LT(pixel[2], 128);
    }
}

TEST(Engine, ASecondRecordingGetsItsOwnFileAndNoStaleFrames)
{
    EngineRig rig;
    std::atomic<int> secondAt{0};
    rig.probe->onRead = [&](int n) {
        if (n == 1)
            rig.commands.record();
        if (n == 10)
            rig.commands.stop();
        // The second starts as soon as the first writer has finished.
        if (n > 10 && secondAt == 0 && rig.view.recordButtonState() == Idle) {
            secondAt = n;
            rig.commands.record();
        }
        if (secondAt != 0 && n == secondAt + 15)
            rig.commands.stop();
    };
    rig.start();
    ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle, Recording, Finishing, Idle}));

    // Both started in the same second: the second name gets a suffix.
    const std::vector<fs::path> files = recordingsIn(rig);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename().string(), "RN0120210302140509.avi");
    EXPECT_EQ(files[1].filename().string(), "RN0120210302140509_2.avi");
    EXPECT_EQ(decodedSequence(files[0]), range(1, 9));
    EXPECT_EQ(decodedSequence(files[1]), range(secondAt, secondAt + 14));
    EXPECT_EQ(rig.diag.count("record end1"), 2);
}

// The writer opens the recording's file off the capture thread; a picture
// taken in the next pass is still listed after the recording, however long
// the file takes to open.
TEST(Engine, APictureTakenJustAfterRecordIsListedAfterTheRecording)
{
    EngineRig rig;
    rig.view.beforeAddCapture = [](CaptureKind kind) {
        if (kind == CaptureKind::Recording) // a slow disk
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    rig.probe->onRead = [&](int n) {
        if (n == 2)
            rig.commands.record();
        if (n == 3)
            rig.commands.takePicture();
        if (n == 10)
            rig.commands.stop();
    };
    rig.start();
    ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle}));

    const std::vector<Thumbnail> thumbnails = rig.view.thumbnails();
    ASSERT_EQ(thumbnails.size(), 2u);
    EXPECT_EQ(thumbnails[0].kind, CaptureKind::Recording);
    EXPECT_EQ(thumbnails[1].kind, CaptureKind::Picture);
}

// A recording that ended from inside (here an exception on its writer's
// thread) leaves Record working: the next press makes a new recording.
TEST(Engine, ARecordingThatFailedFromInsideLetsRecordStartTheNextOne)
{
    EngineRig rig;
    rig.view.failThumbnails = true;
    std::atomic<int> secondAt{0};
    rig.probe->onRead = [&](int n) {
        if (n == 2)
            rig.commands.record();
        if (n > 2 && secondAt == 0 && rig.view.states().size() >= 3 &&
            rig.view.recordButtonState() == Idle) {
            rig.view.failThumbnails = false;
            secondAt = n;
            rig.commands.record();
        }
        if (secondAt != 0 && n == secondAt + 10)
            rig.commands.stop();
    };
    rig.start();
    ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle, Recording, Finishing, Idle}));

    EXPECT_TRUE(
        rig.view.warned("Recording stopped: internal error (the thumbnail cannot be handed over)"));
    EXPECT_EQ(rig.commands.count("stopTaken"), 2) << "one stop for each recording";
    const std::vector<fs::path> files = recordingsIn(rig);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(decodedSequence(files[1]), range(secondAt, secondAt + 9));
}

TEST(Engine, ASilentSourceStopsTheRecordingCleanly)
{
    struct Case {
        const char* name;
        int sourceIndex;
        int silentAfter; // reads before the source goes silent; -1: silent from the start
        const char* warning;
        std::vector<long long> frames;
    };
    const Case cases[] = {
        {"signal lost during a recording", 0, 10, "Recording stopped: no video signal",
         range(2, 10)},
        {"no source at all", -1, -1, "Recording not saved: no video signal", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        rig.probe->onRead = [&rig, c](int n) {
            if (n == 2)
                rig.commands.record();
            if (n == c.silentAfter)
                rig.probe->signal = false;
        };
        rig.start(c.sourceIndex);
        if (c.silentAfter < 0)
            rig.commands.record();
        ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle}));

        EXPECT_TRUE(rig.view.warned(c.warning));
        EXPECT_EQ(rig.commands.count("stop"), 1);
        EXPECT_TRUE(rig.requests.allOff());
        const std::vector<fs::path> files = recordingsIn(rig);
        if (c.frames.empty()) {
            EXPECT_TRUE(files.empty());
        } else {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(decodedSequence(files[0]), c.frames);
        }
    }
}

TEST(Engine, ARecordingDoesNotStartBelowTheDiskReserve)
{
    EngineRig rig;
    rig.limits.recordingReserveBytes = std::numeric_limits<long long>::max();
    rig.probe->onRead = [&](int n) {
        if (n == 2)
            rig.commands.record();
    };
    rig.start();
    ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle}));

    EXPECT_TRUE(rig.view.warned("Recording not saved: disk full"));
    EXPECT_EQ(rig.commands.count("stop"), 1);
    EXPECT_TRUE(recordingsIn(rig).empty()) << "no file is opened without the reserve";
    EXPECT_TRUE(rig.view.thumbnails().empty());
}

// A frame that comes late is not a lost signal: within 1 s no "No video
// signal" is shown and a picture asked for in the gap waits for the next
// frame; a longer gap refuses the picture and shows "No video signal".
TEST(Engine, ALateFrameIsNoLostSignalAndAPictureWaitsForIt)
{
    struct Case {
        const char* name;
        double gapSeconds;
        bool pictureSaved;
    };
    const Case cases[] = {
        {"a gap of 0.6 s", 0.6, true},
        {"a gap of 1.5 s", 1.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        bool asked = false;
        rig.probe->onRead = [&rig, c](int n) {
            if (n == 5)
                rig.probe->silentUntil = rig.clock.seconds() + c.gapSeconds;
            if (n == 12)
                rig.requests.endSession.set();
        };
        rig.probe->onEmptyRead = [&rig, &asked] {
            if (!asked)
                rig.commands.takePicture();
            asked = true;
        };
        rig.start();
        ASSERT_TRUE(rig.waitCaptureEnd());

        EXPECT_EQ(rig.view.warned("Picture not saved: no video signal"), !c.pictureSaved);
        const std::vector<Thumbnail> thumbnails = rig.view.thumbnails();
        if (c.pictureSaved) {
            ASSERT_EQ(thumbnails.size(), 1u);
            const cv::Mat picture = cv::imread(thumbnails[0].path);
            ASSERT_FALSE(picture.empty());
            EXPECT_EQ(readSequence(picture), 6u) << "the picture is not of the next frame";
            // Twelve frames, twelve live images: no "No video signal" between.
            EXPECT_EQ(rig.view.updates(), 12);
        } else {
            EXPECT_TRUE(thumbnails.empty());
            EXPECT_GT(rig.view.updates(), 12) << "no \"No video signal\" after 1.5 s";
        }
    }
}

// Frames of another size than the recording's end it cleanly with a warning
// instead of being dropped by the encoder; the next recording has the new
// size.
TEST(Engine, ASizeChangeEndsTheRecordingAndTheNextIsMadeAtTheNewSize)
{
    EngineRig rig;
    rig.probe->onRead = [&rig](int n) {
        if (n == 2)
            rig.commands.record();
        if (n == 10) { // frame 10 is made already: frames from 11 on are larger
            rig.probe->width = 1408;
            rig.probe->height = 72;
        }
    };
    rig.start();
    ASSERT_TRUE(waitUntil([&] { return statesEndWith(rig, {Recording, Finishing, Idle}); }));
    EXPECT_TRUE(rig.view.warned("Recording stopped: the picture size changed"));
    EXPECT_EQ(rig.commands.count("stop"), 1);

    rig.commands.record();
    ASSERT_TRUE(waitUntil([&] { return recordingsIn(rig).size() == 2; }));
    const int opened = rig.probe->reads;
    ASSERT_TRUE(waitUntil([&] { return rig.probe->reads >= opened + 10; }));
    rig.commands.stop();
    ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle, Recording, Finishing, Idle}));

    const std::vector<fs::path> files = recordingsIn(rig);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(decodedSequence(files[0]), range(2, 10));
    const std::map<std::string, std::string> second = videoFields(files[1]);
    EXPECT_EQ(second.count("width") ? second.at("width") : "", "1408");
    EXPECT_EQ(second.count("height") ? second.at("height") : "", "72");
    const std::vector<long long> frames = decodedSequence(files[1]);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames, range(frames.front(), frames.back()));
}

// Frames the source had to drop during a recording are told when it ends.
TEST(Engine, FramesTheSourceLostDuringARecordingAreTold)
{
    EngineRig rig;
    rig.probe->onRead = [&rig](int n) {
        if (n == 1)
            rig.probe->lost += 4; // before the recording: not its loss
        if (n == 2)
            rig.commands.record();
        if (n == 5)
            rig.probe->lost += 3;
        if (n == 8)
            rig.probe->lost += 2;
        if (n == 12)
            rig.commands.stop();
    };
    rig.start();
    ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle}));

    EXPECT_TRUE(rig.view.warned("Recording: 5 frames lost"));
    const std::vector<std::string> errors = rig.diag.errorLines();
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& line) {
                               return line.rfind("Recording: 5 frames lost", 0) == 0;
                           }),
              errors.end());
}

// The recording's rate is measured from frames: passes that waited in vain
// for a late frame do not count (they made the file play too fast).
TEST(Engine, TheRecordingRateCountsFramesNotPasses)
{
    EngineRig rig;
    rig.probe->onRead = [&rig](int n) {
        // About 0.2 s without a frame after each one: 4.3 frames a second,
        // but three passes for each frame.
        rig.probe->silentUntil = rig.clock.seconds() + 0.15;
        if (n == 40)
            rig.commands.record();
        if (n == 50)
            rig.commands.stop();
    };
    rig.start();
    ASSERT_TRUE(endSessionAfter(rig, {Recording, Finishing, Idle}));

    const std::vector<fs::path> files = recordingsIn(rig);
    ASSERT_EQ(files.size(), 1u);
    const std::map<std::string, std::string> stream = videoFields(files[0]);
    ASSERT_TRUE(stream.count("r_frame_rate"));
    const std::string rate = stream.at("r_frame_rate");
    const double fps =
        std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
    // Measured 4.29 frames a second, minus one.
    EXPECT_NEAR(fps, 3.29, 0.05) << rate;
}
