// The shortcut keys of the session window for each foot pedal type, and
// how a type change rebinds them at the next show.

#include <QPushButton>
#include <QTest>

#include "session_fixture.h"

namespace {

// Sends key presses to a window and compares the commands that ran with a shared table of cases.
// Each case carries its own way to press the key and the command it fires under the pedal type
// that binds it; the tests pick the rows that apply to their type and expect nothing from the
// rest. The window reads pedalType through a callback, so a test changes the variable and then
// hides and shows the window to make the change count. The recorded commands in ran are shared by
// all presses of a test and must be cleared before each check.
struct KeyCase {
    const char* name;
    std::function<void(QWidget*)> press;
    const char* fires; // nullptr: nothing runs
};

void pressLetter(QWidget* target, char letter)
{
    QTest::keyClick(target, letter);
}

const std::vector<KeyCase>& keyCases()
{
    // The rows with nullptr fire under no type and catch bindings that are too wide, such as F12
    // without Ctrl. An added Shift, by contrast, does not stop Ctrl+F12.
    static const std::vector<KeyCase> cases = {
        {"a", [](QWidget* w) { pressLetter(w, 'a'); }, "takePictureFromKey"},
        {"b", [](QWidget* w) { pressLetter(w, 'b'); }, "recordFromKey"},
        {"c", [](QWidget* w) { pressLetter(w, 'c'); }, "stopFromKey"},
        {"capital A", [](QWidget* w) { pressLetter(w, 'A'); }, nullptr},
        {"d", [](QWidget* w) { pressLetter(w, 'd'); }, nullptr},
        {"Ctrl+F12", [](QWidget* w) { QTest::keyClick(w, Qt::Key_F12, Qt::ControlModifier); },
         "takePictureFromKey"},
        {"Ctrl+F9", [](QWidget* w) { QTest::keyClick(w, Qt::Key_F9, Qt::ControlModifier); },
         "recordFromKey"},
        {"Ctrl+F10", [](QWidget* w) { QTest::keyClick(w, Qt::Key_F10, Qt::ControlModifier); },
         "stopFromKey"},
        {"Ctrl+Shift+F12",
         [](QWidget* w) {
             QTest::keyClick(w, Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
         },
         "takePictureFromKey"},
        {"F12 without Ctrl", [](QWidget* w) { QTest::keyClick(w, Qt::Key_F12); }, nullptr},
        {"F10 without Ctrl", [](QWidget* w) { QTest::keyClick(w, Qt::Key_F10); }, nullptr},
    };
    return cases;
}

bool isLetterCase(const KeyCase& c)
{
    // Goes by the length of the name, so renaming a case can change its group. "d" counts as a
    // letter too, but its own nullptr keeps it silent.
    return std::string(c.name).size() == 1;
}

bool isFunctionCase(const KeyCase& c)
{
    // Matches at position 0 only, so "F12 without Ctrl" stays out although it contains the word.
    return std::string(c.name).rfind("Ctrl", 0) == 0;
}

} // namespace

class ShortcutKeys : public SessionFixture {
  protected:
    // Presses a key into the window (or one of its buttons) and returns the
    // commands it ran.
    std::vector<std::string> press(const KeyCase& c, QWidget* target)
    {
        ran.clear();
        c.press(target);
        return ran;
    }

    std::vector<std::string> expected(const char* command) const
    {
        // A std::string must not be made from nullptr, hence the separate empty list.
        return command ? std::vector<std::string>{command} : std::vector<std::string>{};
    }
};

TEST_F(ShortcutKeys, Type0BindsTheLettersOnly)
{
    pedalType = "0";
    build();
    view->show();
    // The letters must also work when the key goes to a button inside the window.
    for (QWidget* target : {static_cast<QWidget*>(view->window()),
                            static_cast<QWidget*>(view->widgets().btnRestart)}) {
        for (const KeyCase& c : keyCases()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(press(c, target), expected(isLetterCase(c) ? c.fires : nullptr));
        }
    }
}

TEST_F(ShortcutKeys, Type1BindsCtrlWithTheFunctionKeysOnly)
{
    pedalType = "1";
    build();
    view->show();
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(press(c, view->window()), expected(isFunctionCase(c) ? c.fires : nullptr));
    }
}

TEST_F(ShortcutKeys, Type1CtrlF10FiresFromAnotherWindowEvenWithTheSessionWindowHidden)
{
    pedalType = "1";
    build();
    view->show();
    // Leaves only a binding that reaches beyond the session window able to answer.
    view->hide();
    QWidget startWindow;
    startWindow.show();
    ran.clear();
    QTest::keyClick(&startWindow, Qt::Key_F10, Qt::ControlModifier);
    EXPECT_EQ(ran, std::vector<std::string>{"stopFromKey"});

    // The window's own keys stay with the window.
    ran.clear();
    QTest::keyClick(&startWindow, Qt::Key_F12, Qt::ControlModifier);
    QTest::keyClick(&startWindow, Qt::Key_F9, Qt::ControlModifier);
    EXPECT_TRUE(ran.empty());
}

TEST_F(ShortcutKeys, LettersDoNotFireInAnotherWindow)
{
    pedalType = "0";
    build();
    view->show();
    QWidget startWindow;
    startWindow.show();
    ran.clear();
    QTest::keyClick(&startWindow, 'a');
    // Under type 0 even Ctrl+F10, application-wide under type 1, must do nothing.
    QTest::keyClick(&startWindow, Qt::Key_F10, Qt::ControlModifier);
    EXPECT_TRUE(ran.empty());
}

TEST_F(ShortcutKeys, TypeChangeTakesEffectAtTheNextShowAndRemovesTheOldKeys)
{
    pedalType = "1";
    build();
    view->show();
    QWidget startWindow;
    startWindow.show();

    // The window must be hidden first so that the next show is a real one, which is when the type
    // is read again.
    view->hide();
    pedalType = "0";
    view->show();
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(std::string("type 1 -> 0, ") + c.name);
        EXPECT_EQ(press(c, view->window()), expected(isLetterCase(c) ? c.fires : nullptr));
    }
    // Type 0 also takes the application-wide Ctrl+F10 away.
    ran.clear();
    QTest::keyClick(&startWindow, Qt::Key_F10, Qt::ControlModifier);
    EXPECT_TRUE(ran.empty());

    // The way back shows that keys once removed can be bound again, and that the letters go in
    // turn.
    view->hide();
    pedalType = "1";
    view->show();
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(std::string("type 0 -> 1, ") + c.name);
        EXPECT_EQ(press(c, view->window()), expected(isFunctionCase(c) ? c.fires : nullptr));
    }
}

TEST_F(ShortcutKeys, AnUnknownTypeBindsNothingAndRemovesNothing)
{
    pedalType = "7";
    build();
    view->show();
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(std::string("built with type 7, ") + c.name);
        // With no earlier type to fall back on, every row must stay silent.
        EXPECT_EQ(press(c, view->window()), expected(nullptr));
    }

    view->hide();
    pedalType = "0";
    view->show();
    // Type 0 has bound its letters by now; type 2 must leave them working, so the letter rows
    // still fire below.
    view->hide();
    pedalType = "2";
    view->show();
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(std::string("type 0 then 2, ") + c.name);
        EXPECT_EQ(press(c, view->window()), expected(isLetterCase(c) ? c.fires : nullptr));
    }
}
