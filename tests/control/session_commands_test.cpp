// The session controller's thread-safe commands: the record button state
// machine, the status line, the messages each command publishes and the
// diagnostic lines it writes.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "control/control_flags.h"
#include "control/control_test_support.h"
#include "control/session_commands.h"
#include "ports/capture_states.h"
#include "support/fake_session_view.h"

using namespace controltest;
using testsupport::FakeSessionView;

namespace {

constexpr RecordState Idle = RecordState::Idle;
constexpr RecordState Recording = RecordState::Recording;
constexpr RecordState Finishing = RecordState::Finishing;

class FakeLauncher final : public RecordingLauncher {
  public:
    void startWriter() override { ++started; }
    std::atomic<int> started{0};
};

// Everything one scenario needs, built fresh for each row of a table.
struct Rig {
    Rig()
        : channel(testsupport::openBoundChannel()), outside(channel->endpoint()),
          controller(*channel, flags, view, launcher, footPedal, clock, out.diagnostics)
    {
        view.yieldOnState = true; // widens the race windows of the state machine
        primed = outside.prime(*channel);
        controller.openSession(); // the commands act inside a session
    }

    // What the commands run since the last call have published.
    std::vector<std::string> published()
    {
        channel->send("sentinel");
        return outside.receiveUntil("sentinel");
    }

    std::unique_ptr<ControlChannel> channel;
    OutsideSubscriber outside;
    ControlFlags flags;
    FakeSessionView view;
    FakeLauncher launcher;
    FootPedalSetting footPedal;
    FakeClock clock;
    CapturedDiagnostics out;
    SessionCommands controller;
    bool primed = false;
};

class SessionCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fresh()); }

    bool fresh()
    {
        rig = std::make_unique<Rig>();
        return rig->primed;
    }

    std::unique_ptr<Rig> rig;
};

using Strings = std::vector<std::string>;

struct RecordButtonCase {
    const char* name;
    RecordState state;
    std::string recordFlag;
    std::function<void(SessionCommands&)> event;
    RecordState stateAfter;
    int writersStarted;
    Strings messages;
    Strings lines;
    std::string statusLine;
};

TEST_F(SessionCommandsTest, RecordButtonStateMachine)
{
    const auto record = [](SessionCommands& c) { c.record(); };
    const auto stop = [](SessionCommands& c) { c.stop(); };
    const auto button = [](SessionCommands& c) { c.toggleRecording(); };
    const auto finished = [](SessionCommands& c) { c.recordingFinished(); };
    const auto recordFromKey = [](SessionCommands& c) { c.recordFromKey(); };
    const auto stopFromKey = [](SessionCommands& c) { c.stopFromKey(); };

    const RecordButtonCase cases[] = {
        {"idle, record",
         Idle,
         "recordno",
         record,
         Recording,
         1,
         {"recordyes"},
         {"video_support.record"},
         "10:11:12  Recording..."},
        {"idle, record key",
         Idle,
         "recordno",
         recordFromKey,
         Recording,
         1,
         {"recordyes"},
         {"video_support.record"},
         "10:11:12  Recording..."},
        {"idle, record button",
         Idle,
         "recordno",
         button,
         Recording,
         1,
         {"recordyes"},
         {"video_support.record"},
         "10:11:12  Recording..."},
        {"idle, record while RECORD says yes",
         Idle,
         "recordyes",
         record,
         Idle,
         0,
         {},
         {},
         "10:11:12  Recording..."},
        {"idle, stop", Idle, "recordno", stop, Idle, 0, {}, {}, " "},
        {"recording, stop",
         Recording,
         "recordyes",
         stop,
         Finishing,
         0,
         {"recordno"},
         {"video_support.stop 10:11:12"},
         "10:11:12  Recording Stopped."},
        {"recording, stop key",
         Recording,
         "recordyes",
         stopFromKey,
         Finishing,
         0,
         {"recordno"},
         {"video_support.stop 10:11:12"},
         "10:11:12  Recording Stopped."},
        {"recording, record button",
         Recording,
         "recordyes",
         button,
         Finishing,
         0,
         {"recordno"},
         {"video_support.stop 10:11:12"},
         "10:11:12  Recording Stopped."},
        {"recording, record", Recording, "recordyes", record, Recording, 0, {}, {}, " "},
        {"recording, writer finishes", Recording, "recordno", finished, Idle, 0, {}, {}, " "},
        {"stopping, record", Finishing, "recordno", record, Finishing, 0, {}, {}, " "},
        {"stopping, stop", Finishing, "recordno", stop, Finishing, 0, {}, {}, " "},
        {"stopping, record button", Finishing, "recordno", button, Finishing, 0, {}, {}, " "},
        {"stopping, writer finishes", Finishing, "recordno", finished, Idle, 0, {}, {}, " "},
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fresh());
        rig->view.setState(row.state);
        rig->flags.record.set(row.recordFlag);
        rig->clock.setWallTime(localTimeOfDay(10, 11, 12));
        const int flushesBefore = rig->out.flushes();

        row.event(rig->controller);

        EXPECT_EQ(rig->view.recordButtonState(), row.stateAfter);
        EXPECT_EQ(rig->launcher.started.load(), row.writersStarted);
        EXPECT_EQ(rig->published(), row.messages);
        EXPECT_EQ(rig->out.lines(), row.lines);
        EXPECT_EQ(rig->controller.statusLine(), row.statusLine);
        // A command that passes its test flushes once at its end.
        EXPECT_EQ(rig->out.flushes() - flushesBefore, row.lines.empty() ? 0 : 1);
        if (row.writersStarted) {
            EXPECT_EQ(rig->view.moves(), std::vector<double>{1.0});
        }
    }
}

TEST_F(SessionCommandsTest, RecordStartsTheWriterBeforePublishing)
{
    // The writer must exist before "recordyes" can reach the capture loop.
    struct OrderingLauncher final : RecordingLauncher {
        OutsideSubscriber* outside;
        std::optional<std::string> seenBeforeStart;
        void startWriter() override { seenBeforeStart = outside->receive(200); }
    } ordering;
    ordering.outside = &rig->outside;
    SessionCommands commands(*rig->channel, rig->flags, rig->view, ordering, rig->footPedal,
                             rig->clock, rig->out.diagnostics);
    commands.openSession();
    commands.record();
    EXPECT_EQ(ordering.seenBeforeStart, std::nullopt);
    EXPECT_EQ(rig->published(), Strings{"recordyes"});
}

TEST_F(SessionCommandsTest, RecordAndStopFromManyThreadsNeverBothPass)
{
    constexpr int kRounds = 100;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Four threads press Record at once while idle: one recording.
        rig->view.setState(Idle);
        rig->flags.record.set("recordno");
        const int startedBefore = rig->launcher.started.load();
        {
            std::barrier sync(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&] {
                    sync.arrive_and_wait();
                    rig->controller.record();
                });
            for (auto& thread : threads)
                thread.join();
        }
        EXPECT_EQ(rig->launcher.started.load() - startedBefore, 1);
        EXPECT_EQ(rig->view.recordButtonState(), Recording);

        // Four threads press Stop at once while recording: one stop.
        {
            std::barrier sync(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&] {
                    sync.arrive_and_wait();
                    rig->controller.stop();
                });
            for (auto& thread : threads)
                thread.join();
        }
        EXPECT_EQ(rig->view.recordButtonState(), Finishing);
        EXPECT_EQ(rig->published(), (Strings{"recordyes", "recordno"}));
        if (HasFailure())
            return;
    }
}

TEST_F(SessionCommandsTest, WriterFinishingDuringStopNeverSlipsBetweenItsSteps)
{
    // The writer's return to Idle races a Stop from the capture thread. Under the
    // shared lock the button sees either Finishing then Idle (stop first) or just Idle
    // (writer first, stop then does nothing) - never Idle then
    // Finishing.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        rig->view.clearCalls();
        rig->view.setState(Recording);
        std::barrier sync(2);
        std::thread writer([&] {
            sync.arrive_and_wait();
            rig->controller.recordingFinished();
        });
        std::thread capture([&] {
            sync.arrive_and_wait();
            rig->controller.stop();
        });
        writer.join();
        capture.join();
        const auto calls = rig->view.states();
        EXPECT_TRUE(calls == (std::vector<RecordState>{Finishing, Idle}) ||
                    calls == std::vector<RecordState>{Idle});
        EXPECT_EQ(rig->view.recordButtonState(), Idle);
        if (HasFailure())
            return;
    }
}

struct Step {
    int hour, minute, second;
    std::function<void(SessionCommands&)> action;
};

struct StatusCase {
    const char* name;
    std::vector<Step> steps;
    std::string statusLine;
};

TEST_F(SessionCommandsTest, StatusLine)
{
    const auto picture = [](SessionCommands& c) { c.takePicture(); };
    const auto pictureKey = [](SessionCommands& c) { c.takePictureFromKey(); };
    const auto record = [](SessionCommands& c) { c.record(); };
    const auto stop = [](SessionCommands& c) { c.stop(); };
    const auto endSession = [](SessionCommands& c) { c.resetStatus(); };
    const auto finished = [](SessionCommands& c) { c.recordingFinished(); };

    const StatusCase cases[] = {
        {"before any event", {}, " "},
        {"picture", {{9, 0, 1, picture}}, "09:00:01  Picture Taken."},
        {"picture from the window key leaves the line", {{9, 0, 1, pictureKey}}, " "},
        {"window key after a picture keeps its time",
         {{9, 0, 1, picture}, {9, 0, 5, pictureKey}},
         "09:00:01  Picture Taken."},
        {"recording", {{9, 0, 1, record}}, "09:00:01  Recording..."},
        {"picture during a recording keeps the start time",
         {{9, 0, 1, record}, {9, 0, 7, picture}},
         "09:00:01  Recording..."},
        {"stop", {{9, 0, 1, record}, {9, 1, 2, stop}}, "09:01:02  Recording Stopped."},
        {"stopped stays after the writer finishes",
         {{9, 0, 1, record}, {9, 1, 2, stop}, {9, 1, 4, finished}},
         "09:01:02  Recording Stopped."},
        {"picture after a stop",
         {{9, 0, 1, record}, {9, 1, 2, stop}, {9, 1, 4, finished}, {9, 2, 3, picture}},
         "09:02:03  Picture Taken."},
        {"stop in state 0 changes nothing",
         {{9, 0, 1, picture}, {9, 0, 9, stop}},
         "09:00:01  Picture Taken."},
        {"end session clears a picture", {{9, 0, 1, picture}, {9, 0, 2, endSession}}, " "},
        {"end session during a recording clears at once",
         {{9, 0, 1, record}, {9, 0, 2, endSession}},
         " "},
        {"picture after end session during a recording",
         {{9, 0, 1, record}, {9, 0, 2, endSession}, {9, 0, 3, picture}},
         "09:00:03  Picture Taken."},
        {"end session after a stop",
         {{9, 0, 1, record}, {9, 1, 2, stop}, {9, 1, 3, endSession}},
         " "},
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fresh());
        for (const auto& step : row.steps) {
            rig->clock.setWallTime(localTimeOfDay(step.hour, step.minute, step.second));
            step.action(rig->controller);
        }
        EXPECT_EQ(rig->controller.statusLine(), row.statusLine);
    }
}

TEST_F(SessionCommandsTest, PictureCommandsFullScreenAndTheirMessages)
{
    rig->controller.takePicture();
    EXPECT_EQ(rig->out.lines(), Strings{"video_support.takepicture"});
    EXPECT_EQ(rig->view.moves(), std::vector<double>{1.2});
    EXPECT_EQ(rig->out.flushes(), 1);

    rig->controller.takePictureFromKey();
    EXPECT_EQ(rig->out.lines(),
              (Strings{"video_support.takepicture", "video_support.takepicture"}));
    EXPECT_EQ(rig->view.moves(), std::vector<double>{1.2})
        << "the window key leaves the list's view";
    EXPECT_EQ(rig->out.flushes(), 2);

    rig->controller.fullScreen();
    EXPECT_EQ(rig->out.lines().back(), "video_support.fullscreen");
    EXPECT_EQ(rig->out.flushes(), 2) << "Full screen does not flush";

    EXPECT_EQ(rig->published(), (Strings{"takepicyes", "takepicyes", "fullscreenyes"}));
}

TEST_F(SessionCommandsTest, OutsideSubscriberReceivesEveryCommandMessage)
{
    rig->controller.fullScreen();
    rig->controller.takePicture();
    rig->controller.takePictureFromKey();
    rig->controller.toggleRecording(); // 0 -> 1
    rig->controller.toggleRecording(); // 1 -> 2
    rig->controller.toggleRecording(); // 2: nothing
    rig->controller.recordingFinished();
    EXPECT_EQ(rig->published(),
              (Strings{"fullscreenyes", "takepicyes", "takepicyes", "recordyes", "recordno"}));
}

// Between End Session's confirmation and the next start, the commands of
// the ended session do nothing: no message, no status, no button change.
// Stop is the exception (below).
TEST_F(SessionCommandsTest, ClosedSessionRefusesEveryCommand)
{
    struct Case {
        const char* name;
        RecordState state;
        std::function<void(SessionCommands&)> command;
    };
    const Case cases[] = {
        {"Full screen", Idle, [](SessionCommands& c) { c.fullScreen(); }},
        {"Take picture", Idle, [](SessionCommands& c) { c.takePicture(); }},
        {"the take-picture key", Idle, [](SessionCommands& c) { c.takePictureFromKey(); }},
        {"Record", Idle, [](SessionCommands& c) { c.toggleRecording(); }},
        {"the start-recording key", Idle, [](SessionCommands& c) { c.recordFromKey(); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fresh());
        rig->view.setState(row.state);
        rig->controller.closeSession();
        EXPECT_FALSE(rig->controller.sessionOpen());
        row.command(rig->controller);
        EXPECT_EQ(rig->published(), Strings{});
        EXPECT_EQ(rig->out.lines(), Strings{});
        EXPECT_EQ(rig->view.recordButtonState(), row.state);
        EXPECT_EQ(rig->launcher.started, 0);
        EXPECT_EQ(rig->controller.statusLine(), " ");

        // The next session's commands go through again.
        rig->controller.openSession();
        row.command(rig->controller);
        EXPECT_EQ(rig->published().size(), 1u);
    }
}

// Between sessions the writer of the last session's recording may still be
// writing it, the button Recording. Stop (the pedal's stop key, which works
// in every window, and the writer's own time limit) still ends it as before
// the session gate came: its line, "recordno", the button to Finishing. In
// any other state it does nothing, as inside a session.
TEST_F(SessionCommandsTest, StopActsBetweenSessionsWhileTheLastRecordingIsWritten)
{
    struct Case {
        const char* name;
        RecordState state;
        std::function<void(SessionCommands&)> command;
        Strings published;
        RecordState after;
    };
    const Case cases[] = {
        {"the stop key while the recording is written",
         Recording,
         [](SessionCommands& c) { c.stopFromKey(); },
         {"recordno"},
         Finishing},
        {"the writer's time limit while the recording is written",
         Recording,
         [](SessionCommands& c) { c.stop(); },
         {"recordno"},
         Finishing},
        {"the stop key while the file is being closed",
         Finishing,
         [](SessionCommands& c) { c.stopFromKey(); },
         {},
         Finishing},
        {"the stop key with no recording",
         Idle,
         [](SessionCommands& c) { c.stopFromKey(); },
         {},
         Idle},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fresh());
        rig->view.setState(row.state);
        rig->controller.closeSession();
        row.command(rig->controller);
        EXPECT_EQ(rig->published(), row.published);
        EXPECT_EQ(rig->view.recordButtonState(), row.after);
        const Strings lines = rig->out.lines();
        if (row.published.empty()) {
            EXPECT_EQ(lines, Strings{});
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("video_support.stop ", 0), 0u) << lines[0];
        }
        EXPECT_EQ(rig->launcher.started, 0);
        EXPECT_FALSE(rig->controller.sessionOpen()) << "Stop opened the gate";

        // The other commands stay gated all the same.
        rig->view.setState(Idle);
        rig->controller.record();
        rig->controller.takePicture();
        EXPECT_EQ(rig->published(), Strings{});
    }
}

// A command under way on another thread (a full-screen key) when End
// Session is confirmed either gets its message out before closeSession()
// returns, or sends nothing: never after the end-session message.
TEST_F(SessionCommandsTest, NoCommandFollowsTheEndSessionMessage)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(fresh());
        std::atomic<bool> go{false};
        std::thread keys([&] {
            while (!go) {
            }
            for (int i = 0; i < 50; ++i)
                rig->controller.takePicture();
        });
        go = true;
        std::this_thread::yield();
        rig->controller.closeSession();
        rig->channel->send("newexamyes");
        keys.join();
        const Strings messages = rig->published();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "newexamyes");
    }
}

TEST_F(SessionCommandsTest, FootPedalTypeIsSharedAcrossThreads)
{
    EXPECT_EQ(rig->controller.getFootPedalType().text, "0");
    rig->controller.setFootPedalType(FootPedalType{"1"});
    std::string seen;
    std::thread reader([&] { seen = rig->controller.getFootPedalType().text; });
    reader.join();
    EXPECT_EQ(seen, "1");
    rig->controller.setFootPedalType(FootPedalType{"01"});
    EXPECT_EQ(rig->controller.getFootPedalType().keySet(), -1);
}

} // namespace
