// The key codes of the full-screen view and the window itself, driven from
// a capture thread as the capture loop drives it.

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTest>

#include <future>

#include "session_fixture.h"
#include "ui/kit/latest_mailbox.h"
#include "ui/sessionwindow/full_screen_window.h"
#include "ui/sessionwindow/key_codes.h"

// Each case goes through both overloads of keyCodeFor, which must agree: one gets only key and
// text, the other a whole event with modifiers.
TEST(KeyCodes, TheCodesTheKeyPollCompares)
{
    struct KeyCase {
        const char* name;
        int key;
        QString text;
        Qt::KeyboardModifiers modifiers;
        int code;
    };
    // Typed text decides between cases of one key: Key_A gives 97 with "a" and 65 with "A". Where
    // the text is a control character or empty, as with Ctrl+a and Ctrl+1, the code must come from
    // the key instead. Function keys step by 0x10000, so F1 at 0x700000 puts F9 at 0x780000.
    const KeyCase cases[] = {
        {"a", Qt::Key_A, "a", {}, 97},
        {"b", Qt::Key_B, "b", {}, 98},
        {"c", Qt::Key_C, "c", {}, 99},
        {"capital A", Qt::Key_A, "A", Qt::ShiftModifier, 65},
        {"Ctrl+a (control character typed)", Qt::Key_A, QString(QChar(1)), Qt::ControlModifier, 97},
        {"F9", Qt::Key_F9, "", {}, 0x780000},
        {"F10", Qt::Key_F10, "", {}, 0x790000},
        {"F12", Qt::Key_F12, "", {}, 0x7B0000},
        {"F1", Qt::Key_F1, "", {}, 0x700000},
        {"Ctrl+F12 is F12", Qt::Key_F12, "", Qt::ControlModifier, 0x7B0000},
        {"Ctrl+F9 is F9", Qt::Key_F9, "", Qt::ControlModifier, 0x780000},
        {"Esc", Qt::Key_Escape, QString(QChar(27)), {}, 27},
        {"Return", Qt::Key_Return, "\r", {}, 13},
        {"space", Qt::Key_Space, " ", {}, 32},
        {"digit 1", Qt::Key_1, "1", {}, 49},
        {"Ctrl+1 (no text)", Qt::Key_1, "", Qt::ControlModifier, 49},
        {"left arrow", Qt::Key_Left, "", {}, 0x250000},
        {"Delete", Qt::Key_Delete, "", {}, 0x2E0000},
        {"Ctrl alone gives no code", Qt::Key_Control, "", Qt::ControlModifier, -1},
        {"Shift alone gives no code", Qt::Key_Shift, "", Qt::ShiftModifier, -1},
        {"Pause", Qt::Key_Pause, "", {}, 0x130000},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyCodeFor(c.key, c.text), c.code);
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.text);
        // The mask in the next check stays clear of 27 for the other kinds of code too: 0x780000
        // has a zero low byte, and -1 masks to 255.
        EXPECT_EQ(keyCodeFor(event), c.code);
        // Only the Esc key has 27 in its lowest 8 bits among these.
        EXPECT_EQ((keyCodeFor(event) & 0xFF) == 27, c.key == Qt::Key_Escape);
    }
    // The same codes in decimal: 0x7B0000 is 123 * 65536 = 8060928.
    EXPECT_EQ(functionKeyCode(12), 8060928);
    EXPECT_EQ(functionKeyCode(9), 7864320);
    EXPECT_EQ(functionKeyCode(10), 7929856);
}

class FullScreen : public ::testing::Test {
  protected:
    // The window goes first, then the events still posted are run, so they don't spill over into
    // the next test.
    void TearDown() override
    {
        window.reset();
        QCoreApplication::processEvents();
    }

    // Waits because the widget may appear only some time after open() returns. Gives null on
    // timeout, which callers must check with ASSERT_NE before using the pointer.
    FullScreenWidget* openedWidget()
    {
        return waitUntil([&] { return window->widget() && window->widget()->isVisible(); })
                   ? window->widget()
                   : nullptr;
    }

    std::unique_ptr<FullScreenWindow> window = std::make_unique<FullScreenWindow>();
};

TEST_F(FullScreen, CaptureThreadOpensShowsReadsKeysAndCloses)
{
    // BGR as the capture loop has it: blue 10, green 20, red 200.
    const cv::Mat frame(600, 1067, CV_8UC3, cv::Scalar(10, 20, 200));
    std::promise<void> shown;
    std::vector<int> keys;
    // Declared after the promise and the key list, so if an ASSERT returns early the jthread is
    // joined before they are destroyed; that can last until its key waits run out.
    std::jthread capture([&] {
        window->open();
        window->open(); // every pass asks; only the first counts
        window->show(frame);
        shown.set_value();
        for (int i = 0; i < 2; ++i)
            keys.push_back(window->waitKey(30000));
        window->close();
    });
    // This blocks the GUI thread without running events, so open() and show() must return without
    // its help; if either waited for the GUI thread, both threads would hang here.
    shown.get_future().wait();

    FullScreenWidget* widget = openedWidget();
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->windowTitle(), "fullcreen");
    EXPECT_TRUE(widget->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(widget->windowState().testFlag(Qt::WindowFullScreen));
    ASSERT_TRUE(waitUntil([&] { return !widget->image().isNull(); }));
    EXPECT_EQ(widget->image().pixelColor(0, 0), QColor(200, 20, 10)); // now RGB

    QTest::keyClick(widget, 'a');
    QTest::keyClick(widget, Qt::Key_Escape);
    // The key list is written by the capture thread without a lock, so it may be read only after
    // this join.
    capture.join();
    EXPECT_EQ(keys, (std::vector<int>{97, 27}));
    ASSERT_TRUE(waitUntil([&] { return window->widget() == nullptr; }));
}

// The window manager's close (or Alt+F4 through it) is the operator's Esc:
// the key poll gets 27, and the window stays until the capture loop closes
// it, after which Full screen opens it again.
TEST_F(FullScreen, CloseFromOutsideIsTakenAsEscape)
{
    window->open();
    FullScreenWidget* widget = openedWidget();
    ASSERT_NE(widget, nullptr);

    // QWidget::close() returns false when the widget ignores the close event.
    EXPECT_FALSE(widget->close()) << "the close is the capture loop's to make";
    EXPECT_TRUE(widget->isVisible());
    // The close came before this wait began, so its code must have been queued for the poll to
    // find.
    std::thread capture([&] { EXPECT_EQ(window->waitKey(30000), kEscapeKeyCode); });
    capture.join();

    // What the capture loop does on Esc.
    window->close();
    ASSERT_TRUE(waitUntil([&] { return window->widget() == nullptr; }));
    window->open();
    EXPECT_NE(openedWidget(), nullptr) << "Full screen cannot open the view again";
}

TEST_F(FullScreen, WaitKeyGivesMinusOneWhenNoKeyCame)
{
    window->open();
    ASSERT_NE(openedWidget(), nullptr);
    std::thread capture([&] { EXPECT_EQ(window->waitKey(20), -1); });
    capture.join();
    // Unlike OpenCV's waitKey, where 0 waits for ever, 0 here returns at once. A blocking wait
    // would hang the test, as this call is on the GUI thread.
    EXPECT_EQ(window->waitKey(0), -1);
}

TEST_F(FullScreen, KeysWaitUntilReadAndReopeningEmptiesTheQueue)
{
    window->open();
    FullScreenWidget* widget = openedWidget();
    ASSERT_NE(widget, nullptr);
    QTest::keyClick(widget, 'c');
    QTest::keyClick(widget, Qt::Key_F12, Qt::ControlModifier);
    window->open(); // already open: the keys stay
    // Gives work posted by the second open() its chance to run, so the next check would notice if
    // it had emptied the queue. The read then takes the oldest key, the 'c'.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->waitKey(0), 99);

    window->close();
    ASSERT_TRUE(waitUntil([&] { return window->widget() == nullptr; }));
    window->open();
    ASSERT_NE(openedWidget(), nullptr);
    EXPECT_EQ(window->waitKey(0), -1); // the F12 left over is gone
}

TEST_F(FullScreen, FrameIsScaledToTheScreenWithItsAspectRatio)
{
    window->open();
    FullScreenWidget* widget = openedWidget();
    ASSERT_NE(widget, nullptr);
    window->show(cv::Mat(600, 1067, CV_8UC3, cv::Scalar(0, 255, 0)));
    ASSERT_TRUE(waitUntil([&] { return !widget->image().isNull(); }));
    // The window can be visible before it has its final size, and the positions below are computed
    // from that size.
    ASSERT_TRUE(waitUntil([&] { return widget->size() == widget->screen()->size(); }));

    const QImage drawn = widget->grab().toImage();
    // On an 800 x 800 screen the frame fits as 800 x 449, so top is (800 - 449) / 2 = 175 and left
    // is 0: black bands above and below, and the side check is skipped.
    const QSize fitted = QSize(1067, 600).scaled(widget->size(), Qt::KeepAspectRatio);
    const int top = (widget->height() - fitted.height()) / 2;
    const int left = (widget->width() - fitted.width()) / 2;
    EXPECT_EQ(drawn.pixelColor(widget->width() / 2, widget->height() / 2), QColor(0, 255, 0));
    EXPECT_EQ(drawn.pixelColor(left + 2, top + 2), QColor(0, 255, 0));
    if (top > 1) {
        EXPECT_EQ(drawn.pixelColor(widget->width() / 2, top / 2), QColor(Qt::black));
    }
    if (left > 1) {
        EXPECT_EQ(drawn.pixelColor(left / 2, widget->height() / 2), QColor(Qt::black));
    }
}

TEST_F(FullScreen, BurstOfFramesKeepsOneWaiting)
{
    window->open();
    ASSERT_NE(openedWidget(), nullptr);
    std::thread capture([&] {
        cv::Mat frame(600, 1067, CV_8UC3);
        for (int i = 0; i < 100; ++i) {
            frame.setTo(cv::Scalar(i % 256, 0, 0));
            window->show(frame);
        }
    });
    capture.join();
    // The GUI thread sat in join() and ran no events, so the frames handed over are still waiting
    // to be taken.
    EXPECT_TRUE(window->mailbox().postPending());
    ASSERT_TRUE(waitUntil([&] { return !window->mailbox().postPending(); }));
    // The last frame wins: i = 99 went into the first channel, blue in BGR, and so comes out as
    // blue 99 in RGB.
    EXPECT_EQ(window->widget()->image().pixelColor(0, 0), QColor(0, 0, 99));
}

// Qt sends ShortcutOverride before it tries shortcuts; a widget that accepts it gets the key as an
// ordinary press instead.
TEST_F(FullScreen, EveryShortcutOverrideIsAccepted)
{
    window->open();
    FullScreenWidget* widget = openedWidget();
    ASSERT_NE(widget, nullptr);
    for (int key : {int(Qt::Key_F10), int(Qt::Key_A), int(Qt::Key_Escape)}) {
        QKeyEvent override(QEvent::ShortcutOverride, key, Qt::ControlModifier);
        // Starts out ignored, so an accepted flag afterwards can only come from the widget.
        override.ignore();
        QCoreApplication::sendEvent(widget, &override);
        EXPECT_TRUE(override.isAccepted()) << key;
    }
}

class FullScreenWithSessionWindow : public SessionFixture {};

TEST_F(FullScreenWithSessionWindow, ApplicationWideCtrlF10LeavesTheFullScreenKeysAlone)
{
    pedalType = "1";
    build();
    view->show();
    FullScreenWindow fullScreen;
    fullScreen.open();
    ASSERT_TRUE(waitUntil([&] { return fullScreen.widget() && fullScreen.widget()->isVisible(); }));
    // The session window is shown as well, so its shortcuts compete for this key; the full-screen
    // widget has to claim it first.
    QTest::keyClick(fullScreen.widget(), Qt::Key_F10, Qt::ControlModifier);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(fullScreen.waitKey(0), 0x790000); // Ctrl itself queued nothing
    // A second read proves that the key click left exactly one code in the queue.
    EXPECT_EQ(fullScreen.waitKey(0), -1);
}
