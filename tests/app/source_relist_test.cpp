// The start window's source list taken again while it shows: devices that
// come and go are listed without a click, the operator's choice and typed
// reference stay, and nothing is listed while a session is under way.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/device_node_watcher.h"
#include "app/session_rig.h"

using namespace controltest;
using State = SessionController::State;
using Strings = std::vector<std::string>;

namespace {

// Reads the texts from the combo box itself, not from the rig's `sources.names`, so a comparison
// with the attached devices checks both content and order as the operator sees them.
Strings shownNames(const StartWindow& window)
{
    const QComboBox* combo = window.widgets().TCombobox1;
    Strings names;
    for (int i = 0; i < combo->count(); ++i)
        names.push_back(combo->itemText(i).toStdString());
    return names;
}

// The operator picks a source from the drop-down.
void choose(SessionRig& rig, const QString& name)
{
    QComboBox* combo = rig.startWindow.widgets().TCombobox1;
    // `findText` gives -1 for a name that is not listed, and setting that index would clear the
    // selection. The assertion stops only this helper, so the calling test still runs on after a
    // failure.
    const int position = combo->findText(name);
    ASSERT_GE(position, 0) << name.toStdString();
    combo->setCurrentIndex(position);
}

// The position Start Session hands to the capture thread must name, in the
// last list taken, the source the window showed: that list is the one the
// sources' position map holds.
void expectSessionOpens(SessionRig& rig, const std::string& name)
{
    // Presses the button and fires the 100 ms pause. `simulateCapture` is off here, so the rig
    // only records the parameters and starts no thread. Exactly one capture is expected, so a rig
    // can go through this helper once, with no session before it.
    ASSERT_TRUE(rig.startSessionNow("RN1"));
    ASSERT_EQ(rig.captures.size(), 1u);
    const int position = rig.captures[0].sourceIndex;
    // The lower bound has to hold before the cast below, which would turn -1 into a huge index.
    // Example: with "Cam C" chosen and "Cam 0" plugged in ahead, the position must be 3; the old
    // position 2 would now name "Pelmor USB".
    ASSERT_GE(position, 0);
    ASSERT_LT(position, static_cast<int>(rig.sources.names.size()));
    EXPECT_EQ(rig.sources.names[static_cast<std::size_t>(position)], name);
}

} // namespace

TEST(SourceRelist, DevicesThatComeAndGoWhileTheWindowShows)
{
    struct Case {
        std::string name;
        QString chosen; // the operator's pick before the change
        Strings attached;
        // The source the window must show after the list is taken again, which is also the one a
        // session must then open.
        std::string selected;
        // All diagnostic lines expected from the one relisting, in order; an extra line fails the
        // case as well. "Found camera" is expected only where the preselection picks by name
        // again, not where the choice is kept or the first source is used.
        Strings lines;
    };
    // The rig lists "Cam A", "Pelmor USB", "Cam C" and preselects "Pelmor USB".
    const Case cases[] = {
        {"a camera plugged in is listed and the preselected choice stays",
         "Pelmor USB",
         {"Cam A", "Pelmor USB", "Cam C", "Cam D"},
         "Pelmor USB",
         {"['Cam A', 'Pelmor USB', 'Cam C', 'Cam D']"}},
        {"a camera plugged in ahead of the chosen one: the choice moves with its name",
         "Cam C",
         {"Cam 0", "Cam A", "Pelmor USB", "Cam C"},
         "Cam C",
         {"['Cam 0', 'Cam A', 'Pelmor USB', 'Cam C']"}},
        {"another camera pulled out: the operator's choice stays",
         "Cam C",
         {"Pelmor USB", "Cam C"},
         "Cam C",
         {"['Pelmor USB', 'Cam C']"}},
        {"the chosen camera pulled out: the preselection takes over",
         "Cam C",
         {"Cam A", "Pelmor USB"},
         "Pelmor USB",
         {"['Cam A', 'Pelmor USB']", "Found camera:  Pelmor"}},
        {"the chosen camera pulled out and no name to prefer: the first source",
         "Pelmor USB",
         {"Cam A", "Cam C"},
         "Cam A",
         {"['Cam A', 'Cam C']"}},
        {"a preferred camera plugged in does not take over the operator's choice",
         "Cam A",
         {"Cam A", "Pelmor USB", "Cam C", "Zelvio HD"},
         "Cam A",
         {"['Cam A', 'Pelmor USB', 'Cam C', 'Zelvio HD']"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because the line count, the operator's choice and the single
        // expected capture all start from the set-up.
        SessionRig rig;
        choose(rig, c.chosen);
        const int listedBefore = rig.sources.listed;

        // This changes only what the fake will answer next; the window keeps its old list until
        // `relistSources` asks for the devices.
        rig.sources.names = c.attached;
        rig.controller->relistSources();

        EXPECT_EQ(rig.sources.listed, listedBefore + 1);
        EXPECT_EQ(shownNames(rig.startWindow), c.attached);
        EXPECT_EQ(rig.startWindow.sourceText().toStdString(), c.selected);
        // Checked before the session is started below, since `lines()` returns everything written
        // since the set-up.
        EXPECT_EQ(rig.lines(), c.lines);
        expectSessionOpens(rig, c.selected);
    }
}

TEST(SourceRelist, TheReferenceTypedSoFarAndTheFocusStay)
{
    SessionRig rig;
    CloseBoxWindow* window = rig.startWindow.window();
    window->activateWindow();
    // Activation comes asynchronously from the window system, and a widget has keyboard focus only
    // in the active window, so the focus checks need this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QLineEdit* reference = rig.startWindow.widgets().Entry1;
    reference->setFocus();
    QTest::keyClicks(reference, QStringLiteral("RN-77"));
    // Typing leaves the cursor at the end, position 5. Moving it to 2 exposes a relisting that
    // sets the same text again, because `setText` would send the cursor back to the end.
    reference->setCursorPosition(2);
    ASSERT_TRUE(reference->hasFocus());

    // A device plugged in, then every device pulled out.
    for (const Strings& attached : {Strings{"Cam A", "Pelmor USB", "Cam C", "Cam D"}, Strings{}}) {
        SCOPED_TRACE(std::to_string(attached.size()) + " sources");
        rig.sources.names = attached;
        rig.controller->relistSources();
        EXPECT_EQ(shownNames(rig.startWindow), attached);
        EXPECT_EQ(rig.startWindow.referenceText(), QStringLiteral("RN-77"));
        EXPECT_TRUE(reference->hasFocus());
        EXPECT_EQ(QApplication::focusWidget(), reference);
        EXPECT_EQ(reference->cursorPosition(), 2);
    }
}

TEST(SourceRelist, AnEmptyListShowsWhatStartUpShowsAndADeviceThatComesBackIsListed)
{
    SessionRig rig;
    choose(rig, "Cam C");

    rig.sources.names = {};
    rig.controller->relistSources();
    EXPECT_EQ(shownNames(rig.startWindow), Strings{});
    EXPECT_EQ(rig.startWindow.sourceText(), QString());
    EXPECT_EQ(rig.startWindow.sourceIndex(), -1);
    // As at start-up: the list's own line between two "No device is connected".
    EXPECT_EQ(rig.lines(), (Strings{"No device is connected", "[]", "No device is connected"}));

    // "Cam C" was at position 2 before the list went empty and is now at 0, so an index remembered
    // from the first list would be out of range.
    rig.sources.names = {"Cam C"};
    rig.controller->relistSources();
    EXPECT_EQ(shownNames(rig.startWindow), Strings{"Cam C"});
    EXPECT_EQ(rig.startWindow.sourceIndex(), 0);
    expectSessionOpens(rig, "Cam C");
}

TEST(SourceRelist, ListedAgainEveryTimeTheWindowShows)
{
    SessionRig rig;
    // Two rounds on one rig show that the relisting is not a one-off; the list grows from three
    // names to four, then five.
    for (const std::string session : {"first", "second"}) {
        SCOPED_TRACE(session + " session");
        ASSERT_TRUE(rig.startSessionNow("RN1"));
        // Plugged in during the session: nothing is listed yet.
        rig.sources.names.push_back("Cam " + session);
        // Taken after the session has started, so the one extra listing below can come only from
        // End Session.
        const int listedBefore = rig.sources.listed;
        rig.sessionWindow.widgets().btnRestart->click();
        // End Session has a 100 ms pause of its own, and the start window is back only after this
        // timer has run.
        ASSERT_TRUE(rig.timers.fire(100ms));
        ASSERT_TRUE(rig.startWindowShown());

        EXPECT_EQ(rig.sources.listed, listedBefore + 1);
        EXPECT_EQ(shownNames(rig.startWindow), rig.sources.names);
        EXPECT_EQ(rig.startWindow.sourceText(), QStringLiteral("Pelmor USB"));
        // A Capture worker still counted would send the next round's Start Session into its wait
        // instead of its pause, and `startSessionNow` would fail.
        ASSERT_TRUE(pumpUntil([&] { return rig.workers.idle({Kind::Capture}); }));
    }
}

TEST(SourceRelist, NothingIsListedWhileASessionIsUnderWay)
{
    struct Case {
        std::string name;
        // Drives a fresh rig into `state` and leaves it there by not firing the pending timer. An
        // assertion failing inside it ends only the lambda, so the state is checked again after
        // the call.
        std::function<void(SessionRig&)> reach;
        State state;
    };
    const Case cases[] = {
        {"Start Session waits for the last session's threads",
         [](SessionRig& rig) {
             // Counts a Capture worker without any thread, which is enough to make Start Session
             // wait.
             rig.workers.enter(Kind::Capture);
             rig.fillStartWindow("RN1", rig.destination);
             rig.controller->startSession();
         },
         State::Waiting},
        {"Start Session's pause",
         [](SessionRig& rig) {
             rig.fillStartWindow("RN1", rig.destination);
             rig.startWindow.widgets().Button2->click();
         },
         State::Starting},
        {"a session runs", [](SessionRig& rig) { ASSERT_TRUE(rig.startSessionNow("RN1")); },
         State::Running},
        {"End Session's pause",
         [](SessionRig& rig) {
             ASSERT_TRUE(rig.startSessionNow("RN1"));
             rig.sessionWindow.widgets().btnRestart->click();
         },
         State::Ending},
        {"Quit waits for its pause", [](SessionRig& rig) { rig.controller->quit(); },
         State::Quitting},
    };
    const Strings firstList{"Cam A", "Pelmor USB", "Cam C"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        c.reach(rig);
        ASSERT_EQ(rig.controller->state(), c.state);
        const int listedBefore = rig.sources.listed;

        rig.sources.names = {"Cam D"};
        rig.controller->relistSources();

        // The count shows that the devices were not even asked for; the names below show that the
        // window kept its list.
        EXPECT_EQ(rig.sources.listed, listedBefore);
        EXPECT_EQ(shownNames(rig.startWindow), firstList);
        // Balances the worker entered by hand in the first case.
        if (c.state == State::Waiting)
            rig.workers.leave(Kind::Capture);
    }
}

// A device that came during a wait for the last session is listed once the
// wait gives up and the start window takes input again; one that came during
// a session is listed once, when End Session brings the window back.
TEST(SourceRelist, AListHeldBackIsTakenOnceTheWindowIsBack)
{
    {
        SCOPED_TRACE("a wait that gives up");
        SessionRig rig;
        rig.workers.enter(Kind::Capture);
        rig.fillStartWindow("RN1", rig.destination);
        rig.controller->startSession();
        ASSERT_EQ(rig.controller->state(), State::Waiting);
        rig.sources.names = {"Cam D"};
        rig.controller->relistSources();
        // Taken after the held-back request, so the increase checked below belongs to the moment
        // the wait gives up.
        const int listedBefore = rig.sources.listed;

        // The worker entered above never leaves during the wait, so this timer is what ends it:
        // one warning, back to Idle, and no capture started.
        ASSERT_TRUE(rig.timers.fire(5000ms));

        EXPECT_EQ(rig.controller->state(), State::Idle);
        EXPECT_EQ(rig.dialogs.warnings.size(), 1u);
        EXPECT_EQ(rig.sources.listed, listedBefore + 1);
        EXPECT_EQ(shownNames(rig.startWindow), Strings{"Cam D"});
        EXPECT_TRUE(rig.captures.empty());
        rig.workers.leave(Kind::Capture);
    }
    {
        SCOPED_TRACE("devices that came and went during a session");
        SessionRig rig;
        ASSERT_TRUE(rig.startSessionNow("RN1"));
        // Taken before both requests, so the total of one listing covers them and End Session
        // together: two held-back requests become a single listing with the latest names.
        const int listedBefore = rig.sources.listed;
        rig.sources.names = {"Cam D"};
        rig.controller->relistSources();
        rig.sources.names = {"Cam D", "Cam E"};
        rig.controller->relistSources();
        rig.sessionWindow.widgets().btnRestart->click();
        ASSERT_TRUE(rig.timers.fire(100ms));

        EXPECT_EQ(rig.sources.listed, listedBefore + 1);
        EXPECT_EQ(shownNames(rig.startWindow), (Strings{"Cam D", "Cam E"}));
    }
}

// The program's wiring: the watcher on the device folder asks the controller
// to list, so a camera plugged in shows up without a click.
TEST(SourceRelist, ACameraPluggedInIsListedWithoutAClick)
{
    SessionRig rig;
    QTemporaryDir devices;
    ASSERT_TRUE(devices.isValid());
    // Declared after the rig and the folder, so it is destroyed before them; its callback holds a
    // reference to the rig.
    DeviceNodeWatcher watcher({.folder = devices.path(), .settle = 50ms}, rig.out.diagnostics,
                              [&rig] { rig.controller->relistSources(); });

    // Set before the node appears, because the callback lists whatever the fake holds at the
    // moment it runs.
    rig.sources.names = {"Cam A", "Pelmor USB", "Cam C", "Cam D"};
    QFile node(devices.path() + "/video3");
    ASSERT_TRUE(node.open(QIODevice::WriteOnly));
    node.close();

    // The watcher is not given the rig's manual timers, so real time must pass and events must run
    // for the change to arrive. The wait looks only at the count; the names are compared
    // afterwards.
    EXPECT_TRUE(pumpUntil([&] { return shownNames(rig.startWindow).size() == 4; }));
    EXPECT_EQ(shownNames(rig.startWindow), rig.sources.names);

    rig.sources.names = {"Cam A", "Pelmor USB", "Cam C"};
    ASSERT_TRUE(QFile::remove(devices.path() + "/video3"));
    EXPECT_TRUE(pumpUntil([&] { return shownNames(rig.startWindow).size() == 3; }));
    EXPECT_EQ(rig.startWindow.sourceText(), QStringLiteral("Pelmor USB"));
}
