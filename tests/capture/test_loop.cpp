// The capture loop: its pure pieces (key table, live image, full-screen
// overlay) and the order of its steps, driven by a lockstep source.

#include <algorithm>
#include <fstream>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "capture/capture_loop.h"
#include "capture/engine_fakes.h"
#include "capture/frame_drawing.h"

using namespace enginetest;

namespace {

bool isWhite(const cv::Vec3b& pixel)
{
    return pixel == cv::Vec3b(255, 255, 255);
}

// `rfind` with position 0 can match only at the start of a line, so this counts lines that begin
// with `prefix` whatever text follows it.
int countStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0;
    }));
}

} // namespace

// --- Pure pieces.

TEST(KeyTable, MapsEachKeySetsCodesAndNothingElse)
{
    struct Case {
        const char* name;
        int keySet;
        int code;
        PedalCommand expected;
    };
    // The function-key codes here carry their value above the low 16 bits, which are zero. F12 is
    // 0x7B0000, so a table that looked only at the low byte would see 0, and the bare 0x7B must
    // match nothing. Each key set also has to ignore the codes of the other.
    const Case cases[] = {
        {"type 0: a takes a picture", 0, 97, PedalCommand::TakePicture},
        {"type 0: b records", 0, 98, PedalCommand::Record},
        {"type 0: c stops", 0, 99, PedalCommand::Stop},
        {"type 0: capital A does nothing", 0, 65, PedalCommand::None},
        {"type 0: F12 does nothing", 0, 0x7B0000, PedalCommand::None},
        {"type 1: F12 takes a picture", 1, 0x7B0000, PedalCommand::TakePicture},
        {"type 1: F9 records", 1, 0x780000, PedalCommand::Record},
        {"type 1: F10 stops", 1, 0x790000, PedalCommand::Stop},
        {"type 1: a does nothing", 1, 97, PedalCommand::None},
        {"type 1: F11 does nothing", 1, 0x7A0000, PedalCommand::None},
        {"type 1: F12's low byte alone does nothing", 1, 0x7B, PedalCommand::None},
        {"another stored type matches no key", -1, 97, PedalCommand::None},
        {"another stored type matches no function key", -1, 0x7B0000, PedalCommand::None},
        {"no key", 0, -1, PedalCommand::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyCommand(c.code, c.keySet), c.expected);
    }
}

TEST(KeyTable, EscapeIsTheLowByte27WhateverElse)
{
    struct Case {
        int code;
        bool escape;
    };
    // Only the low byte decides. 27 + 256 is 0x11B, whose low byte is 0x1B, so it counts as Esc;
    // 0x1B0000 has the same digits higher up but a low byte of 0, so it does not. The low byte of
    // -1 is 0xFF, which keeps "no key" from closing the view.
    const Case cases[] = {{27, true},  {0x1B | 0x10000, true}, {27 + 256, true},  {-1, false},
                          {97, false}, {0x7B0000, false},      {0x1B0000, false}, {28, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(isEscapeKey(c.code), c.escape);
    }
}

TEST(LiveView, StretchesToTheFixedSizeInRgbOrder)
{
    // A frame of one colour stays that colour however it is scaled, so the pixel can be compared
    // exactly. BGR (255, 0, 0) must come out as RGB (0, 0, 255); without the swap the blue would
    // show as red.
    const cv::Mat blue(1080, 1920, CV_8UC3, cv::Scalar(255, 0, 0)); // BGR blue
    const cv::Mat image = liveViewImage(blue);
    EXPECT_EQ(image.cols, 1067);
    EXPECT_EQ(image.rows, 600);
    EXPECT_EQ(image.at<cv::Vec3b>(300, 500), cv::Vec3b(0, 0, 255));

    // A square source gets the same 1067x600 as a 16:9 one: the picture is stretched, and its
    // proportions do not change the size of the view.
    const cv::Mat square(480, 480, CV_8UC3, cv::Scalar(0, 0, 255));
    EXPECT_EQ(liveViewImage(square).size(), cv::Size(1067, 600));
}

TEST(FullScreenOverlay, DrawsOnACopyOnly)
{
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(64, 64, 64));
    // Copying a `cv::Mat` shares its pixels, so `before` has to be a clone. With a plain copy the
    // comparison would find no difference even if the overlay had been drawn on the frame.
    const cv::Mat before = frame.clone();

    const cv::Mat plain = composeFullScreen(frame, "14:05:09  Recording...", "");
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0) << "the frame itself was drawn on";
    // `at` takes the row first, so (20, 25) is y 20, x 25. Together the four points put the box's
    // lower edge between y 69 and 72 and its right edge between x 549 and 552.
    EXPECT_TRUE(isWhite(plain.at<cv::Vec3b>(20, 25)));   // inside the box
    EXPECT_TRUE(isWhite(plain.at<cv::Vec3b>(69, 549)));  // its far corner
    EXPECT_FALSE(isWhite(plain.at<cv::Vec3b>(72, 25)));  // below it
    EXPECT_FALSE(isWhite(plain.at<cv::Vec3b>(20, 552))); // right of it

    // The two texts are dark ink inside the box: the help line above y 35,
    // the status line above y 65.
    auto inkIn = [](const cv::Mat& image, int top, int bottom) {
        // Columns 30 to 539 stay inside the white box. The frame around it is grey 64, which is
        // under the ink limit of 100, so a wider cut would count background as text.
        cv::Mat grey;
        cv::cvtColor(image.rowRange(top, bottom).colRange(30, 540), grey, cv::COLOR_BGR2GRAY);
        return cv::countNonZero(grey < 100);
    };
    EXPECT_GT(inkIn(plain, 18, 36), 100);
    EXPECT_GT(inkIn(plain, 48, 66), 50);
    // A blank status leaves the lower rows without ink, which proves that the ink counted there
    // before came from the status text and not from the help line above it.
    const cv::Mat blankStatus = composeFullScreen(frame, " ", "");
    EXPECT_EQ(inkIn(blankStatus, 48, 66), 0);

    // A warning gets its own white box below the status line.
    EXPECT_FALSE(isWhite(plain.at<cv::Vec3b>(80, 25)));
    // The same pixel at y 80, x 25 was not white without a warning, so the box must come from the
    // warning text alone.
    const cv::Mat warned = composeFullScreen(frame, " ", "Picture not saved: disk full");
    EXPECT_TRUE(isWhite(warned.at<cv::Vec3b>(80, 25)));
    EXPECT_GT(inkIn(warned, 80, 101), 50);
}

TEST(NoSignal, IsADarkLiveSizedFrameWithText)
{
    const cv::Mat frame = noSignalFrame();
    EXPECT_EQ(frame.size(), cv::Size(1067, 600));
    EXPECT_EQ(frame.type(), CV_8UC3);
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    // The two limits belong together: a mean under 80 keeps the background dark, while more than
    // 500 pixels above 180 show that something bright was drawn on it.
    EXPECT_LT(cv::mean(grey)[0], 80.0);
    EXPECT_GT(cv::countNonZero(grey > 180), 500) << "no bright text";
}

TEST(ReadTimeout, ThreeFrameTimesAtLeast100ms)
{
    // Three frame times are 3000 / fps: 300 ms at 10 fps and 120 ms at 25. At 60 fps that would be
    // 50 ms, so the floor of 100 applies. A rate of 0 must not be divided by; it gives the same
    // 120 ms as 25 fps.
    EXPECT_EQ(readTimeoutMs(10.0), 300);
    EXPECT_EQ(readTimeoutMs(25.0), 120);
    EXPECT_EQ(readTimeoutMs(0.0), 120);
    EXPECT_EQ(readTimeoutMs(30.0), 100);
    EXPECT_EQ(readTimeoutMs(60.0), 100);
}

TEST(ReportedSize, PrintedAsARealNumber)
{
    // Whole numbers keep their ".0", unlike the size printed when a recording starts, which has no
    // decimals.
    EXPECT_EQ(reportedSizeText(1920.0), "1920.0");
    EXPECT_EQ(reportedSizeText(1279.5), "1279.5");
    EXPECT_EQ(reportedSizeText(0.0), "0.0");
}

// --- The loop, on the whole engine with fakes.

TEST(CaptureLoop, SetUpPrintsAndMakesTheSessionFolderAndTheEndResetsEverything)
{
    EngineRig rig;
    rig.probe->width = 320;
    rig.probe->height = 240;
    rig.requests.fullScreen.set();
    // The handler is set before `start()` because the loop runs on its own thread. The request
    // made during read 3 is taken up in that same pass, so exactly three reads are expected below.
    rig.probe->onRead = [&](int n) {
        if (n == 3)
            rig.requests.endSession.set();
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());

    const std::vector<std::string> lines = rig.diag.lines();
    // This guards the fixed indexes that follow: four set-up lines in a set order, then at least
    // the end line.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], rig.folder.path().string());
    EXPECT_EQ(lines[1], "RN01");
    EXPECT_EQ(lines[2], "320.0");
    EXPECT_EQ(lines[3], "240.0");
    EXPECT_EQ(lines.back(), "vidoe break2");

    // RN01 at 14:05:09 on 2 March 2021.
    EXPECT_EQ(rig.sessionFolder().filename().string(), "RN0120210302140509");
    EXPECT_TRUE(fs::is_directory(rig.sessionFolder()));
    EXPECT_TRUE(rig.requests.allOff());
    EXPECT_EQ(rig.probe->reads, 3);
    EXPECT_TRUE(rig.probe->stopped) << "the device is released at the end of the session";
    const std::vector<std::string> events = rig.log.events();
    ASSERT_FALSE(events.empty());
    // Full screen was requested before the start, so opening the window is the first event and
    // closing it the last: ending the session has to close a window that is still open.
    EXPECT_EQ(events.front(), "open");
    EXPECT_EQ(events.back(), "close");
}

TEST(CaptureLoop, AnExistingSessionFolderIsUsedUnchanged)
{
    EngineRig rig;
    // The rig's wall time is fixed, so the session folder's name is known before the loop runs and
    // the folder can be made in advance. The loop must accept it and leave its contents alone.
    fs::create_directories(rig.sessionFolder());
    std::ofstream(rig.sessionFolder() / "keep.txt") << "kept";
    rig.requests.takePicture.set();
    rig.requests.endSession.set();
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());
    EXPECT_TRUE(fs::exists(rig.sessionFolder() / "keep.txt"));
    EXPECT_TRUE(fs::exists(rig.sessionFolder() / "20210302140509.jpg"));
}

TEST(CaptureLoop, PictureAndEndSessionInOnePassWriteThePictureFirst)
{
    EngineRig rig;
    // Both requests are on before the loop starts, so its first pass sees them together. One read
    // and one saved picture show that the picture step comes before the end-session check; in the
    // other order the picture would be lost.
    rig.requests.takePicture.set();
    rig.requests.endSession.set();
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());

    EXPECT_EQ(rig.probe->reads, 1);
    const fs::path picture = rig.sessionFolder() / "20210302140509.jpg";
    EXPECT_TRUE(fs::exists(picture));
    const std::vector<Thumbnail> thumbnails = rig.view.thumbnails();
    ASSERT_EQ(thumbnails.size(), 1u);
    EXPECT_EQ(thumbnails[0].path, picture.string());
    EXPECT_EQ(thumbnails[0].kind, CaptureKind::Picture);
    EXPECT_EQ(thumbnails[0].session, 7);
    EXPECT_TRUE(thumbnails[0].fileExisted) << "listed before the file was complete";
    EXPECT_EQ(thumbnails[0].image.size(), cv::Size(189, 193));
    EXPECT_TRUE(rig.requests.allOff());

    // The picture is the frame of that pass, whole.
    const cv::Mat saved = cv::imread(picture.string());
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.size(), cv::Size(1280, 96));
    EXPECT_EQ(readSequence(saved), 1u);
}

TEST(CaptureLoop, QuitCheckReadsNoFrameSavesNothingAndClosesTheChannel)
{
    EngineRig rig;
    rig.useBoundChannel();
    // The channel must be open at this point, or finding it closed at the end would prove nothing
    // about the loop.
    ASSERT_FALSE(rig.channel().isClosed());
    rig.requests.quit.set();
    // The other two requests are on so that a quit check placed after either step would show up,
    // as a saved picture or as a window event.
    rig.requests.takePicture.set();
    rig.requests.fullScreen.set();
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());

    EXPECT_EQ(rig.probe->reads, 0);
    EXPECT_TRUE(rig.view.thumbnails().empty());
    EXPECT_TRUE(rig.filesIn(rig.sessionFolder()).empty());
    EXPECT_TRUE(rig.channel().isClosed());
    // Nothing else: no window closed, no flag reset, no end line.
    EXPECT_TRUE(rig.log.events().empty());
    // Quitting differs from ending a session, which turns the requests off: here they stay as they
    // were.
    EXPECT_TRUE(rig.requests.quit.isOn());
    EXPECT_TRUE(rig.requests.takePicture.isOn());
    EXPECT_EQ(rig.diag.count("vidoe break2"), 0);
}

TEST(CaptureLoop, InfoLinesOnlyOnceFiftyPassesAreCounted)
{
    struct Case {
        int endAtRead; // the pass that ends the session is not counted
        bool info;
    };
    // Ending at read 50 leaves 49 counted passes, one too few for the lines; ending at read 51
    // leaves 50, the smallest count that prints them.
    for (const Case c : {Case{50, false}, Case{51, true}}) {
        SCOPED_TRACE(c.endAtRead);
        EngineRig rig;
        rig.probe->width = 320;
        rig.probe->height = 240;
        rig.probe->onRead = [&rig, end = c.endAtRead](int n) {
            if (n == end)
                rig.requests.endSession.set();
        };
        rig.start();
        ASSERT_TRUE(rig.waitCaptureEnd());
        const std::vector<std::string> lines = rig.diag.lines();
        if (!c.info) {
            EXPECT_EQ(countStartingWith(lines, "[INFO]"), 0);
            continue;
        }
        // The source paces the clock at 30 frames per second, so 50 passes
        // took 50/30 s.
        const auto at = std::find(lines.begin(), lines.end(), "[INFO] elasped time: 1.67");
        ASSERT_NE(at, lines.end());
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), "[INFO] approx. FPS: 30.00");
        EXPECT_EQ(countStartingWith(lines, "[INFO]"), 2);
    }
}

TEST(CaptureLoop, KeysOfTheFullScreenViewRunTheirCommandsAndEscClosesIt)
{
    struct Case {
        const char* footpad;
        std::vector<int> keys;
        std::vector<std::string> calls;
    };
    // The key codes come one set against the other: "0" must ignore F12 and capital A, "1" must
    // ignore the letter a. Type "2" has no command keys at all, yet Esc still has to close its
    // view.
    const Case cases[] = {
        {"0", {97, 65, 0x7B0000, 99, 27}, {"takePicture", "stop"}},
        {"1", {0x7B0000, 97, 0x780000, 0x790000, 27}, {"takePicture", "record", "stop"}},
        {"2", {97, 0x7B0000, 27}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("foot pedal type ") + c.footpad);
        EngineRig rig;
        rig.probe->width = 320;
        rig.probe->height = 240;
        rig.commands.setFootPedalType(c.footpad);
        // record() here reaches no recorder: only the call itself is looked at.
        rig.requests.fullScreen.set();
        rig.fullScreen.typeKeys(c.keys);
        // The session runs four passes longer than there are keys, for example to read 9 for five
        // keys. That leaves passes after Esc in which the live view can return, and at least three
        // such updates are required below.
        const int endAt = static_cast<int>(c.keys.size()) + 4;
        rig.probe->onRead = [&rig, endAt](int n) {
            if (n == endAt)
                rig.requests.endSession.set();
        };
        rig.engine();
        rig.commands.setRecorder(nullptr);
        rig.start();
        ASSERT_TRUE(rig.waitCaptureEnd());

        EXPECT_EQ(rig.commands.calls(), c.calls);
        // Every key code printed in decimal, in order.
        const std::vector<std::string> lines = rig.diag.lines();
        // Each search starts at the previous match, which is what checks the order. It does not
        // step past that match, so two equal keys in a row would be satisfied by one printed line;
        // the keys within each case are all different.
        auto from = lines.begin();
        for (int key : c.keys) {
            from = std::find(from, lines.end(), std::to_string(key));
            EXPECT_NE(from, lines.end()) << key;
        }
        // Full screen until Esc (the last key), then the live view again.
        const std::vector<std::string> events = rig.log.events();
        // The first "close" splits the events. Before it the window was opened once and no live
        // image was sent; after it live images come and nothing more is shown full screen.
        const auto esc = std::find(events.begin(), events.end(), "close");
        ASSERT_NE(esc, events.end());
        EXPECT_EQ(std::count(events.begin(), esc, "live"), 0);
        EXPECT_EQ(std::count(events.begin(), esc, "open"), 1);
        EXPECT_GE(std::count(esc, events.end(), "live"), 3);
        EXPECT_EQ(std::count(esc, events.end(), "show"), 0);
    }
}

TEST(CaptureLoop, FullScreenShowsTheOverlayAndTheWarningButNeverTouchesTheFrame)
{
    EngineRig rig;
    // The handed-out frames are kept so that their pixels can be compared after the run with the
    // images shown.
    rig.probe->keepFrames = true;
    rig.requests.fullScreen.set();
    rig.probe->onRead = [&](int n) {
        if (n == 3) {
            // A picture that cannot be written puts a warning on the line.
            fs::remove_all(rig.sessionFolder());
            rig.requests.takePicture.set();
        }
        if (n == 8)
            rig.requests.endSession.set();
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());

    const std::vector<cv::Mat> shown = rig.fullScreen.shown();
    // Eight reads must give eight full-screen images, so image i belongs to pass i + 1, and the
    // pass that ends the session still shows its frame.
    ASSERT_EQ(shown.size(), 8u);
    for (const cv::Mat& image : shown)
        EXPECT_TRUE(isWhite(image.at<cv::Vec3b>(42, 300)));
    // The picture fails in pass 3. Image 1 is from pass 2, before the failure, and image 3 from
    // pass 4, after it. Image 2 is from the failing pass itself and is left unchecked.
    EXPECT_FALSE(isWhite(shown[1].at<cv::Vec3b>(80, 25))) << "a warning before there was one";
    EXPECT_TRUE(isWhite(shown[3].at<cv::Vec3b>(80, 25))) << "the warning line is missing";
    for (const cv::Mat& frame : rig.probe->handedOut())
        EXPECT_EQ(frame.at<cv::Vec3b>(42, 300), cv::Vec3b(64, 64, 64));
}

TEST(CaptureLoop, PictureThatCannotBeWrittenWarnsAndListsNothing)
{
    EngineRig rig;
    rig.probe->onRead = [&](int n) {
        if (n == 3) {
            // The folder goes in the same read that asks for the picture. The session has
            // therefore started normally, and the write is what meets the missing folder.
            fs::remove_all(rig.sessionFolder());
            rig.requests.takePicture.set();
        }
        if (n == 6)
            rig.requests.endSession.set();
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());

    EXPECT_TRUE(rig.view.thumbnails().empty());
    EXPECT_TRUE(rig.view.warned("Picture not saved: folder missing"));
    const std::vector<std::string> errors = rig.diag.errorLines();
    EXPECT_EQ(countStartingWith(errors, "Picture not saved: folder missing"), 1);
    // The failed write must not bring the folder back either.
    EXPECT_FALSE(fs::exists(rig.sessionFolder())) << "nothing half-written was left behind";
    EXPECT_TRUE(rig.requests.allOff());
}

// A failure after the file is written (here: handing over the thumbnail)
// still ends the command: one picture, not one per pass.
TEST(CaptureLoop, PictureStepThatThrowsAfterWritingTakesOnePictureOnly)
{
    EngineRig rig;
    rig.view.failThumbnails = true;
    rig.probe->onRead = [&](int n) {
        // The request is made once, and six more passes follow before the end. If the failure left
        // it on, those passes would write further files and report further errors, so one file and
        // one error line show that it was cleared.
        if (n == 2)
            rig.requests.takePicture.set();
        if (n == 8)
            rig.requests.endSession.set();
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());

    EXPECT_EQ(rig.filesIn(rig.sessionFolder()).size(), 1u);
    EXPECT_EQ(countStartingWith(rig.diag.errorLines(), "Capture pass failed"), 1);
    EXPECT_TRUE(rig.requests.allOff());
}

TEST(CaptureLoop, PictureRefusedBelowTheFreeSpaceReserve)
{
    EngineRig rig;
    // No disk can have this much free space, so the refusal can be tested without filling one.
    rig.limits.pictureReserveBytes = std::numeric_limits<long long>::max();
    rig.requests.takePicture.set();
    rig.probe->onRead = [&](int n) {
        if (n == 3)
            rig.requests.endSession.set();
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());
    EXPECT_TRUE(rig.view.thumbnails().empty());
    EXPECT_TRUE(rig.view.warned("Picture not saved: disk full"));
    EXPECT_TRUE(rig.filesIn(rig.sessionFolder()).empty());
}

TEST(CaptureLoop, PicturesInOneSecondGetSuffixesInsteadOfOverwriting)
{
    EngineRig rig;
    rig.probe->onRead = [&](int n) {
        // The wall time does not move between the three pictures, so they all want the same name.
        // Requests are a read apart because a request is a flag: setting it again before it was
        // served would give one picture instead of two. The first file keeps the plain name and
        // suffixes start at _2.
        if (n == 2 || n == 4 || n == 6)
            rig.requests.takePicture.set();
        if (n == 8)
            rig.requests.endSession.set();
    };
    rig.start();
    ASSERT_TRUE(rig.waitCaptureEnd());

    const fs::path folder = rig.sessionFolder();
    const std::vector<Thumbnail> thumbnails = rig.view.thumbnails();
    ASSERT_EQ(thumbnails.size(), 3u);
    EXPECT_EQ(thumbnails[0].path, (folder / "20210302140509.jpg").string());
    EXPECT_EQ(thumbnails[1].path, (folder / "20210302140509_2.jpg").string());
    EXPECT_EQ(thumbnails[2].path, (folder / "20210302140509_3.jpg").string());
    // Each file holds its own frame.
    EXPECT_EQ(readSequence(cv::imread(thumbnails[0].path)), 2u);
    EXPECT_EQ(readSequence(cv::imread(thumbnails[1].path)), 4u);
    EXPECT_EQ(readSequence(cv::imread(thumbnails[2].path)), 6u);
}

TEST(CaptureLoop, WithoutASourceTheSessionStillRunsAndEnds)
{
    struct Case {
        const char* name;
        int sourceIndex;
        bool startSucceeds;
    };
    // The two cases reach the same state by different ways: no source is chosen at all, or source
    // 0 is chosen and fails to start. Neither may read a frame or stop the session from running.
    for (const Case c : {Case{"index -1", -1, true}, Case{"start fails", 0, false}}) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        rig.probe->startSucceeds = c.startSucceeds;
        rig.requests.takePicture.set();
        rig.start(c.sourceIndex);
        // Without reads `onRead` cannot end the session, so the test thread does it. Waiting for
        // two live-view updates first shows that the loop keeps passing with no source.
        ASSERT_TRUE(waitUntil([&] { return rig.view.updates() >= 2; }));
        rig.requests.endSession.set();
        ASSERT_TRUE(rig.waitCaptureEnd());

        EXPECT_EQ(rig.probe->reads, 0);
        EXPECT_TRUE(rig.view.warned("Picture not saved: no video signal"));
        EXPECT_TRUE(rig.view.thumbnails().empty());
        EXPECT_TRUE(rig.requests.allOff());
        EXPECT_EQ(rig.diag.count("vidoe break2"), 1);
        const cv::Mat shown = rig.view.lastUpdate();
        // With no frame ever read, the last live image has to be the dark no-signal picture at the
        // view's fixed size.
        EXPECT_EQ(shown.size(), cv::Size(1067, 600));
        EXPECT_LT(cv::mean(shown)[0], 80.0);
    }
}
