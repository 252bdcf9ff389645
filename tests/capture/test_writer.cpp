// The frame buffers with their token, and the recording writer runRecordingWriter run
// on a thread of the test's own, with the capture side played by the test.

#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "capture/avi_writer.h"
#include "capture/engine_fakes.h"
#include "capture/recording_buffers.h"
#include "capture/recording_writer.h"

using namespace enginetest;
using Generation = RecordingBuffers::Generation;
using PutResult = RecordingBuffers::PutResult;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 96;
const long long kFrameBytes = 1LL * kWidth * kHeight * 3;

cv::Mat frame(uint32_t n)
{
    return numberedFrame(kWidth, kHeight, n);
}

std::vector<long long> sequenceOf(const std::deque<VideoFrame>& frames)
{
    std::vector<long long> numbers;
    for (const VideoFrame& each : frames) {
        const std::optional<uint32_t> n = readSequence(each.image);
        numbers.push_back(n ? static_cast<long long>(*n) : -1);
    }
    return numbers;
}

class WriterRig {
  public:
    WriterRig() : commands(flags, view), warning(view)
    {
        // Idle passes add virtual time fast; only the auto-stop test wants the limit.
        limits.recordingLimitSeconds = 1e12;
    }
    ~WriterRig()
    {
        if (m_thread.joinable()) {
            flags.record.reset();
            if (m_buffers)
                m_buffers->closeOpenToken();
            m_thread.join();
        }
    }

    RecordingBuffers& buffers()
    {
        if (!m_buffers)
            m_buffers = std::make_unique<RecordingBuffers>(limits.bufferCapBytes);
        return *m_buffers;
    }

    // Record, as the controller does it: the button to Recording, a new token.
    Generation beginRecording()
    {
        view.setRecordButton(Recording);
        return buffers().openToken();
    }

    // The capture side's recording start: a real video writer in the slot.
    fs::path openVideo(Generation generation, const std::string& name, int wakeFrames = 30)
    {
        const fs::path path = folder.path() / name;
        auto writer = std::make_shared<AviWriter>();
        EXPECT_TRUE(writer->open(path, 30.0, cv::Size(kWidth, kHeight))) << writer->lastError();
        EXPECT_TRUE(buffers().fillSlot(generation, {writer, path}, wakeFrames));
        return path;
    }

    void startWriter(Generation generation)
    {
        m_done = false;
        m_thread = std::thread([this, generation] {
            const WriterContext context{buffers(), warning,          flags, commands, view,
                                        clock,     diag.diagnostics, limits};
            runRecordingWriter(context, generation);
            m_done = true;
        });
    }

    bool done() const { return m_done; }
    bool join()
    {
        const bool ended = waitUntil([this] { return done(); });
        if (ended)
            m_thread.join();
        return ended;
    }

    // The lines of the writer from `first` on.
    std::vector<std::string> lines() const { return diag.lines(); }

    TempFolder folder;
    FakeClock clock;
    CapturedDiagnostics diag;
    ControlFlags flags;
    FakeSessionView view;
    FakeCommands commands;
    WarningLine warning;
    CaptureLimits limits;

  private:
    std::unique_ptr<RecordingBuffers> m_buffers;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
};

void expectEndLines(const std::vector<std::string>& lines)
{
    const auto end = std::find(lines.begin(), lines.end(), "record end1");
    ASSERT_NE(end, lines.end());
    ASSERT_GE(lines.end() - end, 3);
    EXPECT_EQ(*(end + 1), "record end1 14:05:09");
    EXPECT_TRUE(std::regex_match(*(end + 2), std::regex(R"(\d+\.\d+)"))) << *(end + 2);
}

} // namespace

// --- The buffers on their own.

TEST(RecordingBuffers, PutsGoToTheActiveBufferAndTheSwitchHandsThemOverInOrder)
{
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    EXPECT_EQ(buffers.activeBuffer(), 1);
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(buffers.put(g, frame(n)), PutResult::Buffered);
    EXPECT_EQ(buffers.size(1), 3u);
    EXPECT_EQ(buffers.size(2), 0u);
    EXPECT_TRUE(buffers.switchFrom(g, 2).empty()) << "buffer 2 is not the active one";

    const std::deque<VideoFrame> first = buffers.switchFrom(g, 1);
    EXPECT_EQ(sequenceOf(first), range(1, 3));
    EXPECT_EQ(buffers.activeBuffer(), 2);
    ASSERT_EQ(buffers.put(g, frame(4)), PutResult::Buffered);
    EXPECT_EQ(buffers.size(1), 0u) << "a frame entered the buffer being written out";
    EXPECT_EQ(buffers.size(2), 1u);
    EXPECT_EQ(buffers.bufferedBytes(), 4 * kFrameBytes);
    for (const VideoFrame& each : first)
        buffers.release(each);
    EXPECT_EQ(buffers.bufferedBytes(), kFrameBytes);
}

TEST(RecordingBuffers, TheTokenTiesPutsAndTheSlotToTheCurrentRecording)
{
    RecordingBuffers buffers(1LL << 30);
    EXPECT_EQ(buffers.put(1, frame(1)), PutResult::Refused) << "no recording yet";
    const Generation first = buffers.openToken();
    EXPECT_EQ(buffers.openGeneration(), first);
    ASSERT_EQ(buffers.put(first, frame(1)), PutResult::Buffered);
    ASSERT_EQ(buffers.put(first, frame(2)), PutResult::Buffered);

    RecordingBuffers::Ending ending = buffers.closeToken(first);
    EXPECT_EQ(sequenceOf(ending.frames), range(1, 2));
    EXPECT_EQ(buffers.openGeneration(), 0u);
    EXPECT_EQ(buffers.put(first, frame(3)), PutResult::Refused) << "a put after the end";
    EXPECT_FALSE(buffers.fillSlot(first, {std::make_shared<AviWriter>(), "x.avi"}, 30));
    EXPECT_TRUE(buffers.bothEmpty());

    const Generation second = buffers.openToken();
    EXPECT_NE(second, first);
    EXPECT_EQ(buffers.put(first, frame(4)), PutResult::Refused) << "a frame of the old recording";
    EXPECT_EQ(buffers.put(second, frame(5)), PutResult::Buffered);
    EXPECT_TRUE(buffers.closeToken(first).frames.empty()) << "the old writer took the new frames";
}

TEST(RecordingBuffers, TheEndOfTheSessionClosesTheTokenButKeepsFramesForTheFinalDrain)
{
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    ASSERT_EQ(buffers.put(g, frame(1)), PutResult::Buffered);
    buffers.closeOpenToken();
    EXPECT_FALSE(buffers.isOpen(g));
    EXPECT_EQ(buffers.put(g, frame(2)), PutResult::Refused);
    EXPECT_EQ(sequenceOf(buffers.closeToken(g).frames), range(1, 1));
}

TEST(RecordingBuffers, FinalDrainTakesBufferTwoThenBufferOne)
{
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    ASSERT_EQ(buffers.put(g, frame(1)), PutResult::Buffered);
    ASSERT_EQ(buffers.switchFrom(g, 1).size(), 1u); // now filling buffer 2
    ASSERT_EQ(buffers.put(g, frame(2)), PutResult::Buffered);
    const RecordingBuffers::Ending ending = buffers.closeToken(g);
    EXPECT_EQ(sequenceOf(ending.frames), range(2, 2));
    EXPECT_EQ(buffers.activeBuffer(), 2) << "buffer 1 was empty: the selector stays";
}

TEST(RecordingBuffers, TheCapDropsAndCountsInsteadOfGrowing)
{
    RecordingBuffers buffers(10 * kFrameBytes);
    const Generation g = buffers.openToken();
    int buffered = 0;
    int dropped = 0;
    for (uint32_t n = 1; n <= 25; ++n) {
        const PutResult result = buffers.put(g, frame(n));
        buffered += result == PutResult::Buffered;
        dropped += result == PutResult::Dropped;
        EXPECT_LE(buffers.bufferedBytes(), 10 * kFrameBytes);
    }
    EXPECT_EQ(buffered, 10);
    EXPECT_EQ(dropped, 15);
    EXPECT_EQ(buffers.dropped(), 15);

    // Once the writer has written some out, frames are taken again.
    std::deque<VideoFrame> taken = buffers.switchFrom(g, 1);
    for (const VideoFrame& each : taken)
        buffers.release(each);
    EXPECT_EQ(buffers.put(g, frame(26)), PutResult::Buffered);
    EXPECT_EQ(buffers.closeToken(g).dropped, 15);
}

TEST(RecordingBuffers, ThePauseEndsEarlyOnceTheWakeCountOfFramesWaits)
{
    FakeClock clock;
    RecordingBuffers buffers(1LL << 30);
    const Generation g = buffers.openToken();
    ASSERT_TRUE(buffers.fillSlot(g, {std::make_shared<AviWriter>(), "x.avi"}, 5));
    ASSERT_TRUE(buffers.takeSlot(g).writer);
    for (uint32_t n = 1; n <= 4; ++n)
        ASSERT_EQ(buffers.put(g, frame(n)), PutResult::Buffered);

    double before = clock.seconds();
    EXPECT_FALSE(buffers.pause(g, clock, 2.0));
    EXPECT_NEAR(clock.seconds() - before, 2.0, 1e-9);

    ASSERT_EQ(buffers.put(g, frame(5)), PutResult::Buffered);
    before = clock.seconds();
    EXPECT_TRUE(buffers.pause(g, clock, 2.0));
    EXPECT_EQ(clock.seconds(), before);
}

TEST(RecordingBuffers, EveryWaitOfTheWriterEndsEarlyWhenWorkArrives)
{
    struct Case {
        const char* name;
        long long capFrames;
        int wakeFrames;
        std::function<void(RecordingBuffers&, Generation)> arrive;
    };
    const Case cases[] = {
        {"the video writer arrives in the slot while the writer waits for it", 100, 30,
         [](RecordingBuffers& buffers, Generation g) {
             buffers.fillSlot(g, {std::make_shared<AviWriter>(), "x.avi"}, 30);
         }},
        {"half the memory cap fills before the wake count of frames (4K)", 8, 30,
         [](RecordingBuffers& buffers, Generation g) {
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
        EXPECT_FALSE(buffers.pause(g, clock, 1.0)) << "woken with nothing to do";
        EXPECT_NEAR(clock.seconds() - before, 1.0, 1e-9);

        c.arrive(buffers, g);
        before = clock.seconds();
        EXPECT_TRUE(buffers.pause(g, clock, 1.0));
        EXPECT_EQ(clock.seconds(), before);
    }
}

// --- The writer.

TEST(RecordingWriter, EndsWithoutEverGettingAVideoWriter)
{
    struct Case {
        const char* name;
        std::function<void(WriterRig&)> end;
        RecordStates states;
    };
    const Case cases[] = {
        {"stopped before the first recording pass",
         [](WriterRig& rig) { rig.commands.stop(); },
         {Recording, Finishing, Idle}},
        {"session ended before the first recording pass",
         [](WriterRig& rig) {
             rig.flags.record.reset();
             rig.buffers().closeOpenToken();
         },
         {Recording, Idle}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriterRig rig;
        const Generation g = rig.beginRecording();
        rig.flags.record.set("recordyes");
        rig.startWriter(g);
        ASSERT_TRUE(waitUntil([&] { return rig.diag.count("None") >= 2; }));
        c.end(rig);
        ASSERT_TRUE(rig.join());

        const std::vector<std::string> lines = rig.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "1");
        expectEndLines(lines);
        EXPECT_EQ(rig.view.states(), c.states);
        EXPECT_EQ(rig.commands.calls().back(), "recordingFinished");
        EXPECT_EQ(rig.buffers().put(g, frame(1)), PutResult::Refused);
    }
}

TEST(RecordingWriter, WaitsWhileTheRecordMessageIsStillOnItsWay)
{
    WriterRig rig;
    const Generation g = rig.beginRecording(); // button 1, flags.record not yet on
    rig.startWriter(g);
    ASSERT_TRUE(waitUntil([&] { return rig.diag.count("None") >= 3; }));
    EXPECT_FALSE(rig.done()) << "ended before the record flag arrived";

    rig.flags.record.set("recordyes");
    const fs::path path = rig.openVideo(g, "late.avi");
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty(); }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    EXPECT_EQ(decodedSequence(path), range(1, 3));
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
}

TEST(RecordingWriter, EndsWithBothBuffersEmpty)
{
    WriterRig rig;
    const Generation g = rig.beginRecording();
    rig.flags.record.set("recordyes");
    rig.openVideo(g, "empty.avi");
    rig.startWriter(g);
    ASSERT_TRUE(waitUntil([&] { return rig.diag.count("3") >= 2; }));
    EXPECT_FALSE(rig.done());
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    expectEndLines(rig.lines());
    EXPECT_EQ(rig.diag.count("None"), 0);
    EXPECT_FALSE(rig.buffers().slotFilled());
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
}

TEST(RecordingWriter, AutoStopIsRequestedOnceAfterTheLimit)
{
    WriterRig rig;
    // "recordno" stays on its way, so the writer keeps making passes after
    // its request and could request again.
    rig.commands.stopTurnsRecordOff = false;
    rig.limits.recordingLimitSeconds = 1800.0;
    const Generation g = rig.beginRecording();
    rig.flags.record.set("recordyes");
    const fs::path path = rig.openVideo(g, "long.avi");
    rig.startWriter(g);
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty() && rig.diag.count("3") >= 2; }));
    EXPECT_EQ(rig.commands.count("stop"), 0) << "stopped before the limit";

    rig.clock.advance(1800.5);
    ASSERT_TRUE(waitUntil([&] { return rig.commands.count("stop") == 1; }));
    const int idleLines = rig.diag.count("3");
    ASSERT_TRUE(waitUntil([&] { return rig.diag.count("3") >= idleLines + 5; }));
    EXPECT_EQ(rig.commands.count("stop"), 1);
    EXPECT_EQ(rig.view.recordButtonState(), Finishing);

    rig.flags.record.reset();
    ASSERT_TRUE(rig.join());
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
    EXPECT_EQ(decodedSequence(path), range(1, 3));
}

TEST(RecordingWriter, TheSelectorCarriesOverSoTheNextRecordingStartsOnBufferTwo)
{
    WriterRig rig;
    const Generation first = rig.beginRecording();
    rig.flags.record.set("recordyes");
    const fs::path one = rig.openVideo(first, "one.avi");
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(rig.buffers().put(first, frame(n)), PutResult::Buffered);
    rig.startWriter(first);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty() && rig.diag.count("3") >= 1; }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());
    EXPECT_EQ(rig.buffers().activeBuffer(), 2);

    const std::size_t firstLines = rig.lines().size();
    const Generation second = rig.beginRecording();
    rig.flags.record.set("recordyes");
    const fs::path two = rig.openVideo(second, "two.avi");
    for (uint32_t n = 10; n <= 14; ++n)
        ASSERT_EQ(rig.buffers().put(second, frame(n)), PutResult::Buffered);
    EXPECT_EQ(rig.buffers().size(2), 5u);
    EXPECT_EQ(rig.buffers().size(1), 0u);
    rig.startWriter(second);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty(); }));
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    const std::vector<std::string> lines = rig.lines();
    ASSERT_GT(lines.size(), firstLines);
    EXPECT_EQ(lines[firstLines], "2");
    EXPECT_EQ(decodedSequence(one), range(1, 3));
    EXPECT_EQ(decodedSequence(two), range(10, 14));
}

TEST(RecordingWriter, FramesPastTheCapAreDroppedCountedAndReported)
{
    WriterRig rig;
    rig.limits.bufferCapBytes = 10 * kFrameBytes;
    const Generation g = rig.beginRecording();
    rig.flags.record.set("recordyes");
    const fs::path path = rig.openVideo(g, "capped.avi");
    for (uint32_t n = 1; n <= 25; ++n)
        rig.buffers().put(g, frame(n));
    EXPECT_LE(rig.buffers().bufferedBytes(), 10 * kFrameBytes);
    rig.commands.stop();
    rig.startWriter(g);
    ASSERT_TRUE(rig.join());

    const std::vector<std::string> lines = rig.lines();
    expectEndLines(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dropped frames: 15"), lines.end());
    EXPECT_TRUE(
        rig.view.warned("Recording incomplete: 15 frames dropped (the encoder fell behind)"));
    EXPECT_EQ(decodedSequence(path), range(1, 10));
    EXPECT_EQ(rig.buffers().bufferedBytes(), 0);
}

TEST(RecordingWriter, StopsCleanlyWhenTheDiskIsFull)
{
    WriterRig rig;
    rig.limits.recordingReserveBytes = std::numeric_limits<long long>::max() / 4;
    const Generation g = rig.beginRecording();
    rig.flags.record.set("recordyes");
    const fs::path path = rig.openVideo(g, "full.avi");
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(rig.buffers().put(g, frame(n)), PutResult::Buffered);
    rig.startWriter(g);
    ASSERT_TRUE(rig.join());

    EXPECT_TRUE(rig.view.warned("Recording stopped: disk full"));
    EXPECT_EQ(rig.commands.count("stop"), 1);
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
    EXPECT_EQ(rig.buffers().put(g, frame(4)), PutResult::Refused) << "buffering went on";
    EXPECT_EQ(rig.buffers().bufferedBytes(), 0);
    EXPECT_TRUE(decodedSequence(path).empty());
}
