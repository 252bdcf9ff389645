// Start Session, End Session and Quit against the real windows.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "app/outside_end.h"
#include "app/session_rig.h"
#include "ui/sessionwindow/scrolled_tree_view.h"

using namespace controltest;
using State = SessionController::State;
using Strings = std::vector<std::string>;

namespace {

const Box kEmptyReference{"Notice", "Please Enter a Reference No."};
const Box kRefusedCharacters{"Notice",
                             "The Reference No. can't contain any of the following characters:\n"
                             "\\/:*?\"<>|"};
const Box kNoDestination{"Warning", "Please choose a destination for your files."};

struct CheckCase {
    std::string name;
    QString reference;
    QString destination; // "<dest>" for the rig's real folder
    std::optional<Box> box;
};

std::vector<CheckCase> checkCases()
{
    std::vector<CheckCase> cases = {
        {"empty reference", "", "<dest>", kEmptyReference},
        {"several refused characters give one box", "a\\b|c:d", "<dest>", kRefusedCharacters},
        {"blanks only are accepted", "   ", "<dest>", std::nullopt},
        {"ordinary reference", "RN-2024_07", "<dest>", std::nullopt},
        {"empty destination", "RN1", "", kNoDestination},
        {"one-character destination", "RN1", "C", kNoDestination},
        {"two-character destination", "RN1", "C:", std::nullopt},
        // The reference is looked at before the destination.
        {"both wrong", "", "", kEmptyReference},
    };
    // Pasted control characters are refused with the same box.
    cases.push_back({"pasted tab", "RN\t1", "<dest>", kRefusedCharacters});
    cases.push_back({"pasted carriage return", "RN\r1", "<dest>", kRefusedCharacters});
    cases.push_back({"pasted NUL", QString("RN") + QChar(0) + "1", "<dest>", kRefusedCharacters});
    cases.push_back(
        {"pasted DEL", QString("RN") + QChar(0x7f) + "1", "<dest>", kRefusedCharacters});
    for (QChar refused : QStringLiteral("\\/:*;?<>\"|"))
        cases.push_back({std::string("refused ") + char(refused.unicode()),
                         QString("ab") + refused + "cd", "<dest>", kRefusedCharacters});
    return cases;
}

TEST(StartSession, InputChecks)
{
    for (const CheckCase& row : checkCases()) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        ASSERT_TRUE(rig.primed);
        const QString destination = row.destination == "<dest>" ? rig.destination : row.destination;
        rig.fillStartWindow(row.reference, destination);
        const QByteArray settingsBefore = fileBytes(rig.configPath);

        rig.startWindow.widgets().Button2->click();

        // The command always names itself and its inputs first.
        const Strings expectedLines{"startui_support.startsession", "Pelmor USB",
                                    row.reference.toStdString(),
                                    std::to_string(row.reference.size())};
        const Strings lines = rig.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(Strings(lines.begin(), lines.begin() + 4), expectedLines);

        if (row.box) {
            EXPECT_EQ(rig.dialogs.warnings, std::vector<Box>{*row.box});
            // No side effect at all.
            EXPECT_EQ(rig.controller->state(), State::Idle);
            EXPECT_TRUE(rig.startWindowShown());
            EXPECT_TRUE(rig.startWindow.window()->isEnabled());
            EXPECT_FALSE(rig.sessionWindowShown());
            EXPECT_TRUE(rig.timers.delays().empty());
            EXPECT_FALSE(rig.commands.sessionOpen());
            EXPECT_TRUE(rig.captures.empty());
            EXPECT_EQ(fileBytes(rig.configPath), settingsBefore);
            EXPECT_EQ(rig.startWindow.referenceText(), row.reference)
                << "the input stays for correction";
            EXPECT_EQ(lines.size(), 4u);
        } else {
            EXPECT_TRUE(rig.dialogs.warnings.empty());
            EXPECT_EQ(rig.controller->state(), State::Starting);
            ASSERT_TRUE(rig.timers.fire(100ms));
            EXPECT_EQ(rig.controller->state(), State::Running);
            ASSERT_EQ(rig.captures.size(), 1u);
            EXPECT_EQ(rig.captures[0].referenceNumber, row.reference.toStdString());
            EXPECT_EQ(rig.captures[0].destination, destination.toStdString());
        }
    }
}

TEST(StartSession, ReferenceLengthCountsCharacters)
{
    SessionRig rig;
    rig.fillStartWindow(QString::fromUtf8("Prüfung\U0001F600"), rig.destination);
    rig.controller->startSession();
    const Strings lines = rig.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Prüfung\U0001F600");
    EXPECT_EQ(lines[3], "8");
}

TEST(StartSession, StepsInOrder)
{
    SessionRig rig;
    ASSERT_TRUE(rig.primed);
    rig.commands.setFootPedalType(FootPedalType{"1"});
    rig.sessionWindow.widgets().imageCount->setText("count: 7");
    rig.fillStartWindow("RN-42", rig.destination);

    // Return in the reference field starts the session as the button does.
    QMetaObject::invokeMethod(rig.startWindow.widgets().Entry1, "returnPressed");

    // Before the pause: windows swapped, count reset, header and threads not yet.
    EXPECT_EQ(rig.controller->state(), State::Starting);
    EXPECT_FALSE(rig.startWindowShown());
    EXPECT_TRUE(rig.sessionWindowShown());
    EXPECT_EQ(rig.sessionWindow.widgets().imageCount->text(), "count: 0");
    EXPECT_NE(rig.sessionWindow.widgets().labRN->text(), "RN-42");
    EXPECT_TRUE(rig.captures.empty());
    // Commands given from here on are the new session's.
    EXPECT_TRUE(rig.commands.sessionOpen());
    EXPECT_EQ(rig.timers.delays(), std::vector{100ms});
    const int flushesBeforePause = rig.out.flushes();

    ASSERT_TRUE(rig.timers.fire(100ms));

    EXPECT_EQ(rig.controller->state(), State::Running);
    EXPECT_EQ(rig.sessionWindow.widgets().labRN->text(), "RN-42");
    EXPECT_EQ(rig.sessionWindow.widgets().labPath->text(), rig.destination);
    EXPECT_EQ(rig.settings.getParam("path"), rig.destination);
    EXPECT_EQ(rig.settings.getParam("FootPedalType"), "1");
    ASSERT_EQ(rig.captures.size(), 1u);
    EXPECT_EQ(rig.captures[0].destination, rig.destination.toStdString());
    EXPECT_EQ(rig.captures[0].referenceNumber, "RN-42");
    EXPECT_EQ(rig.captures[0].sourceIndex, 1) << "the preselected source";
    EXPECT_EQ(rig.captures[0].session, 1);
    EXPECT_EQ(rig.controller->session(), 1);
    EXPECT_GT(rig.out.flushes(), flushesBeforePause);
    EXPECT_EQ(rig.lines(), (Strings{"startui_support.startsession", "Pelmor USB", "RN-42", "5"}));

    // The session's thumbnails are accepted by the list.
    rig.sessionWindow.addCapture(cv::Mat(193, 189, CV_8UC3, cv::Scalar(1, 2, 3)), "/x/1.jpg",
                                 CaptureKind::Picture, 1);
    EXPECT_TRUE(pumpUntil(
        [&] { return rig.sessionWindow.widgets().Scrolledtreeview1->topLevelItemCount() == 1; }));
}

TEST(StartSession, SourceTypedOutsideTheListGivesMinusOne)
{
    SessionRig rig;
    rig.startWindow.widgets().TCombobox1->setEditable(true);
    rig.startWindow.widgets().TCombobox1->setEditText("no such camera");
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    ASSERT_EQ(rig.captures.size(), 1u);
    EXPECT_EQ(rig.captures[0].sourceIndex, -1);
}

TEST(StartSession, FailedSettingsWriteIsReportedAndTheSessionGoesOn)
{
    SessionRig rig;
    // The settings file's place is taken by a folder: it can be neither read
    // nor replaced.
    ASSERT_TRUE(QFile::remove(rig.configPath));
    ASSERT_TRUE(QDir().mkpath(rig.configPath));

    ASSERT_TRUE(rig.startSessionNow("RN1"));
    const Strings errors = rig.out.errorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("Settings not saved: ", 0), 0u) << errors.back();
    EXPECT_TRUE(rig.commands.sessionOpen());
    EXPECT_EQ(rig.captures.size(), 1u);
}

TEST(StartSession, WaitsForThePreviousSessionWithoutBlocking)
{
    SessionRig rig;
    rig.workers.enter(Kind::Capture); // the last session's capture loop is still ending
    rig.fillStartWindow("RN1", rig.destination);
    rig.controller->startSession();

    EXPECT_EQ(rig.controller->state(), State::Waiting);
    EXPECT_FALSE(rig.startWindow.window()->isEnabled());
    EXPECT_TRUE(rig.startWindowShown());
    EXPECT_FALSE(rig.sessionWindowShown());
    EXPECT_EQ(rig.timers.delays(), std::vector{5000ms});

    // Clicking again while it waits does nothing more.
    rig.controller->startSession();
    EXPECT_EQ(rig.timers.delays(), std::vector{5000ms});

    std::thread([&] { rig.workers.leave(Kind::Capture); }).join();
    ASSERT_TRUE(pumpUntil([&] { return rig.controller->state() == State::Starting; }));
    EXPECT_TRUE(rig.startWindow.window()->isEnabled());
    EXPECT_FALSE(rig.startWindowShown());
    ASSERT_TRUE(rig.timers.fire(100ms));
    EXPECT_EQ(rig.controller->state(), State::Running);
    EXPECT_EQ(rig.captures.size(), 1u);

    // The time-out that was set for the wait no longer does anything.
    ASSERT_TRUE(rig.timers.fire(5000ms));
    EXPECT_TRUE(rig.dialogs.warnings.empty());
    EXPECT_EQ(rig.controller->state(), State::Running);
}

TEST(StartSession, GivesUpAfterTheLimitWithANotice)
{
    SessionRig rig;
    rig.workers.enter(Kind::Capture); // a capture loop that has not left yet
    rig.fillStartWindow("RN1", rig.destination);
    rig.controller->startSession();
    ASSERT_EQ(rig.controller->state(), State::Waiting);

    ASSERT_TRUE(rig.timers.fire(5000ms));
    const Box notice{"Notice",
                     "The previous session is still closing. Please try again in a moment."};
    EXPECT_EQ(rig.dialogs.warnings, std::vector<Box>{notice});
    EXPECT_EQ(rig.controller->state(), State::Idle);
    EXPECT_TRUE(rig.startWindow.window()->isEnabled());
    EXPECT_TRUE(rig.startWindowShown());
    EXPECT_FALSE(rig.sessionWindowShown());
    EXPECT_TRUE(rig.captures.empty());

    // The late end of the old capture loop starts nothing either.
    rig.workers.leave(Kind::Capture);
    pumpEvents();
    EXPECT_EQ(rig.controller->state(), State::Idle);
    EXPECT_TRUE(rig.captures.empty());
    EXPECT_FALSE(rig.commands.sessionOpen());
}

TEST(EndSession, CancelChangesNothing)
{
    SessionRig rig;
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    const auto linesBefore = rig.lines();
    rig.dialogs.answer = false;

    rig.sessionWindow.widgets().btnRestart->click();

    const Box question{"End Session", "Are you sure you would like to end this session?"};
    EXPECT_EQ(rig.dialogs.confirms, std::vector<Box>{question});
    EXPECT_EQ(rig.lines(), linesBefore);
    EXPECT_EQ(rig.published(), Strings{});
    EXPECT_EQ(rig.controller->state(), State::Running);
    EXPECT_TRUE(rig.sessionWindowShown());
    EXPECT_TRUE(rig.timers.delays().empty());
    EXPECT_TRUE(rig.commands.sessionOpen());
    EXPECT_TRUE(rig.requests.allOff());
}

TEST(EndSession, StepsInOrder)
{
    SessionRig rig;
    rig.simulateCapture = true;
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    rig.commands.takePicture();
    rig.sessionWindow.addCapture(cv::Mat(193, 189, CV_8UC3, cv::Scalar(1, 2, 3)), "/x/1.jpg",
                                 CaptureKind::Picture, 1);
    auto* tree = rig.sessionWindow.widgets().Scrolledtreeview1;
    ASSERT_TRUE(pumpUntil([&] { return tree->topLevelItemCount() == 1; }));
    ASSERT_EQ(rig.published(), Strings{"takepicyes"});
    rig.sources.names = {"Cam B"};
    const int listedBefore = rig.sources.listed;
    const auto linesBefore = rig.lines().size();

    // The session window's close box asks as the button does.
    rig.sessionWindow.window()->close();

    // Published at once; the windows change after the pause.
    EXPECT_EQ(rig.published(), Strings{"newexamyes"});
    EXPECT_EQ(rig.controller->state(), State::Ending);
    EXPECT_TRUE(rig.sessionWindowShown());
    EXPECT_EQ(rig.timers.delays(), std::vector{100ms});
    EXPECT_FALSE(rig.commands.sessionOpen());
    // The capture loop ends on the end-session request and resets the requests.
    EXPECT_TRUE(pumpUntil([&] { return rig.workers.idle({Kind::Capture}); }));
    EXPECT_TRUE(rig.requests.allOff());

    ASSERT_TRUE(rig.timers.fire(100ms));

    EXPECT_EQ(rig.controller->state(), State::Idle);
    EXPECT_FALSE(rig.sessionWindowShown());
    EXPECT_TRUE(rig.startWindowShown());
    EXPECT_EQ(rig.startWindow.referenceText(), "") << "the reference field is emptied";
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_EQ(rig.sessionWindow.widgets().imageCount->text(), "count: 1")
        << "the count stays until the next start";
    EXPECT_EQ(rig.commands.statusLine(), " ");
    EXPECT_EQ(rig.sources.listed, listedBefore + 1);
    EXPECT_EQ(rig.startWindow.sourceText(), "Cam B");
    const auto lines = rig.lines();
    EXPECT_EQ(Strings(lines.begin() + static_cast<long>(linesBefore), lines.end()),
              (Strings{"video_support.startnewexam", "['Cam B']"}));

    // A thumbnail of the ended session that arrives late is not listed.
    rig.sessionWindow.addCapture(cv::Mat(193, 189, CV_8UC3, cv::Scalar(1, 2, 3)), "/x/2.jpg",
                                 CaptureKind::Picture, 1);
    pumpEvents();
    EXPECT_EQ(tree->topLevelItemCount(), 0);
}

TEST(EndSession, DuringARecordingPublishesNoStop)
{
    SessionRig rig;
    rig.simulateCapture = true;
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    rig.commands.toggleRecording();
    ASSERT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Recording);
    ASSERT_EQ(rig.published(), Strings{"recordyes"});

    rig.sessionWindow.widgets().btnRestart->click();
    ASSERT_TRUE(rig.timers.fire(100ms));

    EXPECT_EQ(rig.published(), Strings{"newexamyes"});
    EXPECT_EQ(rig.recorder.stopsTaken.load(), 0) << "the session's end is no stop";
    EXPECT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Recording)
        << "until the writer has finished";
    EXPECT_EQ(rig.commands.statusLine(), " ");

    // A new session starts while the writer is still finishing: the Record
    // button acts as Stop there.
    ASSERT_TRUE(pumpUntil([&] { return rig.workers.idle({Kind::Capture}); }));
    ASSERT_TRUE(rig.startSessionNow("RN2"));
    EXPECT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Recording);
    rig.sessionWindow.widgets().btnRecord->click();
    EXPECT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Finishing);
    EXPECT_EQ(rig.published(), Strings{"recordno"});
    EXPECT_EQ(rig.recorder.started.load(), 1);

    // Once the writer has closed the file, Record starts the new session's own.
    rig.recorder.finish();
    rig.sessionWindow.widgets().btnRecord->click();
    EXPECT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Recording);
    EXPECT_EQ(rig.published(), Strings{"recordyes"});
}

// Between sessions, with the start window back and the last recording still
// being written: the pedal's stop key ends it, "recordno" going out once;
// with no recording running it says nothing.
TEST(EndSession, StopBetweenSessionsEndsTheLastRecordingOnce)
{
    SessionRig rig;
    rig.simulateCapture = true;
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    rig.commands.record();
    ASSERT_EQ(rig.published(), Strings{"recordyes"});
    rig.sessionWindow.widgets().btnRestart->click();
    ASSERT_TRUE(rig.timers.fire(100ms));
    ASSERT_EQ(rig.controller->state(), State::Idle);
    ASSERT_EQ(rig.published(), Strings{"newexamyes"});

    rig.commands.stopFromKey();
    rig.commands.stopFromKey();
    rig.commands.stop(); // the writer's time limit, meanwhile
    EXPECT_EQ(rig.published(), Strings{"recordno"});
    EXPECT_EQ(rig.recorder.stopsTaken.load(), 1);
    EXPECT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Finishing);
    const Strings lines = rig.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("video_support.stop ", 0), 0u) << lines.back();

    rig.recorder.finish();
    rig.commands.stopFromKey();
    rig.commands.recordFromKey(); // no session: Record is not taken
    EXPECT_EQ(rig.published(), Strings{});
    EXPECT_EQ(rig.recorder.started.load(), 1);
    EXPECT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Idle);
}

// Once End Session is confirmed, the buttons and keys of that session act
// no more and publish nothing; what the session asked and its capture loop
// never took is reset at the loop's end, so the next session starts with
// nothing left over.
TEST(EndSession, CommandsInThePauseReachNoSession)
{
    SessionRig rig;
    rig.simulateCapture = true;
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    auto& window = rig.sessionWindow.widgets();
    // Asked just before the end; this session's loop does not get to it.
    window.btnTakePicture->click();
    ASSERT_EQ(rig.published(), Strings{"takepicyes"});
    ASSERT_TRUE(rig.requests.takePicture.isOn());
    rig.holdCaptureEnd = true;
    window.btnRestart->click();
    ASSERT_EQ(rig.controller->state(), State::Ending);

    window.btnFullscreen->click();
    window.btnTakePicture->click();
    window.btnRecord->click();
    rig.commands.takePicture(); // a key of the full-screen view
    EXPECT_EQ(rig.published(), Strings{"newexamyes"});
    EXPECT_FALSE(rig.requests.fullScreen.isOn());
    EXPECT_EQ(rig.recorder.started.load(), 0);
    EXPECT_EQ(rig.sessionWindow.recordButtonState(), RecordState::Idle);
    EXPECT_TRUE(rig.requests.endSession.isOn()) << "the capture loop has yet to end";

    ASSERT_TRUE(rig.timers.fire(100ms));
    rig.holdCaptureEnd = false;
    ASSERT_TRUE(pumpUntil([&] { return rig.workers.idle({Kind::Capture}); }));
    EXPECT_TRUE(rig.requests.allOff());

    ASSERT_TRUE(rig.startSessionNow("RN2"));
    EXPECT_TRUE(rig.requests.allOff());
    EXPECT_EQ(rig.published(), Strings{});

    // The new session's own commands work.
    window.btnFullscreen->click();
    EXPECT_TRUE(rig.requests.fullScreen.isOn());
    EXPECT_EQ(rig.published(), Strings{"fullscreenyes"});
}

// A restart right after End Session, while the last capture loop has not
// yet reset its requests: the start waits for that loop, so the new
// session never inherits the end-session request.
TEST(EndSession, QuickRestartWaitsForTheLastSessionsThreads)
{
    SessionRig rig;
    rig.simulateCapture = true;
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    rig.holdCaptureEnd = true;
    rig.sessionWindow.widgets().btnRestart->click();
    ASSERT_TRUE(rig.timers.fire(100ms));
    ASSERT_EQ(rig.controller->state(), State::Idle);
    ASSERT_EQ(rig.published(), Strings{"newexamyes"});

    rig.fillStartWindow("RN2", rig.destination);
    rig.startWindow.widgets().Button2->click();
    EXPECT_EQ(rig.controller->state(), State::Waiting);
    EXPECT_TRUE(rig.requests.endSession.isOn());
    EXPECT_FALSE(rig.commands.sessionOpen());
    EXPECT_EQ(rig.captures.size(), 1u);

    rig.holdCaptureEnd = false;
    ASSERT_TRUE(pumpUntil([&] { return rig.controller->state() == State::Starting; }));
    ASSERT_TRUE(rig.timers.fire(100ms));
    EXPECT_EQ(rig.controller->state(), State::Running);
    EXPECT_FALSE(rig.requests.endSession.isOn());
    ASSERT_EQ(rig.captures.size(), 2u);
    EXPECT_EQ(rig.captures[1].session, 2);
    EXPECT_EQ(rig.captures[1].referenceNumber, "RN2");
    EXPECT_EQ(rig.workers.running(Kind::Capture), 1) << "one capture loop: the new one";

    // The second session takes commands.
    rig.commands.fullScreen();
    EXPECT_TRUE(rig.requests.fullScreen.isOn());
    EXPECT_EQ(rig.published(), Strings{"fullscreenyes"});
}

TEST(Quit, PrintsPublishesAndEndsWithStatusZeroAfterThePause)
{
    SessionRig rig;
    ASSERT_TRUE(rig.primed);
    rig.startWindow.widgets().btnQuit->click();

    EXPECT_EQ(rig.lines(), Strings{"video_support.saveandxit"});
    EXPECT_EQ(rig.published(), Strings{"saveexityes"});
    EXPECT_FALSE(rig.sessionWindowShown());
    EXPECT_FALSE(rig.startWindow.window()->isEnabled());
    EXPECT_EQ(rig.controller->state(), State::Quitting);
    EXPECT_EQ(rig.timers.delays(), std::vector{1000ms});
    pumpEvents();
    EXPECT_TRUE(rig.processEnds.empty()) << "not before the pause";

    // A second click while quitting does nothing.
    rig.startWindow.widgets().btnQuit->click();
    EXPECT_EQ(rig.lines().size(), 1u);

    const int flushesBefore = rig.out.flushes();
    ASSERT_TRUE(rig.timers.fire(1000ms));
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
    EXPECT_EQ(rig.workersEndedAtEnd, std::vector<bool>{true});
    EXPECT_GT(rig.out.flushes(), flushesBefore);
    EXPECT_TRUE(rig.requests.quit.isOn()) << "asked of a capture loop, were one running";
}

// Quit writes "signal break" when it ends the command handling of a session
// still open; a session's end has closed it already.
TEST(Quit, SignalBreakOnlyWhileCommandHandlingIsOpen)
{
    struct Case {
        const char* name;
        std::function<void(SessionRig&)> arrange;
        Strings lines;
    };
    const Case cases[] = {
        {"before any session", [](SessionRig&) {}, {"video_support.saveandxit"}},
        {"during a session",
         [](SessionRig& rig) { ASSERT_TRUE(rig.startSessionNow("RN1")); },
         {"video_support.saveandxit", "signal break"}},
        {"in End Session's pause",
         [](SessionRig& rig) {
             ASSERT_TRUE(rig.startSessionNow("RN1"));
             rig.sessionWindow.widgets().btnRestart->click();
         },
         {"video_support.saveandxit"}},
        {"after a session",
         [](SessionRig& rig) {
             ASSERT_TRUE(rig.startSessionNow("RN1"));
             rig.sessionWindow.widgets().btnRestart->click();
             ASSERT_TRUE(rig.timers.fire(100ms));
         },
         {"video_support.saveandxit"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        rig.simulateCapture = true;
        ASSERT_TRUE(rig.primed);
        row.arrange(rig);
        (void)rig.published();
        const auto linesBefore = rig.lines().size();

        rig.controller->quit();

        const auto lines = rig.lines();
        EXPECT_EQ(Strings(lines.begin() + static_cast<long>(linesBefore), lines.end()), row.lines);
        EXPECT_EQ(rig.published(), Strings{"saveexityes"});
        EXPECT_FALSE(rig.commands.sessionOpen());
        // Nothing of the session acts or reaches the channel any more.
        rig.commands.takePicture();
        rig.commands.record();
        EXPECT_EQ(rig.published(), Strings{});
        EXPECT_EQ(rig.recorder.started.load(), 0);
        ASSERT_TRUE(pumpUntil([&] { return rig.workers.idle({Kind::Capture}); }))
            << "the capture loop ends on the quit request";
        ASSERT_TRUE(rig.timers.fire(1000ms));
        ASSERT_TRUE(pumpUntil([&] { return !rig.processEnds.empty(); }));
        EXPECT_EQ(rig.processEnds, std::vector<int>{0});
    }
}

TEST(Quit, StartWindowCloseBoxQuitsToo)
{
    SessionRig rig;
    rig.startWindow.window()->close();
    EXPECT_EQ(rig.lines(), Strings{"video_support.saveandxit"});
    EXPECT_EQ(rig.published(), Strings{"saveexityes"});
    ASSERT_TRUE(rig.timers.fire(1000ms));
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
}

TEST(Quit, WaitsForARecordingStillBeingWritten)
{
    SessionRig rig;
    rig.workers.enter(Kind::Writer);
    rig.controller->quit();

    EXPECT_EQ(rig.startWindow.window()->windowTitle(), QString::fromUtf8("Saving recording\u2026"));
    ASSERT_TRUE(rig.timers.fire(1000ms));
    pumpEvents();
    EXPECT_TRUE(rig.processEnds.empty()) << "the file is not finished yet";

    std::thread([&] { rig.workers.leave(Kind::Writer); }).join();
    ASSERT_TRUE(pumpUntil([&] { return !rig.processEnds.empty(); }));
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
    EXPECT_EQ(rig.workersEndedAtEnd, std::vector<bool>{true});
    EXPECT_TRUE(rig.out.errorLines().empty());
}

TEST(Quit, WriterDoneBeforeThePauseStillWaitsForThePause)
{
    SessionRig rig;
    rig.workers.enter(Kind::Capture);
    rig.controller->quit();
    std::thread([&] { rig.workers.leave(Kind::Capture); }).join();
    pumpEvents();
    EXPECT_TRUE(rig.processEnds.empty());
    ASSERT_TRUE(rig.timers.fire(1000ms));
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
    EXPECT_EQ(rig.workersEndedAtEnd, std::vector<bool>{true});
}

TEST(Quit, EndsAnywayWhenTheWriterNeverFinishes)
{
    SessionRig rig;
    rig.workers.enter(Kind::Writer);
    rig.controller->quit();
    ASSERT_TRUE(rig.timers.fire(1000ms));
    ASSERT_TRUE(rig.timers.fire(30000ms));
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
    EXPECT_EQ(rig.workersEndedAtEnd, std::vector<bool>{false}) << "the writer cannot be joined";
    EXPECT_FALSE(rig.out.errorLines().empty());
    rig.workers.leave(Kind::Writer);
}

// SIGTERM, SIGINT and SIGHUP end the program as Quit does, in whatever
// state it is; a running session is ended first so its recording is
// finished, and the wait for the file is bounded to fit 10 s.
TEST(QuitFromOutside, SignalInEveryStateEndsTheSessionThenQuits)
{
    struct Case {
        const char* name;
        std::function<void(SessionRig&)> arrange;
        Strings published;
        Strings lines;
    };
    const Case cases[] = {
        {"between sessions", [](SessionRig&) {}, {"saveexityes"}, {"video_support.saveandxit"}},
        {"during a session",
         [](SessionRig& rig) { ASSERT_TRUE(rig.startSessionNow("RN1")); },
         {"newexamyes", "saveexityes"},
         {"video_support.startnewexam", "video_support.saveandxit"}},
        {"in Start Session's pause, before the session's threads start",
         [](SessionRig& rig) {
             rig.fillStartWindow("RN1", rig.destination);
             rig.startWindow.widgets().Button2->click();
             ASSERT_EQ(rig.controller->state(), State::Starting);
         },
         {"saveexityes"},
         {"video_support.saveandxit"}},
        {"in End Session's pause",
         [](SessionRig& rig) {
             ASSERT_TRUE(rig.startSessionNow("RN1"));
             rig.sessionWindow.widgets().btnRestart->click();
             ASSERT_EQ(rig.published(), Strings{"newexamyes"});
         },
         {"saveexityes"},
         {"video_support.saveandxit"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        rig.simulateCapture = true;
        ASSERT_TRUE(rig.primed);
        row.arrange(rig);
        const auto linesBefore = rig.lines();
        // A recording of the session is still being written.
        rig.workers.enter(Kind::Writer);

        rig.controller->quitFromSignal();

        EXPECT_EQ(rig.published(), row.published);
        EXPECT_FALSE(rig.commands.sessionOpen());
        EXPECT_EQ(rig.controller->state(), State::Quitting);
        EXPECT_FALSE(rig.sessionWindowShown());
        ASSERT_TRUE(pumpUntil([&] { return rig.workers.idle({Kind::Capture}); }));
        // The capture loop ended the session and reset its requests; a session
        // whose threads had not started is asked for no end.
        EXPECT_FALSE(rig.requests.endSession.isOn());
        ASSERT_TRUE(rig.timers.fire(1000ms));
        pumpEvents();
        EXPECT_TRUE(rig.processEnds.empty()) << "before the recording's file is finished";

        std::thread([&] { rig.workers.leave(Kind::Writer); }).join();
        ASSERT_TRUE(pumpUntil([&] { return !rig.processEnds.empty(); }));
        EXPECT_EQ(rig.processEnds, std::vector<int>{0});
        EXPECT_EQ(rig.workersEndedAtEnd, std::vector<bool>{true});
        const auto lines = rig.lines();
        EXPECT_EQ(Strings(lines.begin() + static_cast<long>(linesBefore.size()), lines.end()),
                  row.lines);
        // The pending Start Session or End Session step changes nothing now.
        rig.timers.fire(100ms);
        EXPECT_EQ(rig.controller->state(), State::Quitting);
        EXPECT_FALSE(rig.sessionWindowShown());
    }
}

TEST(QuitFromOutside, SignalWaitsNoLongerThanItsLimitEvenDuringQuit)
{
    SessionRig rig;
    rig.workers.enter(Kind::Writer);
    rig.controller->quit();
    rig.controller->quitFromSignal(); // a second signal, or a signal during Quit
    EXPECT_EQ(rig.published(), Strings{"saveexityes"});
    ASSERT_TRUE(rig.timers.fire(1000ms));
    ASSERT_TRUE(rig.timers.fire(8000ms)) << "no wait bounded for a quit from outside";
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
    EXPECT_EQ(rig.workersEndedAtEnd, std::vector<bool>{false});
    EXPECT_FALSE(rig.out.errorLines().empty());
    rig.workers.leave(Kind::Writer);
}

// The display is gone: no event loop turns any more, so the controller waits
// on the spot for the capture loop and the recording writer, then ends.
TEST(QuitFromOutside, LostDisplayEndsTheSessionAndWaitsOnTheSpot)
{
    SessionRig rig;
    rig.simulateCapture = true;
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    rig.workers.enter(Kind::Writer);
    std::thread writer([&] {
        // The writer finishes once the capture loop has ended the session.
        rig.workers.waitIdle({Kind::Capture}, 10s);
        rig.workers.leave(Kind::Writer);
    });

    rig.controller->quitWithoutDisplay();

    writer.join();
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
    // No event loop turns to destroy the program's objects in order.
    EXPECT_EQ(rig.workersEndedAtEnd, std::vector<bool>{false});
    EXPECT_TRUE(rig.workers.idle({Kind::Capture, Kind::Writer}));
    EXPECT_EQ(rig.published(), (Strings{"newexamyes", "saveexityes"}));
    EXPECT_EQ(rig.out.errorLines(),
              Strings{"The display connection was lost; ending as Quit does"});
}

TEST(QuitFromOutside, OnlyTheToolkitsBrokenConnectionReportCounts)
{
    EXPECT_TRUE(
        isDisplayLossMessage("The X11 connection broke (error 1). Did the X11 server die?"));
    EXPECT_TRUE(isDisplayLossMessage("The X11 connection broke: I/O error (code 1)"));
    EXPECT_FALSE(isDisplayLossMessage("QXcbConnection: XCB error: 3 (BadWindow)"));
    EXPECT_FALSE(isDisplayLossMessage(""));
    EXPECT_FALSE(isDisplayLossMessage(nullptr));
}

TEST(Quit, RealTimersEndTheProcess)
{
    // Without injected timers the controller uses its own single shots.
    SessionRig rig;
    SessionController controller({
        .settings = rig.settings,
        .startWindow = rig.startWindow,
        .sessionWindow = rig.sessionWindow,
        .commands = rig.commands,
        .requests = rig.requests,
        .startCapture = [](SessionParams) {},
        .sources = rig.sources,
        .workers = rig.workers,
        .dialogs = rig.dialogs,
        .diagnostics = rig.out.diagnostics,
        .channel = *rig.channel,
        .processEnd = [&](int status, bool) { rig.processEnds.push_back(status); },
        .timings = {.quitPause = 20ms},
    });
    controller.quit();
    EXPECT_TRUE(rig.processEnds.empty());
    EXPECT_TRUE(pumpUntil([&] { return !rig.processEnds.empty(); }));
    EXPECT_EQ(rig.processEnds, std::vector<int>{0});
}

} // namespace
