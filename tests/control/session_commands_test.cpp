// The session controller's thread-safe commands: the record button state
// machine, the status line, the messages each command publishes and the
// diagnostic lines it writes.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "control/control_test_support.h"
#include "control/session_commands.h"
#include "control/session_requests.h"
#include "ports/capture_states.h"
#include "support/fake_recorder.h"
#include "support/fake_session_view.h"

using namespace controltest;
using testsupport::FakeRecorder;
using testsupport::FakeSessionView;

namespace {

constexpr RecordState Idle = RecordState::Idle;
constexpr RecordState Recording = RecordState::Recording;
constexpr RecordState Finishing = RecordState::Finishing;

// Everything one scenario needs, built fresh for each row of a table.
struct Rig {
    Rig()
        : channel(testsupport::openBoundChannel()), outside(channel->endpoint()), recorder(&view),
          controller(*channel, requests, view, recorder, footPedal, clock, out.diagnostics)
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

    // Brings the recorder into `state` as the commands would have, then
    // forgets the counts and button calls that took.
    void putRecorderIn(RecordState state)
    {
        if (state != Idle)
            recorder.start();
        if (state == Finishing)
            recorder.requestStop();
        recorder.started = 0;
        recorder.stopsTaken = 0;
        view.clearCalls();
    }

    std::unique_ptr<ControlChannel> channel;
    OutsideSubscriber outside;
    SessionRequests requests;
    FakeSessionView view;
    FakeRecorder recorder;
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
using Command = std::function<void(SessionCommands&)>;

struct RecordButtonCase {
    const char* name;
    RecordState state;
    Command event;
    RecordState stateAfter;
    int recordingsStarted;
    int stopsTaken;
    Strings messages;
    Strings lines;
    std::string statusLine;
};

TEST_F(SessionCommandsTest, RecordButtonStateMachine)
{
    const Command record = [](SessionCommands& c) { c.record(); };
    const Command stop = [](SessionCommands& c) { c.stop(); };
    const Command button = [](SessionCommands& c) { c.toggleRecording(); };
    const Command recordFromKey = [](SessionCommands& c) { c.recordFromKey(); };
    const Command stopFromKey = [](SessionCommands& c) { c.stopFromKey(); };

    const RecordButtonCase cases[] = {
        {"idle, record",
         Idle,
         record,
         Recording,
         1,
         0,
         {"recordyes"},
         {"video_support.record"},
         "10:11:12  Recording..."},
        {"idle, record key",
         Idle,
         recordFromKey,
         Recording,
         1,
         0,
         {"recordyes"},
         {"video_support.record"},
         "10:11:12  Recording..."},
        {"idle, record button",
         Idle,
         button,
         Recording,
         1,
         0,
         {"recordyes"},
         {"video_support.record"},
         "10:11:12  Recording..."},
        {"idle, stop", Idle, stop, Idle, 0, 0, {}, {}, " "},
        {"recording, stop",
         Recording,
         stop,
         Finishing,
         0,
         1,
         {"recordno"},
         {"video_support.stop 10:11:12"},
         "10:11:12  Recording Stopped."},
        {"recording, stop key",
         Recording,
         stopFromKey,
         Finishing,
         0,
         1,
         {"recordno"},
         {"video_support.stop 10:11:12"},
         "10:11:12  Recording Stopped."},
        {"recording, record button",
         Recording,
         button,
         Finishing,
         0,
         1,
         {"recordno"},
         {"video_support.stop 10:11:12"},
         "10:11:12  Recording Stopped."},
        {"recording, record", Recording, record, Recording, 0, 0, {}, {}, " "},
        {"stopping, record", Finishing, record, Finishing, 0, 0, {}, {}, " "},
        {"stopping, stop", Finishing, stop, Finishing, 0, 0, {}, {}, " "},
        {"stopping, record button", Finishing, button, Finishing, 0, 0, {}, {}, " "},
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fresh());
        rig->putRecorderIn(row.state);
        rig->clock.setWallTime(localTimeOfDay(10, 11, 12));
        const int flushesBefore = rig->out.flushes();

        row.event(rig->controller);

        EXPECT_EQ(rig->recorder.state(), row.stateAfter);
        EXPECT_EQ(rig->view.recordButtonState(), row.stateAfter);
        EXPECT_EQ(rig->recorder.started.load(), row.recordingsStarted);
        EXPECT_EQ(rig->recorder.stopsTaken.load(), row.stopsTaken);
        EXPECT_EQ(rig->published(), row.messages);
        EXPECT_EQ(rig->out.lines(), row.lines);
        EXPECT_EQ(rig->controller.statusLine(), row.statusLine);
        // A command that passes its test flushes once at its end.
        EXPECT_EQ(rig->out.flushes() - flushesBefore, row.lines.empty() ? 0 : 1);
        EXPECT_EQ(rig->view.moves(),
                  row.recordingsStarted ? std::vector<double>{1.0} : std::vector<double>{});
        EXPECT_TRUE(rig->requests.allOff()) << "a recording is not a request";
    }
}

// The recording runs before "recordyes" goes out, so a peer that hears it
// can count on the program recording.
TEST_F(SessionCommandsTest, RecordStartsTheRecordingBeforePublishing)
{
    struct OrderingRecorder final : RecordingControl {
        OutsideSubscriber* outside = nullptr;
        std::optional<std::string> seenBeforeStart;
        RecordState current = Idle;
        RecordState state() const override { return current; }
        bool start() override
        {
            seenBeforeStart = outside->receive(200);
            current = Recording;
            return true;
        }
        bool requestStop() override { return false; }
    } ordering;
    ordering.outside = &rig->outside;
    SessionCommands commands(*rig->channel, rig->requests, rig->view, ordering, rig->footPedal,
                             rig->clock, rig->out.diagnostics);
    commands.openSession();
    commands.record();
    EXPECT_EQ(ordering.seenBeforeStart, std::nullopt);
    EXPECT_EQ(rig->published(), Strings{"recordyes"});
}

// A recorder that refuses the start (it could not begin one) gets no
// "recordyes" out: the peer hears only of recordings that run.
TEST_F(SessionCommandsTest, RefusedStartPublishesNothing)
{
    struct RefusingRecorder final : RecordingControl {
        int asked = 0;
        RecordState state() const override { return Idle; }
        bool start() override
        {
            ++asked;
            return false;
        }
        bool requestStop() override { return false; }
    } refusing;
    SessionCommands commands(*rig->channel, rig->requests, rig->view, refusing, rig->footPedal,
                             rig->clock, rig->out.diagnostics);
    commands.openSession();
    commands.record();
    EXPECT_EQ(refusing.asked, 1);
    EXPECT_EQ(rig->published(), Strings{});
    EXPECT_EQ(rig->view.moves(), std::vector<double>{});
}

TEST_F(SessionCommandsTest, RecordAndStopFromManyThreadsNeverBothPass)
{
    constexpr int kRounds = 100;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // The last round's writer has ended.
        rig->recorder.finish();
        const int startedBefore = rig->recorder.started.load();
        const int stopsBefore = rig->recorder.stopsTaken.load();

        // Four threads press Record at once while idle: one recording.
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
        EXPECT_EQ(rig->recorder.started.load() - startedBefore, 1);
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
        EXPECT_EQ(rig->recorder.stopsTaken.load() - stopsBefore, 1);
        EXPECT_EQ(rig->view.recordButtonState(), Finishing);
        EXPECT_EQ(rig->published(), (Strings{"recordyes", "recordno"}));
        if (HasFailure())
            return;
    }
}

// Record on one thread and, the moment the recorder runs, Stop on another
// (a full-screen key, the writer's time limit): the recorder changes before
// "recordyes" is out, yet the peer hears "recordyes" first and "recordno"
// once. A stop while the recorder is not Recording publishes nothing.
TEST_F(SessionCommandsTest, RecordThenStopFromTwoThreadsPublishInTheRecordersOrder)
{
    // Holds the recording thread inside start(), after the change, so the
    // stop thread sees Recording before "recordyes" could have gone out.
    struct SlowStartRecorder final : RecordingControl {
        FakeRecorder inner;
        RecordState state() const override { return inner.state(); }
        bool start() override
        {
            const bool started = inner.start();
            for (int i = 0; i < 20; ++i)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return started;
        }
        bool requestStop() override { return inner.requestStop(); }
    } recorder;
    SessionCommands commands(*rig->channel, rig->requests, rig->view, recorder, rig->footPedal,
                             rig->clock, rig->out.diagnostics);
    commands.openSession();

    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::barrier sync(2);
        std::thread recordThread([&] {
            sync.arrive_and_wait();
            commands.record();
        });
        std::thread stopThread([&] {
            sync.arrive_and_wait();
            while (recorder.state() != Recording)
                std::this_thread::yield();
            commands.stop();
        });
        recordThread.join();
        stopThread.join();
        EXPECT_EQ(rig->published(), (Strings{"recordyes", "recordno"}));
        EXPECT_EQ(recorder.state(), Finishing);

        // Stopping, then Idle once the writer has ended: Stop says nothing.
        commands.stop();
        EXPECT_EQ(rig->published(), Strings{});
        recorder.inner.finish();
        commands.stop();
        EXPECT_EQ(rig->published(), Strings{});
        if (HasFailure())
            return;
    }
    EXPECT_EQ(recorder.inner.started.load(), 50);
    EXPECT_EQ(recorder.inner.stopsTaken.load(), 50);
}

TEST_F(SessionCommandsTest, WriterEndingDuringStopNeverGetsARecordnoOut)
{
    // The session's end closes the recording and its writer returns the
    // recorder to Idle while a Stop comes from the capture thread. Either
    // the stop is taken first (Finishing, "recordno", then Idle) or the
    // writer ends first and the stop does nothing; never "recordno" for a
    // recording that has ended.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        rig->putRecorderIn(Recording);
        std::barrier sync(2);
        std::thread writer([&] {
            sync.arrive_and_wait();
            rig->recorder.finish();
        });
        std::thread capture([&] {
            sync.arrive_and_wait();
            rig->controller.stop();
        });
        writer.join();
        capture.join();
        const auto calls = rig->view.states();
        const Strings messages = rig->published();
        if (rig->recorder.stopsTaken.load() == 1) {
            EXPECT_EQ(calls, (std::vector<RecordState>{Finishing, Idle}));
            EXPECT_EQ(messages, Strings{"recordno"});
        } else {
            EXPECT_EQ(calls, std::vector<RecordState>{Idle});
            EXPECT_EQ(messages, Strings{});
        }
        EXPECT_EQ(rig->view.recordButtonState(), Idle);
        if (HasFailure())
            return;
    }
}

using RigStep = std::function<void(Rig&)>;

struct Step {
    int hour, minute, second;
    RigStep action;
};

struct StatusCase {
    const char* name;
    std::vector<Step> steps;
    std::string statusLine;
};

TEST_F(SessionCommandsTest, StatusLine)
{
    const RigStep picture = [](Rig& r) { r.controller.takePicture(); };
    const RigStep pictureKey = [](Rig& r) { r.controller.takePictureFromKey(); };
    const RigStep record = [](Rig& r) { r.controller.record(); };
    const RigStep stop = [](Rig& r) { r.controller.stop(); };
    const RigStep endSession = [](Rig& r) { r.controller.resetStatus(); };
    const RigStep finished = [](Rig& r) { r.recorder.finish(); };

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
            step.action(*rig);
        }
        EXPECT_EQ(rig->controller.statusLine(), row.statusLine);
    }
}

TEST_F(SessionCommandsTest, PictureCommandsFullScreenTheirRequestsAndMessages)
{
    rig->controller.takePicture();
    EXPECT_EQ(rig->out.lines(), Strings{"video_support.takepicture"});
    EXPECT_EQ(rig->view.moves(), std::vector<double>{1.2});
    EXPECT_EQ(rig->out.flushes(), 1);
    EXPECT_TRUE(rig->requests.takePicture.isOn());
    EXPECT_FALSE(rig->requests.fullScreen.isOn());

    // The capture loop has taken the picture.
    rig->requests.takePicture.reset();
    rig->controller.takePictureFromKey();
    EXPECT_EQ(rig->out.lines(),
              (Strings{"video_support.takepicture", "video_support.takepicture"}));
    EXPECT_EQ(rig->view.moves(), std::vector<double>{1.2})
        << "the window key leaves the list's view";
    EXPECT_EQ(rig->out.flushes(), 2);
    EXPECT_TRUE(rig->requests.takePicture.isOn());

    rig->controller.fullScreen();
    EXPECT_EQ(rig->out.lines().back(), "video_support.fullscreen");
    EXPECT_EQ(rig->out.flushes(), 2) << "Full screen does not flush";
    EXPECT_TRUE(rig->requests.fullScreen.isOn());

    EXPECT_EQ(rig->published(), (Strings{"takepicyes", "takepicyes", "fullscreenyes"}));
    EXPECT_FALSE(rig->requests.endSession.isOn()) << "only End Session asks for the end";
    EXPECT_FALSE(rig->requests.quit.isOn()) << "only Quit asks for the program's end";
}

TEST_F(SessionCommandsTest, OutsideSubscriberReceivesEveryCommandMessage)
{
    rig->controller.fullScreen();
    rig->controller.takePicture();
    rig->controller.takePictureFromKey();
    rig->controller.toggleRecording(); // 0 -> 1
    rig->controller.toggleRecording(); // 1 -> 2
    rig->controller.toggleRecording(); // 2: nothing
    rig->recorder.finish();            // the writer has closed the file
    rig->controller.toggleRecording(); // 0 -> 1 again
    EXPECT_EQ(rig->published(), (Strings{"fullscreenyes", "takepicyes", "takepicyes", "recordyes",
                                         "recordno", "recordyes"}));
}

// Commands of a kind given one after another: the latest one decides what
// the session does, and each is published in the order given.
TEST_F(SessionCommandsTest, LatestCommandOfAKindWins)
{
    struct Case {
        const char* name;
        std::vector<RigStep> steps;
        RecordState recorder;
        bool pictureAsked;
        bool fullScreenAsked;
        Strings published;
    };
    const RigStep record = [](Rig& r) { r.controller.record(); };
    const RigStep stop = [](Rig& r) { r.controller.stop(); };
    const RigStep writerEnds = [](Rig& r) { r.recorder.finish(); };
    const RigStep picture = [](Rig& r) { r.controller.takePicture(); };
    const RigStep fullScreen = [](Rig& r) { r.controller.fullScreen(); };
    const RigStep loopTakesAll = [](Rig& r) { r.requests.resetAll(); };
    const Case cases[] = {
        {"Record then Stop: the recording ends",
         {record, stop},
         Finishing,
         false,
         false,
         Strings{"recordyes", "recordno"}},
        {"Stop then Record: a recording runs",
         {stop, record},
         Recording,
         false,
         false,
         Strings{"recordyes"}},
        {"Record, Stop, the writer ends, Record: a new recording runs",
         {record, stop, writerEnds, record},
         Recording,
         false,
         false,
         Strings{"recordyes", "recordno", "recordyes"}},
        {"Record twice: one recording",
         {record, record},
         Recording,
         false,
         false,
         Strings{"recordyes"}},
        {"two pictures before the loop looks: one request, two messages",
         {picture, picture},
         Idle,
         true,
         false,
         Strings{"takepicyes", "takepicyes"}},
        {"a picture after the loop took the last one asks again",
         {picture, loopTakesAll, picture},
         Idle,
         true,
         false,
         Strings{"takepicyes", "takepicyes"}},
        {"full screen after the loop's reset asks again",
         {fullScreen, loopTakesAll, fullScreen},
         Idle,
         false,
         true,
         Strings{"fullscreenyes", "fullscreenyes"}},
        {"the loop's reset drops what was asked before it",
         {fullScreen, picture, loopTakesAll},
         Idle,
         false,
         false,
         Strings{"fullscreenyes", "takepicyes"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fresh());
        for (const RigStep& step : row.steps)
            step(*rig);
        EXPECT_EQ(rig->recorder.state(), row.recorder);
        EXPECT_EQ(rig->requests.takePicture.isOn(), row.pictureAsked);
        EXPECT_EQ(rig->requests.fullScreen.isOn(), row.fullScreenAsked);
        EXPECT_EQ(rig->published(), row.published);
    }
}

// Between End Session's confirmation and the next start, the commands of
// the ended session do nothing: no request, no message, no status, no
// recording. Stop is the exception (below).
TEST_F(SessionCommandsTest, ClosedSessionRefusesEveryCommand)
{
    struct Case {
        const char* name;
        Command command;
    };
    const Case cases[] = {
        {"Full screen", [](SessionCommands& c) { c.fullScreen(); }},
        {"Take picture", [](SessionCommands& c) { c.takePicture(); }},
        {"the take-picture key", [](SessionCommands& c) { c.takePictureFromKey(); }},
        {"Record", [](SessionCommands& c) { c.toggleRecording(); }},
        {"the start-recording key", [](SessionCommands& c) { c.recordFromKey(); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fresh());
        rig->controller.closeSession();
        EXPECT_FALSE(rig->controller.sessionOpen());
        row.command(rig->controller);
        EXPECT_EQ(rig->published(), Strings{});
        EXPECT_EQ(rig->out.lines(), Strings{});
        EXPECT_TRUE(rig->requests.allOff());
        EXPECT_EQ(rig->recorder.state(), Idle);
        EXPECT_EQ(rig->view.recordButtonState(), Idle);
        EXPECT_EQ(rig->recorder.started, 0);
        EXPECT_EQ(rig->controller.statusLine(), " ");

        // The next session's commands go through again.
        rig->controller.openSession();
        row.command(rig->controller);
        EXPECT_EQ(rig->published().size(), 1u);
    }
}

// Between sessions the writer of the last session's recording may still be
// writing it, the recorder Recording. Stop (the pedal's stop key, which
// works in every window, and the writer's own time limit) still ends it: its
// line, "recordno" once, the button to Finishing. In any other state it
// does nothing, as inside a session.
TEST_F(SessionCommandsTest, StopActsBetweenSessionsWhileTheLastRecordingIsWritten)
{
    struct Case {
        const char* name;
        RecordState state;
        Command command;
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
        rig->putRecorderIn(row.state);
        rig->controller.closeSession();
        row.command(rig->controller);
        EXPECT_EQ(rig->published(), row.published);
        EXPECT_EQ(rig->recorder.state(), row.after);
        EXPECT_EQ(rig->view.recordButtonState(), row.after);
        EXPECT_EQ(rig->recorder.stopsTaken.load(), static_cast<int>(row.published.size()));
        const Strings lines = rig->out.lines();
        if (row.published.empty()) {
            EXPECT_EQ(lines, Strings{});
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("video_support.stop ", 0), 0u) << lines[0];
        }
        EXPECT_FALSE(rig->controller.sessionOpen()) << "Stop opened the gate";

        // A second stop (the pedal and the time limit both) says nothing more.
        row.command(rig->controller);
        EXPECT_EQ(rig->published(), Strings{});

        // The other commands stay gated all the same.
        rig->recorder.finish();
        rig->controller.record();
        rig->controller.takePicture();
        EXPECT_EQ(rig->published(), Strings{});
        EXPECT_EQ(rig->recorder.started, 0);
        EXPECT_TRUE(rig->requests.allOff());
    }
}

// A command under way on another thread (a full-screen key) when End
// Session is confirmed either acts and gets its message out before
// closeSession() returns, or does nothing: never a message after the
// end-session message, never a request after the capture loop's reset.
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
        // The capture loop ends its session and resets what was asked in it.
        rig->requests.resetAll();
        keys.join();
        const Strings messages = rig->published();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "newexamyes");
        EXPECT_TRUE(rig->requests.allOff()) << "a picture was asked after the session's end";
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
