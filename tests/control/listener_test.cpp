// The listener on a real ZeroMQ pair: which flag each message lands in, when
// the listener ends, and messages waiting between sessions.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/worker_tracker.h"
#include "control/control_flags.h"
#include "control/control_test_support.h"
#include "control/listener.h"

using namespace controltest;
using Kind = WorkerTracker::Kind;

namespace {

// Reads the five flags one after another, not as one atomic snapshot, so the tests call it before
// the listener starts or once the message is known to be handled. The keys differ from some member
// names: NEWEXAM is `endSession` and SAVEEXIT is `quit`.
std::map<std::string, std::string> flagTexts(const ControlFlags& flags)
{
    return {{"TAKEPIC", flags.takePicture.get()},
            {"RECORD", flags.record.get()},
            {"FULLSCREEN", flags.fullScreen.get()},
            {"NEWEXAM", flags.endSession.get()},
            {"SAVEEXIT", flags.quit.get()}};
}

const std::map<std::string, std::string> kInitialTexts = {{"TAKEPIC", "takepicno"},
                                                          {"RECORD", "recordno"},
                                                          {"FULLSCREEN", "fullscreenno"},
                                                          {"NEWEXAM", "newexamno"},
                                                          {"SAVEEXIT", "saveexitno"}};

// SetUp builds the listener but does not start it; each test calls `iniv()` itself, so it can
// prepare flags first. The same listener object may be started again after it has ended.
class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        channel = testsupport::openBoundChannel();
        // Messages sent before the subscription takes effect would be lost, so no test may publish
        // until this succeeds. On failure SetUp returns here and `listener` stays null, which is
        // why TearDown tests it.
        ASSERT_TRUE(primeOwnSubscriber(*channel));
        listener = std::make_unique<Listener>(*channel, flags, workers, clock, out.diagnostics,
                                              [this] { ++quitCalls; });
    }

    void TearDown() override
    {
        if (listener) {
            // Tests may finish with the listener still running. It has to end here, before the
            // members it works with are destroyed.
            listener->requestStop();
            EXPECT_TRUE(workers.waitIdle({Kind::Listener}, std::chrono::seconds(10)));
        }
    }

    // Publishes `probe` and waits until the listener has stored it: proof
    // that the listener is still running and has read everything before it.
    bool listenerReads(const std::string& probe)
    {
        channel->send(probe);
        // The probe must differ from the message stored last, or the wait could succeed before
        // this one is read. It should also hold no keyword, since it would then change a flag.
        return waitUntil([&] { return listener->lastMessage() == probe; });
    }

    bool listenerEnds() { return workers.waitIdle({Kind::Listener}, std::chrono::seconds(10)); }

    std::unique_ptr<ControlChannel> channel;
    ControlFlags flags;
    WorkerTracker workers;
    FakeClock clock;
    CapturedDiagnostics out;
    std::atomic<int> quitCalls{0};
    // Declared last and so destroyed first, while the channel, flags, tracker, clock and
    // diagnostics it was given still exist.
    std::unique_ptr<Listener> listener;
};

struct LandingCase {
    // Becomes part of the generated test's name, so it must be unique and keep to letters, digits
    // and underscores.
    const char* name;
    std::string message;
    // Lists just the flags the message touches; the test expects those left out to keep their
    // text.
    std::map<std::string, std::string> changed; // flag -> text after the message
    bool endsListener;
    bool quits;
};

class ListenerLandingTest : public ListenerTest,
                            public ::testing::WithParamInterface<LandingCase> {};

TEST_P(ListenerLandingTest, MessageLandsInItsFlag)
{
    const LandingCase& row = GetParam();
    // "recordno" would not show as a change from the initial text.
    if (row.message == "recordno")
        flags.record.set("recordyes");
    // Taken after the "recordno" preparation and before the start. For that row RECORD is
    // "recordyes" here, and the row's `changed` entry then turns the expected text into
    // "recordno".
    std::map<std::string, std::string> expected = flagTexts(flags);
    for (const auto& [flag, text] : row.changed)
        expected[flag] = text;

    listener->iniv();
    channel->send(row.message);

    // Both branches wait until the message has been handled, either by the listener's end or by a
    // later probe being stored, so the flag comparison below does not race with it.
    if (row.endsListener) {
        ASSERT_TRUE(listenerEnds());
        EXPECT_EQ(listener->lastMessage(), "")
            << "the last message is emptied when the listener ends";
        // A run that ends asks the clock for exactly one pause, of 0.5. The fake clock records it
        // and returns at once.
        EXPECT_EQ(clock.pauses(), std::vector<double>{0.5});
    } else {
        ASSERT_TRUE(listenerReads("after")) << "the listener must go on after " << row.message;
    }
    EXPECT_EQ(flagTexts(flags), expected);

    const auto lines = out.lines();
    const bool printedBreak = std::find(lines.begin(), lines.end(), "signal break") != lines.end();
    EXPECT_EQ(printedBreak, row.quits);
    EXPECT_EQ(quitCalls.load(), row.quits ? 1 : 0);
}

// A flag receives the whole message, not just the keyword: "takepicrecordyes" is expected
// unchanged in both TAKEPIC and RECORD, and the surrounding "xx" is kept too.
INSTANTIATE_TEST_SUITE_P(
    Vocabulary, ListenerLandingTest,
    ::testing::Values(
        LandingCase{"takepicyes", "takepicyes", {{"TAKEPIC", "takepicyes"}}, false, false},
        LandingCase{"recordyes", "recordyes", {{"RECORD", "recordyes"}}, false, false},
        LandingCase{"recordno", "recordno", {{"RECORD", "recordno"}}, false, false},
        LandingCase{
            "fullscreenyes", "fullscreenyes", {{"FULLSCREEN", "fullscreenyes"}}, false, false},
        LandingCase{"newexamyes", "newexamyes", {{"NEWEXAM", "newexamyes"}}, true, false},
        LandingCase{"saveexityes", "saveexityes", {{"SAVEEXIT", "saveexityes"}}, true, true},
        // A "no" text is stored and turns its flag off; the listener goes on.
        LandingCase{"newexamno", "newexamno", {{"NEWEXAM", "newexamno"}}, false, false},
        LandingCase{"saveexitno", "saveexitno", {{"SAVEEXIT", "saveexitno"}}, false, false},
        // Each keyword test is independent of the others.
        LandingCase{"two_keywords",
                    "takepicrecordyes",
                    {{"TAKEPIC", "takepicrecordyes"}, {"RECORD", "takepicrecordyes"}},
                    false,
                    false},
        LandingCase{"keyword_inside_longer_text",
                    "xxfullscreenyesxx",
                    {{"FULLSCREEN", "xxfullscreenyesxx"}},
                    false,
                    false},
        LandingCase{"no_keyword", "hello", {}, false, false},
        LandingCase{"empty_message", "", {}, false, false}),
    [](const ::testing::TestParamInfo<LandingCase>& info) { return std::string(info.param.name); });

TEST_F(ListenerTest, NoTextTurnsAnOnFlagOffAndTheListenerGoesOn)
{
    listener->iniv();
    channel->send("fullscreenyes");
    // Seeing the flag on first shows that the off state checked below comes from the second
    // message, not from the flag's starting state.
    ASSERT_TRUE(waitUntil([&] { return flags.fullScreen.isOn(); }));
    channel->send("fullscreenno");
    ASSERT_TRUE(listenerReads("still-listening"));
    EXPECT_FALSE(flags.fullScreen.isOn());
    EXPECT_EQ(flags.fullScreen.get(), "fullscreenno");
}

TEST_F(ListenerTest, MessageWithoutKeywordChangesNoFlag)
{
    // With one flag away from its off text, a listener that reset flags on an unknown message
    // would be noticed.
    flags.record.set("recordyes");
    const auto before = flagTexts(flags);
    listener->iniv();
    ASSERT_TRUE(listenerReads("nothing to see here"));
    EXPECT_EQ(flagTexts(flags), before);
}

TEST_F(ListenerTest, EndsOnTheStoredMessageEvenWhenTheFlagIsResetAtOnce)
{
    // The capture loop resets flags.endSession the moment it sees it; the listener must
    // still end on the end-session message it has just stored.
    std::atomic<bool> resetting{true};
    std::thread captureLoop([&] {
        while (resetting)
            if (flags.endSession.isOn())
                flags.endSession.reset();
    });
    listener->iniv();
    channel->send("newexamyes");
    // Kept in a variable instead of asserted here: an early return would destroy a joinable
    // thread, which terminates the program.
    const bool ended = listenerEnds();
    resetting = false;
    captureLoop.join();
    EXPECT_TRUE(ended);
}

TEST_F(ListenerTest, MessagesBetweenSessionsAreReadByTheNextListenerInOrder)
{
    listener->iniv();
    channel->send("newexamyes");
    ASSERT_TRUE(listenerEnds());
    flags.resetAll(); // as the capture loop does at the end of the session

    // Published while no listener runs.
    channel->send("recordyes");
    channel->send("takepicyes");
    channel->send("recordno");
    channel->send("fullscreenyes");

    listener->iniv();
    // "fullscreenyes" was published last, so once it shows, the three messages before it have been
    // handled as well.
    ASSERT_TRUE(waitUntil([&] { return flags.fullScreen.get() == "fullscreenyes"; }));
    EXPECT_EQ(flags.takePicture.get(), "takepicyes") << "every waiting message is read";
    EXPECT_EQ(flags.record.get(), "recordno") << "read in the order published";
    EXPECT_EQ(flags.endSession.get(), "newexamno");
}

// What the program does at Start Session: messages left from the last
// session are dropped unread, those published afterwards are the new
// session's, in order.
TEST_F(ListenerTest, StaleMessagesAreDroppedBeforeTheNextListenerStarts)
{
    listener->iniv();
    channel->send("newexamyes");
    ASSERT_TRUE(listenerEnds());
    flags.resetAll();

    channel->send("fullscreenyes");
    channel->send("takepicyes");
    channel->send("recordyes");
    // This call is the border between sessions: the three messages above it are discarded, the two
    // below it must survive.
    listener->dropStaleMessages();
    channel->send("recordno");
    channel->send("takepicyes");

    listener->iniv();
    ASSERT_TRUE(listenerReads("probe-after-start"));
    // The clearest proof of the drop, because full screen was asked for only before it. A stale
    // "recordyes" would be hidden by the later "recordno".
    EXPECT_EQ(flags.fullScreen.get(), "fullscreenno");
    EXPECT_EQ(flags.record.get(), "recordno");
    EXPECT_EQ(flags.takePicture.get(), "takepicyes") << "the new session's command is kept";
}

TEST_F(ListenerTest, SecondSessionListenerEndsOnItsOwnEndMessage)
{
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        listener->iniv();
        // Checked without waiting, so `iniv()` must have registered the worker by the time it
        // returns.
        EXPECT_EQ(workers.running(Kind::Listener), 1);
        // The number makes each probe differ from the previous session's.
        ASSERT_TRUE(listenerReads("session " + std::to_string(session)));
        channel->send("newexamyes");
        ASSERT_TRUE(listenerEnds());
        flags.resetAll();
    }
}

TEST_F(ListenerTest, StopRequestEndsTheListenerWithoutAMessage)
{
    listener->iniv();
    // Shows that the listener is running and has stored a text, so the stop acts on a live
    // listener and the empty last message below is a real change.
    ASSERT_TRUE(listenerReads("hello"));
    listener->requestStop();
    ASSERT_TRUE(listenerEnds());
    EXPECT_EQ(listener->lastMessage(), "");
    EXPECT_TRUE(flags.allOff());

    // A listener started after the request is not affected by it.
    listener->iniv();
    // A stop request that outlived its run could end this one before the probe is stored.
    EXPECT_TRUE(listenerReads("next session"));
}

TEST_F(ListenerTest, ClosedChannelEndsTheListener)
{
    listener->iniv();
    ASSERT_TRUE(listenerReads("hello"));
    // No stop request or end message is sent before the wait, so closing the sockets alone must
    // make the listener finish.
    channel->closeSockets();
    EXPECT_TRUE(listenerEnds());
}

} // namespace
