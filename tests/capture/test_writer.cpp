// The frame buffers with their token, and the recording writer run on a
// thread of the test's own, with the capture side played by the test.

#include <cerrno>
#include <fstream>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "capture/avi_writer.h"
#include "capture/engine_fakes.h"
#include "capture/recording_buffers.h"
#include "capture/recording_writer.h"
#include "capture/writer_rig.h"

using namespace enginetest;
using Generation = RecordingBuffers::Generation;
using PutResult = RecordingBuffers::PutResult;

namespace {

// Checks the double buffers on a single thread first, then the writer on a second thread through
// WriterRig. Frames carry a number in their image, so a test can tell from a buffer or a finished
// file which frames arrived and in what order. A generation from openToken ties puts, start, stop
// and close to one recording. A writer test sets up the rig, begins a recording, hands over the
// start with frame 1, and joins the thread before it looks at the files. The buffer cap has to be
// set before beginRecording, because the rig builds its buffers once, on first use, from the cap
// of that moment.
constexpr int kWidth = 1280;
constexpr int kHeight = 96;
// 1280 * 96 * 3 = 368,640 bytes, three bytes a pixel. The byte checks and the small caps below are
// multiples of this, so a change of frame size carries through to them. The leading 1LL makes the
// whole product 64-bit.
const long long kFrameBytes = 1LL * kWidth * kHeight * 3;

cv::Mat frame(uint32_t n)
{
    return numberedFrame(kWidth, kHeight, n);
}

// Reads the numbers back in queue order, so one comparison with range(first, last), both ends
// included, checks for loss, repeats and wrong order together.
std::vector<long long> sequenceOf(const std::deque<VideoFrame>& frames)
{
    std::vector<long long> numbers;
    for (const VideoFrame& each : frames) {
        const std::optional<uint32_t> n = readSequence(each.image);
        // An unreadable image becomes -1 instead of being skipped: the list keeps its length, and
        // the mismatch shows at the place of the bad frame.
        numbers.push_back(n ? static_cast<long long>(*n) : -1);
    }
    return numbers;
}

// Looks for the first "record end1" and checks the two lines straight after it. The ASSERTs return
// from this helper only; the calling test is marked as failed but runs on.
void expectEndLines(const std::vector<std::string>& lines)
{
    const auto end = std::find(lines.begin(), lines.end(), "record end1");
    ASSERT_NE(end, lines.end());
    // The distance counts the found line itself, so 3 means that two more follow and that end + 1
    // and end + 2 may be dereferenced.
    ASSERT_GE(lines.end() - end, 3);
    EXPECT_EQ(*(end + 1), "record end1 14:05:09");
    // regex_match has to cover the whole line: "12.5" passes, while "12" or "12.5 s" does not.
    EXPECT_TRUE(std::regex_match(*(end + 2), std::regex(R"(\d+\.\d+)"))) << *(end + 2);
}

} // namespace

// --- The buffers on their own.

TEST(RecordingBuffers, PutsGoToTheActiveBufferAndTheSwitchHandsThemOverInOrder)
{
    // A cap of 1 GiB holds 2912 of these frames, so it plays no part in the tests that use it.
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    EXPECT_EQ(buffers.activeBuffer(), 1);
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(buffers.put(g, frame(n)), PutResult::Buffered);
    EXPECT_EQ(buffers.size(1), 3u);
    EXPECT_EQ(buffers.size(2), 0u);
    // Asking for the buffer that is not active hands over nothing and leaves the frames where they
    // are; the next switch still finds all three.
    EXPECT_TRUE(buffers.switchFrom(g, 2).empty()) << "buffer 2 is not the active one";

    const std::deque<VideoFrame> first = buffers.switchFrom(g, 1);
    EXPECT_EQ(sequenceOf(first), range(1, 3));
    EXPECT_EQ(buffers.activeBuffer(), 2);
    ASSERT_EQ(buffers.put(g, frame(4)), PutResult::Buffered);
    EXPECT_EQ(buffers.size(1), 0u) << "a frame entered the buffer being written out";
    EXPECT_EQ(buffers.size(2), 1u);
    // Frames handed over go on counting until they are released: three taken plus one in buffer 2
    // make 4 * 368,640 = 1,474,560 bytes. Releasing the three leaves the 368,640 of frame 4.
    EXPECT_EQ(buffers.bufferedBytes(), 4 * kFrameBytes);
    for (const VideoFrame& each : first)
        buffers.release(each);
    EXPECT_EQ(buffers.bufferedBytes(), kFrameBytes);
}

TEST(RecordingBuffers, TheTokenTiesPutsAndTheStartToTheCurrentRecording)
{
    RecordingBuffers buffers(1LL << 30);
    // No token has been opened, so even a plausible generation number must be refused.
    EXPECT_EQ(buffers.put(1, frame(1)), PutResult::Refused) << "no recording yet";
    const Generation first = buffers.openToken();
    EXPECT_EQ(buffers.openGeneration(), first);
    ASSERT_EQ(buffers.put(first, frame(1)), PutResult::Buffered);
    ASSERT_EQ(buffers.put(first, frame(2)), PutResult::Buffered);

    // Closing hands back whatever is still buffered, so the last frames reach the writer together
    // with the end of the token.
    RecordingBuffers::Ending ending = buffers.closeToken(first);
    EXPECT_EQ(sequenceOf(ending.frames), range(1, 2));
    // 0 stands for "no recording open", so it can't serve as the generation of a real one.
    EXPECT_EQ(buffers.openGeneration(), 0u);
    EXPECT_EQ(buffers.put(first, frame(3)), PutResult::Refused) << "a put after the end";
    EXPECT_FALSE(buffers.describeStart(first, {})) << "a start after the end";
    EXPECT_TRUE(buffers.bothEmpty());

    const Generation second = buffers.openToken();
    EXPECT_NE(second, first);
    EXPECT_EQ(buffers.put(first, frame(4)), PutResult::Refused) << "a frame of the old recording";
    EXPECT_EQ(buffers.put(second, frame(5)), PutResult::Buffered);
    // A late close with the old generation must come back empty, although frame 5 is waiting under
    // the new one.
    EXPECT_TRUE(buffers.closeToken(first).frames.empty()) << "the old writer took the new frames";
}

TEST(RecordingBuffers, AStopRefusesFurtherFramesOnceAndKeepsTheBufferedOnes)
{
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    EXPECT_EQ(buffers.feedingGeneration(), g);
    ASSERT_EQ(buffers.put(g, frame(1)), PutResult::Buffered);
    EXPECT_TRUE(buffers.requestStop(g));
    EXPECT_FALSE(buffers.requestStop(g)) << "a recording stops once";
    EXPECT_TRUE(buffers.stopRequested(g));
    // Stopping and closing are two steps. After the stop no generation is being fed, yet the token
    // stays open, so the writer can still collect frame 1 through closeToken.
    EXPECT_EQ(buffers.feedingGeneration(), 0u);
    EXPECT_TRUE(buffers.isOpen(g)) << "its writer still drains it";
    EXPECT_EQ(buffers.put(g, frame(2)), PutResult::Refused);
    EXPECT_EQ(sequenceOf(buffers.closeToken(g).frames), range(1, 1));
    EXPECT_FALSE(buffers.requestStop(g)) << "a stop after the end";
}

TEST(RecordingBuffers, TheStartIsDescribedOnceAndTakenWithTheFirstFrame)
{
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    RecordingBuffers::Start start;
    start.referenceNumber = "RN";
    start.firstFrame = frame(1);
    ASSERT_TRUE(buffers.describeStart(g, start));
    EXPECT_FALSE(buffers.describeStart(g, start)) << "a second start of the same recording";
    // A start described without a frame is held back, not used up: the same call succeeds once
    // frame 1 has been put.
    EXPECT_FALSE(buffers.takeStart(g)) << "taken before its frame is there";
    ASSERT_EQ(buffers.put(g, frame(1)), PutResult::Buffered);
    const std::optional<RecordingBuffers::Start> taken = buffers.takeStart(g);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->referenceNumber, "RN");
    EXPECT_FALSE(buffers.takeStart(g)) << "taken twice";
}

TEST(RecordingBuffers, TheEndOfTheSessionClosesTheTokenButKeepsFramesForTheFinalDrain)
{
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    ASSERT_EQ(buffers.put(g, frame(1)), PutResult::Buffered);
    // Takes no generation: it closes whichever token is open. The frames stay behind, and
    // closeToken with the old generation still returns them although isOpen is already false.
    buffers.closeOpenToken();
    EXPECT_FALSE(buffers.isOpen(g));
    EXPECT_EQ(buffers.put(g, frame(2)), PutResult::Refused);
    EXPECT_EQ(sequenceOf(buffers.closeToken(g).frames), range(1, 1));
}

TEST(RecordingBuffers, FramesAFailedWriterNeverGaveBackDoNotCountAgainstTheNextRecording)
{
    // Room for exactly three frames, so any byte still counted from the first recording would make
    // the put of frame 4 a drop.
    RecordingBuffers buffers(3 * kFrameBytes);
    const Generation first = buffers.openToken();
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(buffers.put(first, frame(n)), PutResult::Buffered);
    // Taken over for writing, then lost with the writer's failure.
    EXPECT_EQ(buffers.switchFrom(first, 1).size(), 3u);
    buffers.closeToken(first);

    // The three frames were never released, yet the count must be 0 here. The check comes after
    // both closeToken and openToken, so it does not settle which of them clears it.
    const Generation second = buffers.openToken();
    EXPECT_EQ(buffers.bufferedBytes(), 0);
    EXPECT_EQ(buffers.put(second, frame(4)), PutResult::Buffered) << "the cap is still full";
}

TEST(RecordingBuffers, FinalDrainTakesBufferTwoThenBufferOne)
{
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    ASSERT_EQ(buffers.put(g, frame(1)), PutResult::Buffered);
    // The returned queue is a temporary and dies with this statement, so frame 1 is gone and
    // cannot turn up in the ending below.
    ASSERT_EQ(buffers.switchFrom(g, 1).size(), 1u); // now filling buffer 2
    ASSERT_EQ(buffers.put(g, frame(2)), PutResult::Buffered);
    // Closing from buffer 2 with buffer 1 empty returns only frame 2 and leaves the selector at 2.
    // The next recording then starts on buffer 2, which a writer test further down relies on.
    const RecordingBuffers::Ending ending = buffers.closeToken(g);
    EXPECT_EQ(sequenceOf(ending.frames), range(2, 2));
    EXPECT_EQ(buffers.activeBuffer(), 2) << "buffer 1 was empty: the selector stays";
}

TEST(RecordingBuffers, TheCapDropsAndCountsInsteadOfGrowing)
{
    // Ten frames are 3,686,400 bytes. Of the 25 puts, frames 1 to 10 fit and 11 to 25 are dropped,
    // which gives the 10 and 15 expected below.
    RecordingBuffers buffers(10 * kFrameBytes);
    const Generation g = buffers.openToken();
    int buffered = 0;
    int dropped = 0;
    for (uint32_t n = 1; n <= 25; ++n) {
        const PutResult result = buffers.put(g, frame(n));
        // A bool adds 0 or 1. A Refused result would add to neither counter, so the sums 10 and 15
        // also show that none occurred.
        buffered += result == PutResult::Buffered;
        dropped += result == PutResult::Dropped;
        EXPECT_LE(buffers.bufferedBytes(), 10 * kFrameBytes);
    }
    EXPECT_EQ(buffered, 10);
    EXPECT_EQ(dropped, 15);
    EXPECT_EQ(buffers.dropped(), 15);

    // Once the writer has written some out, frames are taken again.
    std::deque<VideoFrame> taken = buffers.switchFrom(g, 1);
    // Switching alone frees nothing under the cap; the release of the ten frames is what makes
    // room for frame 26.
    for (const VideoFrame& each : taken)
        buffers.release(each);
    EXPECT_EQ(buffers.put(g, frame(26)), PutResult::Buffered);
    // The ending carries the drop count of the recording. It is still 15 because frame 26 was
    // accepted.
    EXPECT_EQ(buffers.closeToken(g).dropped, 15);
}

TEST(RecordingBuffers, ThePauseEndsEarlyOnceTheWakeCountOfFramesWaits)
{
    FakeClock clock;
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    RecordingBuffers::Start start;
    start.wakeFrames = 5;
    ASSERT_TRUE(buffers.describeStart(g, start));
    for (uint32_t n = 1; n <= 4; ++n)
        ASSERT_EQ(buffers.put(g, frame(n)), PutResult::Buffered);
    // An untaken start with its frame there counts as work and would end the pause at once. It has
    // to be taken first, so that only the number of frames decides.
    ASSERT_TRUE(buffers.takeStart(g)); // the writer has its file

    double before = clock.seconds();
    // Four frames are one short of the wake count of 5, so the pause runs its full 2 s of virtual
    // time and returns false.
    EXPECT_FALSE(buffers.pause(g, clock, 2.0));
    EXPECT_NEAR(clock.seconds() - before, 2.0, 1e-9);

    ASSERT_EQ(buffers.put(g, frame(5)), PutResult::Buffered);
    before = clock.seconds();
    EXPECT_TRUE(buffers.pause(g, clock, 2.0));
    // Exact equality is right here: a pause that finds work must not touch the clock at all.
    EXPECT_EQ(clock.seconds(), before);
}

TEST(RecordingBuffers, EveryWaitOfTheWriterEndsEarlyWhenWorkArrives)
{
    struct Case {
        const char* name;
        long long capFrames;
        int wakeFrames;
        // Runs on the test's own thread between two pauses, so the second pause finds the work
        // already there and must return before it waits.
        std::function<void(RecordingBuffers&, Generation)> arrive;
    };
    const Case cases[] = {
        {"the recording's start is described while the writer waits for frames", 100, 30,
         [](RecordingBuffers& buffers, Generation g) { buffers.describeStart(g, {}); }},
        {"Stop is asked", 100, 30,
         [](RecordingBuffers& buffers, Generation g) { buffers.requestStop(g); }},
        {"the session ends", 100, 30,
         [](RecordingBuffers& buffers, Generation) { buffers.closeOpenToken(); }},
        {"half the memory cap fills before the wake count of frames (4K)", 8, 30,
         [](RecordingBuffers& buffers, Generation g) {
             // Half of the 8-frame cap is 4 frames. With frame 0 from the loop below there are 5
             // waiting, past the half but under the cap, so none is dropped.
             for (uint32_t n = 1; n <= 4; ++n)
                 buffers.put(g, frame(n));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        RecordingBuffers buffers(c.capFrames * kFrameBytes);
        const Generation g = buffers.openToken();
        ASSERT_TRUE(buffers.put(g, frame(0)) == PutResult::Buffered);
        double before = clock.seconds();
        // The control for each case: with only frame 0 waiting and no start described, the pause
        // must last its full second. Without this, a pause that returned true every time would
        // pass.
        EXPECT_FALSE(buffers.pause(g, clock, 1.0)) << "woken with nothing to do";
        EXPECT_NEAR(clock.seconds() - before, 1.0, 1e-9);

        c.arrive(buffers, g);
        before = clock.seconds();
        EXPECT_TRUE(buffers.pause(g, clock, 1.0));
        EXPECT_EQ(clock.seconds(), before);
    }
}

// --- The writer.

TEST(RecordingWriter, EndsWithoutAFileWhenNoFrameCame)
{
    struct Case {
        const char* name;
        std::function<void(WriterRig&)> end;
        // Finishing comes only from a stop request. When the session ends, the token is closed
        // behind the recorder's back, so the button goes from Recording straight to Idle and no
        // "stopTaken" is counted.
        RecordStates states;
        int stops;
    };
    const Case cases[] = {
        {"stopped before the first frame",
         [](WriterRig& rig) { rig.commands.stop(); },
         {Recording, Finishing, Idle},
         1},
        {"session ended before the first frame",
         [](WriterRig& rig) { rig.buffers().closeOpenToken(); },
         {Recording, Idle},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriterRig rig;
        const Generation g = rig.beginRecording();
        rig.startWriter(g);
        // Waiting for a second "3" shows that the writer is running and went on after the first,
        // which gives the check that it has not ended its meaning.
        ASSERT_TRUE(waitUntil([&] { return rig.diag.count("3") >= 2; }));
        EXPECT_FALSE(rig.done()) << "ended before anything asked it to";
        c.end(rig);
        ASSERT_TRUE(rig.join());

        const std::vector<std::string> lines = rig.lines();
        ASSERT_FALSE(lines.empty());
        // The first line is the buffer the writer starts on: "1" in a new rig, "2" in the test of
        // the carried-over selector.
        EXPECT_EQ(lines[0], "1");
        expectEndLines(lines);
        EXPECT_EQ(rig.diag.count("None"), 0) << "the writer waits for no other thread's file";
        EXPECT_EQ(rig.view.states(), c.states);
        EXPECT_EQ(rig.commands.count("stopTaken"), c.stops);
        EXPECT_TRUE(rig.recordings().empty());
        EXPECT_TRUE(rig.view.thumbnails().empty());
        EXPECT_EQ(rig.buffers().put(g, frame(1)), PutResult::Refused);
    }
}

TEST(RecordingWriter, OpensTheFileAtTheFirstFrameAndListsItWithTheSessionsNumber)
{
    WriterRig rig;
    const Generation g = rig.beginRecording();
    rig.startWriter(g);
    // The writer is already waiting when the start and the first frame arrive, the reverse of the
    // tests that fill the buffers before startWriter.
    ASSERT_TRUE(waitUntil([&] { return rig.diag.count("3") >= 1; }));
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    for (uint32_t n = 2; n <= 3; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    // Empty buffers mean that the frames were taken over, not yet that they are in the file; the
    // join below covers the writing.
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty(); }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    // The stamp is made from the wall time read after the writer has ended, so the match needs
    // that time to give the same text as when the file was named.
    const fs::path path =
        rig.folder / ("RN01" + localTimeText(rig.clock.wallTime(), kNameStampFormat) + ".avi");
    EXPECT_EQ(rig.recording(), path);
    EXPECT_EQ(decodedSequence(path), range(1, 3));
    const std::vector<Thumbnail> thumbnails = rig.view.thumbnails();
    ASSERT_EQ(thumbnails.size(), 1u);
    EXPECT_EQ(thumbnails[0].path, path.string());
    EXPECT_EQ(thumbnails[0].kind, CaptureKind::Recording);
    // The 7 is the session that startWith puts into the start.
    EXPECT_EQ(thumbnails[0].session, 7);
    EXPECT_TRUE(thumbnails[0].fileExisted);
    // The frame size, once the file is open.
    const std::vector<std::string> lines = rig.lines();
    const auto width = std::find(lines.begin(), lines.end(), std::to_string(kWidth));
    ASSERT_NE(width, lines.end());
    ASSERT_NE(width + 1, lines.end());
    EXPECT_EQ(*(width + 1), std::to_string(kHeight));
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
}

TEST(RecordingWriter, AFileThatCannotBeOpenedStopsTheRecordingWithItsReason)
{
    struct Case {
        const char* name;
        // Runs before beginRecording, since startWith copies the folder into the start and the
        // writer works with the limits as they are set here.
        std::function<void(WriterRig&)> arrange;
        const char* warning;
    };
    const Case cases[] = {
        {"the session folder is not there",
         [](WriterRig& rig) { rig.folder = rig.folder / "gone"; },
         "Recording not saved: the video file could not be opened"},
        {"the disk is full",
         [](WriterRig& rig) {
             // About 2.3e18 bytes, more than a disk has free. A quarter of the maximum still
             // leaves room to add to it without signed overflow.
             rig.limits.recordingReserveBytes = std::numeric_limits<long long>::max() / 4;
         },
         "Recording not saved: disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriterRig rig;
        c.arrange(rig);
        const Generation g = rig.beginRecording();
        ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
        ASSERT_EQ(rig.buffers().put(g, frame(2)), PutResult::Buffered);
        rig.startWriter(g);
        ASSERT_TRUE(rig.join());

        EXPECT_EQ(rig.view.warning(), c.warning);
        // The test never calls stop here: the writer itself has to bring the recording to its end,
        // and the other side must hear of it once.
        EXPECT_EQ(rig.commands.count("stopTaken"), 1) << "\"recordno\" once";
        EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
        EXPECT_TRUE(rig.view.thumbnails().empty());
        // In the first case the folder does not exist; recordings() passes an error code to the
        // directory iterator, so that gives an empty list and no exception.
        EXPECT_TRUE(rig.recordings().empty());
        EXPECT_EQ(rig.buffers().bufferedBytes(), 0);
        EXPECT_EQ(rig.diag.count("Recording frames not written: 2"), 0)
            << "the reason is told once";
    }
}

TEST(RecordingWriter, EndsWithBothBuffersEmpty)
{
    WriterRig rig;
    const Generation g = rig.beginRecording();
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    rig.startWriter(g);
    // The writer has gone on past its first "3" with nothing but frame 1 to write, so the Stop
    // reaches it while it waits for more.
    ASSERT_TRUE(waitUntil([&] { return rig.diag.count("3") >= 2; }));
    EXPECT_FALSE(rig.done());
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    expectEndLines(rig.lines());
    EXPECT_EQ(decodedSequence(rig.recording()), range(1, 1));
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
}

TEST(RecordingWriter, AutoStopIsRequestedOnceAfterTheLimit)
{
    WriterRig rig;
    // Replaces the rig's 1e12 s, which is there because idle passes move the virtual clock
    // quickly. It has to be set before the writer starts.
    rig.limits.recordingLimitSeconds = 1800.0;
    const Generation g = rig.beginRecording();
    rig.startWriter(g);
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    for (uint32_t n = 2; n <= 3; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty() && rig.diag.count("3") >= 2; }));
    EXPECT_EQ(rig.commands.count("stop"), 0) << "stopped before the limit";

    // 1800.5 s on top of whatever the idle passes have added is past the limit in any case.
    rig.clock.advance(1800.5);
    ASSERT_TRUE(rig.join());
    // One request, one "stopTaken": the writer must not ask again on later passes while it is
    // finishing.
    EXPECT_EQ(rig.commands.count("stop"), 1);
    EXPECT_EQ(rig.commands.count("stopTaken"), 1);
    EXPECT_EQ(rig.view.warning(), kTimeLimitText);
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
    EXPECT_EQ(decodedSequence(rig.recording()), range(1, 3));
}

TEST(RecordingWriter, TheSelectorCarriesOverSoTheNextRecordingStartsOnBufferTwo)
{
    WriterRig rig;
    const Generation first = rig.beginRecording();
    ASSERT_EQ(rig.startWith(first, frame(1)), PutResult::Buffered);
    for (uint32_t n = 2; n <= 3; ++n)
        ASSERT_EQ(rig.buffers().put(first, frame(n)), PutResult::Buffered);
    rig.startWriter(first);
    // Once the writer has taken buffer 1, the selector is at 2. Stopping with both buffers empty
    // then leaves it there.
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty() && rig.diag.count("3") >= 1; }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());
    EXPECT_EQ(rig.buffers().activeBuffer(), 2);

    // The diagnostics run on across recordings, so this count is the index of the second
    // recording's first line.
    const std::size_t firstLines = rig.lines().size();
    const Generation second = rig.beginRecording();
    ASSERT_EQ(rig.startWith(second, frame(10)), PutResult::Buffered);
    for (uint32_t n = 11; n <= 14; ++n)
        ASSERT_EQ(rig.buffers().put(second, frame(n)), PutResult::Buffered);
    EXPECT_EQ(rig.buffers().size(2), 5u);
    EXPECT_EQ(rig.buffers().size(1), 0u);
    // A second start in the same rig is allowed only after join(): assigning to a std::thread that
    // is still joinable ends the program.
    rig.startWriter(second);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty(); }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    const std::vector<std::string> lines = rig.lines();
    ASSERT_GT(lines.size(), firstLines);
    EXPECT_EQ(lines[firstLines], "2");
    const std::vector<fs::path> files = rig.recordings();
    // recordings() sorts shorter names first and equal lengths by text, and the earlier recording
    // is expected at index 0.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(decodedSequence(files[0]), range(1, 3));
    EXPECT_EQ(decodedSequence(files[1]), range(10, 14));
}

TEST(RecordingWriter, FramesPastTheCapAreDroppedCountedAndReported)
{
    WriterRig rig;
    // Must come before beginRecording, whose first call of buffers() fixes the cap for the life of
    // the rig.
    rig.limits.bufferCapBytes = 10 * kFrameBytes;
    const Generation g = rig.beginRecording();
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    for (uint32_t n = 2; n <= 25; ++n)
        rig.buffers().put(g, frame(n));
    EXPECT_LE(rig.buffers().bufferedBytes(), 10 * kFrameBytes);
    // Stop comes before the writer starts, so no frame is released while the puts run and the
    // count is exact: 1 to 10 kept, 11 to 25 dropped. The ten are still written, because a stop
    // leaves the token open.
    rig.commands.stop();
    rig.startWriter(g);
    ASSERT_TRUE(rig.join());

    const std::vector<std::string> lines = rig.lines();
    expectEndLines(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dropped frames: 15"), lines.end());
    EXPECT_TRUE(
        rig.view.warned("Recording incomplete: 15 frames dropped (the encoder fell behind)"));
    EXPECT_EQ(decodedSequence(rig.recording()), range(1, 10));
    EXPECT_EQ(rig.buffers().bufferedBytes(), 0);
}

TEST(RecordingWriter, StopsCleanlyWhenTheDiskFillsUp)
{
    WriterRig rig;
    // Room for the file to open, none for 30 s more of its growth.
    rig.limits.recordingReserveBytes = 0;
    // This is a time, so the space asked for grows with the file's rate: at only one byte a second
    // it is already 1e15 bytes.
    rig.limits.recordingReserveSeconds = 1e15;
    const Generation g = rig.beginRecording();
    rig.startWriter(g);
    ASSERT_TRUE(waitUntil([&] { return rig.diag.count("3") >= 1; }));
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    // The result is not checked, because the writer is running and may already have ended the
    // recording, in which case a put is refused.
    for (uint32_t n = 2; n <= 3; ++n)
        rig.buffers().put(g, frame(n));
    // Nobody calls stop, so the join succeeds only if the writer ends by itself.
    ASSERT_TRUE(rig.join());

    EXPECT_TRUE(rig.view.warned("Recording stopped: disk full"));
    EXPECT_EQ(rig.commands.count("stopTaken"), 1);
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
    EXPECT_EQ(rig.buffers().put(g, frame(4)), PutResult::Refused) << "buffering went on";
    EXPECT_EQ(rig.buffers().bufferedBytes(), 0);
}

// Whatever throws on the writer's thread ends the recording as Stop does:
// the peer hears "recordno" once, the button returns to Idle (so Record
// works again), the warning line says why, and the frames already written
// stay a whole file.
TEST(RecordingWriter, AnExceptionOnTheWritersThreadEndsTheRecordingAsStopDoes)
{
    WriterRig rig;
    // Set before the thread starts, so the writer's first thumbnail already throws.
    rig.view.failThumbnails = true; // thrown while the first file is listed
    const Generation g = rig.beginRecording();
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    for (uint32_t n = 2; n <= 5; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    rig.startWriter(g);
    ASSERT_TRUE(rig.join());

    EXPECT_EQ(rig.view.warning(),
              "Recording stopped: internal error (the thumbnail cannot be handed over)");
    EXPECT_EQ(rig.commands.count("stopTaken"), 1);
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
    // Frames that were taken over or still waiting when the exception came must not stay on the
    // count.
    EXPECT_EQ(rig.buffers().bufferedBytes(), 0);
    expectEndLines(rig.lines());
    // The file opened before the failure is closed and indexed.
    const fs::path file = rig.recording();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(videoFields(file)["codec_tag_string"], "DIVX");
}

// A journal that cannot be written leaves the recording without its crash
// protection: the operator is told when the recording starts, and the
// recording goes on to a whole file.
TEST(RecordingWriter, AJournalThatCannotBeWrittenIsToldAndTheRecordingGoesOn)
{
    // Declared before the rig, so it is destroyed after it: the rig's destructor still removes the
    // journal file under this folder.
    TempFolder where;
    // A regular file stands where the journal's folder should be, so no path below it can be
    // created, whatever rights the test runs with.
    const fs::path blocker = where.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    WriterRig rig({}, blocker / "recordings.journal");
    const Generation g = rig.beginRecording();
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    rig.startWriter(g);
    ASSERT_TRUE(waitUntil([&] { return !rig.view.warning().empty(); }));
    // rfind with position 0 looks only at the start of the text, which makes this a prefix test;
    // the reason that follows may vary.
    EXPECT_EQ(rig.view.warning().rfind("Recording without crash protection: ", 0), 0u)
        << rig.view.warning();
    for (uint32_t n = 2; n <= 4; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty(); }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    EXPECT_EQ(decodedSequence(rig.recording()), range(1, 4));
    EXPECT_EQ(rig.commands.count("stopTaken"), 1) << "only the operator's Stop";
}

// The encoders' flush at the file's end fails: the frames of the last
// key-frame groups are not in the file. The recording is not called whole:
// the warning line says so, and the journal keeps the file for the repair
// at the next start.
TEST(RecordingWriter, AFileWhoseEndFailedIsToldAsNotCompletedAndStaysInTheJournal)
{
    TempFolder where;
    WriterRig rig({}, where.path() / "recordings.journal");
    // Frames come with numbers from 0 up and pass; a negative number marks the flush and gets
    // -EIO. So the five frames are accepted and only the end of the file fails.
    rig.fileTuning.beforeEncode = [](int, long long frame) { return frame < 0 ? -EIO : 0; };
    const Generation g = rig.beginRecording();
    ASSERT_EQ(rig.startWith(g, frame(1)), PutResult::Buffered);
    for (uint32_t n = 2; n <= 5; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    rig.startWriter(g);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty(); }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    EXPECT_EQ(rig.view.warning().rfind("Recording not completed: ", 0), 0u) << rig.view.warning();
    const fs::path file = rig.recording();
    ASSERT_FALSE(file.empty());
    // A recording that ended well would leave no entry; this one must still be listed, and as the
    // only one.
    EXPECT_EQ(rig.journal.entries(), std::vector<fs::path>{file});
    EXPECT_EQ(rig.commands.count("stopTaken"), 1) << "only the operator's Stop";
    expectEndLines(rig.lines());
}
