// The start window's behaviour: filling from the settings, the source
// preselection, the reference field, Browse, the pedal buttons, hiding and
// showing, and the commands it hands to the session controller.
#include "start_window_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTimer>

// Each case runs the start-up order: values stored, window made, build, then fill. The stored path
// is shown only from 4 characters on, so "/ab" and "D:\" leave the field empty while "/abc"
// appears. Build prints the type as a number but the controller receives the stored text, so "01"
// prints 1 and is held as "01".
TEST_F(StartWindowTest, InitsFillsDestinationAndPedalTypeFromTheStoredValues)
{
    struct Case {
        const char* name;
        QString storedPath;
        QString storedType;
        QString destination;
        std::string controllerType;
        std::string buildLine;
        QString firstImage;
        QString secondImage;
    };
    // The image names carry the expected state: for type 0 the first button shows FP11.png and the
    // second FP20.png, for type 1 it is FP10.png and FP21.png. Type 2 belongs to neither button,
    // so both show the image ending in 0.
    const Case cases[] = {
        {"path of 3 characters is not shown", "/ab", "0", "", "0", "0", "FP11.png", "FP20.png"},
        {"drive root is not shown", "D:\\", "1", "", "1", "1", "FP10.png", "FP21.png"},
        {"path of 4 characters is shown", "/abc", "1", "/abc", "1", "1", "FP10.png", "FP21.png"},
        {"type 2 selects no button", "/cases/dest", "2", "/cases/dest", "2", "2", "FP10.png",
         "FP20.png"},
        {"type 01 shows type 1 but is held as text", "/cases/dest", "01", "/cases/dest", "01", "1",
         "FP10.png", "FP21.png"},
        {"percent sign and accents", "/cases/50% \u00e9t\u00e9", "0", "/cases/50% \u00e9t\u00e9",
         "0", "0", "FP11.png", "FP20.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.storedPath, c.storedType);
        // Reset the controller first, otherwise a type left by the case before could satisfy the
        // check without fillFromSettings having handed anything over.
        controller->setFootPedalType(FootPedalType{"0"});
        makeUi();
        clearOutput();

        ui->build();
        // Checked before the fill, so the line is known to come from build alone.
        EXPECT_EQ(outputLines(), std::vector<std::string>{c.buildLine});
        ui->fillFromSettings();

        EXPECT_EQ(ui->destinationText(), c.destination);
        EXPECT_TRUE(ui->widgets().Entry2->isReadOnly());
        EXPECT_EQ(controller->getFootPedalType().text, c.controllerType);
        expectPedalImages(c.firstImage, c.secondImage);
        // Nothing may reach the error stream, not even for a type that matches no button or a path
        // that is not shown.
        EXPECT_TRUE(err.str().empty()) << err.str();
    }
}

// The order of the fragments outranks the position in the list: "Pelmor Grab" at position 1 beats
// "Zelvio HD" at 0. Position only settles a tie within one fragment, and position 0 is the
// fallback when none matches. The match is case-sensitive and may sit anywhere in the name.
TEST_F(StartWindowTest, SourcePreselectionFollowsTheFragmentOrder)
{
    buildAndFill();
    struct Case {
        const char* name;
        std::vector<std::string> names;
        int selected;
        // The line names the matched fragment, not the whole source: "Zelvio HD" gives "Found
        // camera:  Zelvio", with two spaces after the colon. No match writes no line at all.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"Zelvio wins over Orbwise capture listed before it",
         {"USB Camera", "Orbwise capture 2", "Zelvio HD"},
         2,
         {"Found camera:  Zelvio"}},
        {"two Pelmor sources: the lower position",
         {"USB Camera", "Pelmor Grab A", "Pelmor Grab B"},
         1,
         {"Found camera:  Pelmor"}},
        {"Pelmor wins over Zelvio at position 0",
         {"Zelvio HD", "Pelmor Grab"},
         1,
         {"Found camera:  Pelmor"}},
        {"QM7710cap inside a name",
         {"USB Camera", "X QM7710cap 4K"},
         1,
         {"Found camera:  QM7710cap"}},
        {"Orbwise capture alone",
         {"USB Camera", "Webcam", "Orbwise capture 2"},
         2,
         {"Found camera:  Orbwise capture"}},
        {"fragment in lower case does not match",
         {"USB Camera", "pelmor grab", "zelvio hd"},
         0,
         {}},
        {"no fragment: position 0", {"USB Camera", "Webcam"}, 0, {}},
        {"one source", {"Webcam"}, 0, {}},
    };
    QComboBox* combo = ui->widgets().TCombobox1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The operator's earlier choice is not in the new list (or is the
        // preselection itself), so the preselection decides.
        combo->setCurrentIndex(combo->count() - 1);
        // In the first case the drop-down is still empty, so the line above sets index -1, which
        // is simply no selection.
        clearOutput();

        ui->showSources(c.names);

        // The free function is asked directly as well, so that its answer and what the drop-down
        // selects cannot drift apart.
        EXPECT_EQ(preferredSource(c.names).position, c.selected);
        // An ASSERT, because the loop below indexes c.names by the drop-down's count and would
        // read past its end if the drop-down held more items.
        ASSERT_EQ(combo->count(), static_cast<int>(c.names.size()));
        for (int i = 0; i < combo->count(); ++i)
            EXPECT_EQ(combo->itemText(i).toStdString(), c.names[i]);
        EXPECT_EQ(combo->currentIndex(), c.selected);
        EXPECT_EQ(combo->currentText().toStdString(), c.names[c.selected]);
        EXPECT_EQ(ui->sourceIndex(), c.selected);
        EXPECT_EQ(outputLines(), c.lines);
    }
}

// An empty list must clear the names, the selection and the text in the edit field together. The
// text needs its own check because an editable drop-down can hold text that belongs to no item.
TEST_F(StartWindowTest, EmptySourceListEmptiesTheDropDownAsAtStartUp)
{
    buildAndFill();
    QComboBox* combo = ui->widgets().TCombobox1;

    // At start: nothing to show, nothing selected.
    ui->showSources({});
    EXPECT_EQ(outputLines(), std::vector<std::string>{"No device is connected"});
    EXPECT_EQ(combo->count(), 0);
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(ui->sourceIndex(), -1);

    // Later, every device gone: the names go too, since the sources behind
    // them went with the list; the drop-down is as at start-up.
    ui->showSources({"Zelvio HD", "USB Camera"});
    // Position 1 is not the preselected one, so the list is emptied while an operator's own choice
    // stands.
    combo->setCurrentIndex(1);
    // Drops the "Found camera" line of the list just shown; the comparison below expects the "No
    // device" line alone.
    clearOutput();
    ui->showSources({});
    EXPECT_EQ(outputLines(), std::vector<std::string>{"No device is connected"});
    EXPECT_EQ(combo->count(), 0);
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(ui->sourceText(), QString());
    EXPECT_EQ(ui->sourceIndex(), -1);

    // A device that comes back is listed and preselected again.
    clearOutput();
    ui->showSources({"Zelvio HD"});
    EXPECT_EQ(outputLines(), std::vector<std::string>{"Found camera:  Zelvio"});
    ASSERT_EQ(combo->count(), 1);
    EXPECT_EQ(ui->sourceIndex(), 0);
    EXPECT_EQ(ui->sourceText(), QStringLiteral("Zelvio HD"));
}

// A list taken again while the window shows: the operator's choice stays
// while its name is listed, else the preselection decides.
TEST_F(StartWindowTest, NewListKeepsTheChoiceByItsName)
{
    // The choice follows the name and not the position: "Webcam" picked at position 1 is at
    // position 2 once "Doc Cam" is put in front of it, and position 2 must then be selected.
    buildAndFill();
    showWindow();
    struct Case {
        const char* name;
        std::vector<std::string> before;
        int chosen; // the operator's pick; -1: typed text instead
        std::vector<std::string> after;
        int selected; // -1: the typed text stays, nothing selected
        // Empty lines also show that no fragment was reported: in the last case "Zelvio HD" is in
        // the list, so a preselection that ran there would have written a line.
        std::vector<std::string> lines;
    };
    // Among equal names the rank counts. Picking the second "USB Camera" of two keeps the second;
    // when only one is left, that one is taken, so position 2 of three becomes position 1 of two.
    // Typed text has no item to follow, so it stays only while the list is unchanged, and any
    // other list brings the preselection back.
    const Case cases[] = {
        {"a source added after the choice",
         {"USB Camera", "Webcam"},
         1,
         {"USB Camera", "Webcam", "Doc Cam"},
         1,
         {}},
        {"a source added before the choice",
         {"USB Camera", "Webcam"},
         1,
         {"Doc Cam", "USB Camera", "Webcam"},
         2,
         {}},
        {"a preferred source added does not take the choice over",
         {"USB Camera", "Webcam"},
         1,
         {"Pelmor Grab", "USB Camera", "Webcam"},
         2,
         {}},
        {"the chosen source gone: the preferred one",
         {"Zelvio HD", "USB Camera", "Webcam"},
         2,
         {"Zelvio HD", "USB Camera"},
         0,
         {"Found camera:  Zelvio"}},
        {"the chosen source gone, none preferred: the first",
         {"USB Camera", "Webcam", "Doc Cam"},
         2,
         {"USB Camera", "Webcam"},
         0,
         {}},
        {"the second of two of one name stays the second",
         {"USB Camera", "USB Camera"},
         1,
         {"USB Camera", "USB Camera", "Webcam"},
         1,
         {}},
        {"the first of two of one name gone: the other of that name",
         {"USB Camera", "Webcam", "USB Camera"},
         2,
         {"Webcam", "USB Camera"},
         1,
         {}},
        {"typed text and a new list: the preselection",
         {"USB Camera", "Zelvio HD"},
         -1,
         {"USB Camera", "Zelvio HD", "Webcam"},
         1,
         {"Found camera:  Zelvio"}},
        {"typed text and the same list: nothing changes",
         {"USB Camera", "Zelvio HD"},
         -1,
         {"USB Camera", "Zelvio HD"},
         -1,
         {}},
        {"a chosen name that is not valid UTF-8 is kept too",
         {"Webcam", "Cam \xff"},
         1,
         {"Doc Cam", "Webcam", "Cam \xff"},
         2,
         {}},
        {"the same list: the choice stays, no preselection",
         {"Zelvio HD", "USB Camera"},
         1,
         {"Zelvio HD", "USB Camera"},
         1,
         {}},
    };
    QComboBox* combo = ui->widgets().TCombobox1;
    const QString typed = QStringLiteral("Typed camera");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty list wipes the choice or typed text of the case before, so c.before is filled
        // as at start-up and cannot inherit a selection by name.
        ui->showSources({});
        ui->showSources(c.before);
        if (c.chosen >= 0)
            combo->setCurrentIndex(c.chosen);
        else
            combo->setEditText(typed);
        // Only the lines of the second list count; the empty list and c.before have written their
        // own by now.
        clearOutput();

        ui->showSources(c.after);

        ASSERT_EQ(combo->count(), static_cast<int>(c.after.size()));
        // Compared as QString because "Cam \xff" is not valid UTF-8: the conversion replaces the
        // bad byte, so turning the item back into a std::string would not give the original bytes.
        // Converting both sides the same way keeps them comparable.
        for (int i = 0; i < combo->count(); ++i)
            EXPECT_EQ(combo->itemText(i), QString::fromStdString(c.after[i]));
        EXPECT_EQ(ui->sourceIndex(), c.selected);
        // The conditional also protects the index: with -1 there is no entry in c.after to read,
        // and the typed text is what must still be shown.
        EXPECT_EQ(ui->sourceText(),
                  c.selected >= 0 ? QString::fromStdString(c.after[c.selected]) : typed);
        EXPECT_EQ(outputLines(), c.lines);
    }
}

TEST_F(StartWindowTest, SourceIndexIsThePositionOrMinusOneForTypedText)
{
    buildAndFill();
    showWindow();
    // Two equal names make the text useless for telling the sources apart; only the index can say
    // which one is meant.
    ui->showSources({"USB Camera", "USB Camera"});
    QComboBox* combo = ui->widgets().TCombobox1;
    // The Down key moves one step from the current item, so the step to 1 is only meaningful if
    // the start is 0.
    ASSERT_EQ(ui->sourceIndex(), 0);

    // The operator picks the second of two sources of the same name.
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_EQ(ui->sourceIndex(), 1);
    EXPECT_EQ(ui->sourceText(), QStringLiteral("USB Camera"));

    // Typed text that names no source selects none and is not added.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), QStringLiteral("Other camera"));
    // Return is the moment at which an editable QComboBox would add the text to its list under its
    // default insert policy. The count below must therefore still be 2.
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(ui->sourceText(), QStringLiteral("Other camera"));
    EXPECT_EQ(ui->sourceIndex(), -1);
    EXPECT_EQ(combo->count(), 2);
}

// The field keeps the first 20 characters of what it would hold, wherever
// the cursor stands, and counts characters, not UTF-16 units.
TEST_F(StartWindowTest, ReferenceFieldKeepsTheFirstTwentyCharacters)
{
    // Exactly at the limit, so it serves as the full field, and its first 19 characters leave room
    // for just one more.
    const QString twenty = QStringLiteral("ABCDEFGHIJKLMNOPQRST");
    const QString digits = QStringLiteral("123456789012345678901234567890"); // 30
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");             // one character
    struct Case {
        const char* name;
        QString before;
        int cursor; // -1: at the end
        QString typed;
        QString pasted;
        QString after;
    };
    // The limit applies to the result of the edit, not to the input. Pasting into "RN-2024-" at
    // the end keeps its 8 characters and 12 digits; pasting at cursor 3 keeps "RN-" and 17 digits,
    // and the "2024-" behind the cursor is pushed out. A plain QLineEdit maximum length would fail
    // here, since it refuses input to a full field and counts UTF-16 units.
    const Case cases[] = {
        {"typing a 21st character at the end keeps the first 20", twenty, -1, "U", "", twenty},
        {"typing at the start of a full field keeps the new character and the first 19", twenty, 0,
         "X", "", "X" + twenty.left(19)},
        {"typing 25 characters into an empty field keeps the first 20", "", -1,
         "ABCDEFGHIJKLMNOPQRSTUVWXY", "", twenty},
        {"pasting 30 characters keeps the first 20", "", -1, "", digits, digits.left(20)},
        {"pasting at the end of a partly filled field fills it up", "RN-2024-", -1, "", digits,
         "RN-2024-" + digits.left(12)},
        {"pasting in the middle keeps the first 20 of the result", "RN-2024-", 3, "", digits,
         "RN-" + digits.left(17)},
        {"an emoji is one character: 19 and an emoji fit", twenty.left(19), -1, "", emoji,
         twenty.left(19) + emoji},
        {"an emoji past the 20th character goes whole", twenty, -1, "", emoji, twenty},
        {"an emoji at the start of a full field stays whole", twenty, 0, "", emoji,
         emoji + twenty.left(19)},
    };
    buildAndFill();
    showWindow();
    QLineEdit* entry = ui->widgets().Entry1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entry->setText(c.before);
        // Both the cursor position and size() count UTF-16 units, so size() is the end of the
        // text.
        entry->setCursorPosition(c.cursor < 0 ? entry->text().size() : c.cursor);
        if (!c.typed.isEmpty())
            QTest::keyClicks(entry, c.typed);
        // The paste goes through the clipboard and the key shortcut, the way an operator does it.
        // The ASSERT on the clipboard separates a platform that did not take the text from a field
        // that cut it wrongly.
        if (!c.pasted.isEmpty()) {
            QGuiApplication::clipboard()->setText(c.pasted);
            ASSERT_EQ(QGuiApplication::clipboard()->text(), c.pasted);
            QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
        }
        EXPECT_EQ(ui->referenceText(), c.after);
        // Counted in characters on purpose: 19 letters and an emoji are 21 UTF-16 units but 20
        // characters, and must be accepted.
        EXPECT_LE(characterCount(ui->referenceText()), 20);
    }
    // None of the typing or pasting above may run the Start command; that takes Return or the
    // button.
    EXPECT_EQ(startSessionCalls, 0);
}

// The emoji is a surrogate pair, so "a", emoji, "b" is 4 UTF-16 units but 3 characters. Cutting
// after 2 characters must take 3 units, as a cut after 2 units would leave half an emoji.
TEST(ReferenceCharacters, CountsAndCutsWholeCharacters)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    EXPECT_EQ(characterCount(""), 0);
    EXPECT_EQ(characterCount("RN1"), 3);
    EXPECT_EQ(characterCount(emoji), 1);
    EXPECT_EQ(characterCount("a" + emoji + "b"), 3);
    EXPECT_EQ(firstCharacters("a" + emoji + "b", 2), "a" + emoji);
    EXPECT_EQ(firstCharacters("a" + emoji + "b", 1), "a");
    // A limit beyond the end returns the whole text, without padding.
    EXPECT_EQ(firstCharacters("RN1", 20), "RN1");
    // A lone surrogate counts as one character and is kept as it is.
    EXPECT_EQ(characterCount(QString(QChar(0xD83D))), 1);
}

// No widget has the keyboard focus when the window is shown, the first time
// or again after a session: a type-0 pedal's "a" must not land in the field.
TEST_F(StartWindowTest, NoWidgetHasTheFocusWhenTheWindowIsShown)
{
    buildAndFill();
    showWindow();
    ui->window()->activateWindow();
    // Only a widget in the active window can have the keyboard focus. Without this wait the checks
    // for no focus would pass even if the field had been given it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui->window()));
    QLineEdit* entry = ui->widgets().Entry1;
    EXPECT_FALSE(entry->hasFocus());
    // Both states are accepted: no focus widget at all, or the window itself, neither of which
    // takes text.
    EXPECT_TRUE(QApplication::focusWidget() == nullptr ||
                QApplication::focusWidget() == ui->window());
    // The key goes where the keyboard would send it: to the focus widget if there is one, else to
    // the window.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : ui->window(),
                    Qt::Key_A);
    EXPECT_EQ(ui->referenceText(), QString());

    // Tab gives the focus to the first widget in creation order.
    QTest::keyClick(ui->window(), Qt::Key_Tab);
    EXPECT_TRUE(entry->hasFocus());

    // The operator typed into the field; the session ran; the window is back.
    QTest::keyClicks(entry, QStringLiteral("RN1"));
    ui->hide();
    ui->show();
    ui->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui->window()));
    // The field had the focus when the window was hidden, and Qt would be free to give it back;
    // show must have taken it away.
    EXPECT_FALSE(entry->hasFocus());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : ui->window(),
                    Qt::Key_A);
    // Empty proves two things at once: the earlier "RN1" was dropped by show, and the new "a" did
    // not land in the field.
    EXPECT_EQ(ui->referenceText(), QString());
}

// showSources runs inside End Session's command: it draws without running
// other events, which could start a command in the middle of it.
TEST_F(StartWindowTest, FillingTheDropDownRunsNoOtherEvent)
{
    buildAndFill();
    showWindow();
    // A zero timer fires as soon as events are processed, so it reveals whether showSources turns
    // the event loop anywhere inside.
    bool ranInside = false;
    QTimer::singleShot(0, ui->window(), [&] { ranInside = true; });
    ui->showSources({"USB Camera", "Webcam"});
    EXPECT_FALSE(ranInside);
    // The empty list is tried as well, since it takes a different way through the function and
    // must keep the same rule.
    ui->showSources({});
    EXPECT_FALSE(ranInside);
    // Now the loop does run and the timer must fire. Without this, a timer that never worked would
    // make the two checks above pass for nothing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ranInside; }));
}

// A name longer than the field shows its beginning, not its end.
TEST_F(StartWindowTest, LongSourceNameShowsItsBeginning)
{
    buildAndFill();
    showWindow();
    const std::string longName = "Test pattern 1920x1080 30 fps with a long name";
    ui->showSources({longName, "Webcam"});
    QLineEdit* shown = ui->widgets().TCombobox1->lineEdit();
    EXPECT_EQ(shown->text(), QString::fromStdString(longName));
    // QLineEdit scrolls so that its cursor is visible and puts the cursor at the end when text is
    // set. Position 0 therefore stands for the beginning being shown.
    EXPECT_EQ(shown->cursorPosition(), 0);
    // Chosen by the operator from the list, and back again.
    ui->widgets().TCombobox1->setCurrentIndex(1);
    // The detour through position 1 is needed: setting the index that is already current changes
    // nothing, so the text would not be set anew.
    ui->widgets().TCombobox1->setCurrentIndex(0);
    EXPECT_EQ(shown->cursorPosition(), 0) << "the field scrolls to where its cursor is";
}

// The commands here are counters from the fixture, so the test sees which widget runs which
// command without a session starting. The counts add up through the test; each step expects one
// more than the last.
TEST_F(StartWindowTest, ReturnAndButtonsRunTheControllerCommands)
{
    buildAndFill();
    showWindow();
    const StartWidgets& w = ui->widgets();

    QTest::keyClicks(w.Entry1, QStringLiteral("RN42"));
    QTest::keyClick(w.Entry1, Qt::Key_Return);
    EXPECT_EQ(startSessionCalls, 1);
    // The Enter key of the number pad is a key of its own in Qt and must start a session just as
    // Return does.
    QTest::keyClick(w.Entry1, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(startSessionCalls, 2);
    // Starting leaves the reference where it is; emptying it is the work of show, when the window
    // comes back.
    EXPECT_EQ(ui->referenceText(), QStringLiteral("RN42"));

    QTest::mouseClick(w.Button2, Qt::LeftButton);
    EXPECT_EQ(startSessionCalls, 3);
    EXPECT_EQ(quitCalls, 0);

    QTest::mouseClick(w.btnQuit, Qt::LeftButton);
    EXPECT_EQ(quitCalls, 1);
    // Quit must not touch the Start counter, as Start did not touch the Quit counter above.
    EXPECT_EQ(startSessionCalls, 3);
}

// close() returns false because the window refuses the close event and runs the Quit command
// instead. Whether the window goes away is then up to that command, and the one in the fixture
// only counts.
TEST_F(StartWindowTest, CloseBoxRunsQuitAndTheWindowStays)
{
    buildAndFill();
    showWindow();
    EXPECT_FALSE(ui->window()->close());
    EXPECT_EQ(quitCalls, 1);
    EXPECT_TRUE(ui->window()->isVisible());
    EXPECT_EQ(startSessionCalls, 0);
}

// Browse accepts an answer from 3 characters on, one fewer than the stored path needs to be shown
// at start-up: "D:" is ignored, "D:\" is taken here. A line feed or carriage return is refused
// with a warning, and the field keeps its old text.
TEST_F(StartWindowTest, BrowsePutsTheChosenFolderIntoTheDestinationField)
{
    const QString stored = QStringLiteral("/cases/stored");
    store(stored, QStringLiteral("0"));
    buildAndFill();
    showWindow();
    const QString lineBreak =
        QStringLiteral("The destination folder's name cannot contain a line break.");

    struct Case {
        const char* name;
        // A null QString is the answer of a cancelled chooser.
        QString answer;
        QString destination;
        bool warned;
    };
    const Case cases[] = {
        {"cancelled", QString(), stored, false},
        {"two characters are ignored", QStringLiteral("D:"), stored, false},
        {"a drive root of three characters", QStringLiteral("D:\\"), QStringLiteral("D:\\"), false},
        {"a folder with native separators", QStringLiteral("C:\\Cases\\2024"),
         QStringLiteral("C:\\Cases\\2024"), false},
        {"a folder", QStringLiteral("/media/cases/ward 4"), QStringLiteral("/media/cases/ward 4"),
         false},
        {"line feed in the name", QStringLiteral("/media/a\nb"), stored, true},
        {"carriage return in the name", QStringLiteral("/media/a\rb"), stored, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the stored path again, so "unchanged" can be told from a text left
        // by the case before. startFolders is deliberately not cleared, as the total is compared
        // at the end.
        ui->widgets().Entry2->setText(stored);
        dialogs.folderAnswer = c.answer;
        dialogs.warnings.clear();
        clearOutput();

        QTest::mouseClick(ui->widgets().Button1, Qt::LeftButton);

        ASSERT_FALSE(dialogs.startFolders.isEmpty());
        // The chooser opens in the working directory of the process, not in the folder the field
        // shows.
        EXPECT_EQ(dialogs.startFolders.last(), QDir::currentPath());
        // The raw answer is written in every case, even when cancelled (an empty line) or refused.
        // The whole text is compared instead of its lines because an answer with a line feed would
        // be split in two.
        EXPECT_EQ(out.str(), "startui_support.Browse2\n" + c.answer.toStdString() + "\n");
        EXPECT_EQ(ui->destinationText(), c.destination);
        EXPECT_TRUE(ui->widgets().Entry2->isReadOnly());
        if (c.warned) {
            // An ASSERT, since the next lines read the first warning.
            ASSERT_EQ(dialogs.warnings.size(), 1u);
            EXPECT_EQ(dialogs.warnings[0].first, QStringLiteral("Warning"));
            EXPECT_EQ(dialogs.warnings[0].second, lineBreak);
        } else {
            EXPECT_TRUE(dialogs.warnings.empty());
        }
        // The folder is stored by the next pedal press or Start Session.
        EXPECT_EQ(settings->getParam(QStringLiteral("path")), stored);
    }
    // One chooser for each click: no case may open a second one, for example after a warning.
    EXPECT_EQ(dialogs.startFolders.size(), static_cast<qsizetype>(std::size(cases)));
}

// The steps build on each other, without a reset in between. Pressing the button of the type
// already set must not toggle it off: "type 1 again" expects the same images and writes its line
// once more.
TEST_F(StartWindowTest, PedalButtonsStoreTheTypeAndSwapTheImages)
{
    store(QStringLiteral("/cases/dest"), QStringLiteral("0"));
    buildAndFill();
    showWindow();
    const StartWidgets& w = ui->widgets();

    struct Step {
        const char* name;
        QPushButton* button;
        QString destination;
        std::string type;
        QString firstImage;
        QString secondImage;
    };
    const Step steps[] = {
        {"type 1", w.btnFP2, QStringLiteral("/cases/dest"), "1", "FP10.png", "FP21.png"},
        {"type 1 again", w.btnFP2, QStringLiteral("/cases/dest"), "1", "FP10.png", "FP21.png"},
        {"back to type 0", w.btnFP1, QStringLiteral("/cases/dest"), "0", "FP11.png", "FP20.png"},
        {"empty destination stores an empty path", w.btnFP2, QString(), "1", "FP10.png",
         "FP21.png"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A press stores the destination along with the type. The field is therefore set before
        // each click, and an empty field must overwrite the stored path with an empty one.
        w.Entry2->setText(step.destination);
        clearOutput();

        QTest::mouseClick(step.button, Qt::LeftButton);

        EXPECT_EQ(outputLines(), std::vector<std::string>{step.type});
        EXPECT_EQ(controller->getFootPedalType().text, step.type);
        // The type must arrive in both places: the controller uses it in this run, the settings
        // file carries it to the next.
        EXPECT_EQ(settings->getParam(QStringLiteral("FootPedalType")).toStdString(), step.type);
        EXPECT_EQ(settings->getParam(QStringLiteral("path")), step.destination);
        expectPedalImages(step.firstImage, step.secondImage);
        EXPECT_TRUE(err.str().empty()) << err.str();
    }
}

TEST_F(StartWindowTest, PedalPressWhoseSettingsWriteFailsStillTakesEffect)
{
    // The window has to be built while the file is still readable, because build itself stops with
    // an error when it cannot read the settings.
    buildAndFill();
    // A folder where the settings file should be: neither read nor written.
    ASSERT_TRUE(QFile::remove(settingsPath()));
    ASSERT_TRUE(QDir().mkpath(settingsPath()));

    // Called directly, without a shown window; the buttons are covered by the test above.
    ui->choosePedalType1();

    EXPECT_FALSE(err.str().empty());
    // The message has to name the file, so that whoever reads the diagnostics can find it.
    EXPECT_NE(err.str().find("config.txt"), std::string::npos) << err.str();
    EXPECT_EQ(outputLines(), std::vector<std::string>{"1"});
    // The failed write is reported but not fatal: the type is still printed, handed to the
    // controller and shown by the images.
    EXPECT_EQ(controller->getFootPedalType().text, "1");
    expectPedalImages(QStringLiteral("FP10.png"), QStringLiteral("FP21.png"));
}

TEST_F(StartWindowTest, Show2EmptiesTheReferenceFieldAndKeepsTheRest)
{
    store(QStringLiteral("/cases/dest"), QStringLiteral("1"));
    buildAndFill();
    showWindow();
    // Neither name holds a preferred fragment, so position 0 is selected first; the choice of 1
    // below differs from it and would be noticed if show selected anew.
    ui->showSources({"USB Camera", "Webcam"});
    QTest::keyClicks(ui->widgets().Entry1, QStringLiteral("RN77"));
    ui->widgets().TCombobox1->setCurrentIndex(1);

    ui->hide();
    EXPECT_FALSE(ui->window()->isVisible());
    EXPECT_EQ(quitCalls, 0) << "hiding is no close";

    ui->show();
    EXPECT_TRUE(ui->window()->isVisible());
    EXPECT_EQ(ui->referenceText(), QString());
    EXPECT_EQ(ui->destinationText(), QStringLiteral("/cases/dest"));
    EXPECT_EQ(ui->sourceIndex(), 1);
    EXPECT_EQ(ui->widgets().TCombobox1->count(), 2);
    EXPECT_EQ(controller->getFootPedalType().text, "1");
    expectPedalImages(QStringLiteral("FP10.png"), QStringLiteral("FP21.png"));
}
