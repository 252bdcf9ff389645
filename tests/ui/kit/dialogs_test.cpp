// The program's boxes as an operator answers them with the keyboard and the
// close box: the OK/Cancel question takes Return as OK.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "ui/kit/dialogs.h"

namespace {

// Runs `answer` on the box once it is shown (from inside its modal loop).
void whenBoxShown(std::function<void(QMessageBox&)> answer)
{
    // Has to be called before the box opens, since the modal call blocks the test; the timer then
    // fires inside that call's event loop. The timer has no parent, so the callback itself must
    // dispose of it.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer = std::move(answer)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopped before the answer runs, so no later tick can answer a second time. Deletion is
        // deferred because this lambda is running inside the timer's own signal.
        poll->stop();
        poll->deleteLater();
        answer(*box);
    });
    poll->start(5);
}

struct ConfirmCase {
    const char* name;
    std::function<void(QMessageBox&)> answer;
    bool confirmed;
};

} // namespace

TEST(Confirm, ReturnConfirmsWhileEscapeAndTheCloseBoxCancel)
{
    const ConfirmCase cases[] = {
        {"Return presses OK, the default button",
         [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, true},
        {"Enter on the keypad presses OK too",
         [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Enter); }, true},
        {"Escape cancels", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
        {"the close box cancels", [](QMessageBox& box) { box.close(); }, false},
        {"a click on OK confirms", [](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); },
         true},
        {"a click on Cancel cancels",
         [](QMessageBox& box) { box.button(QMessageBox::Cancel)->click(); }, false},
    };
    QtDialogs dialogs;
    for (const ConfirmCase& c : cases) {
        SCOPED_TRACE(c.name);
        QString defaultText;
        // The button text is read before answering, as the answer closes the box. Capturing this
        // iteration's locals by reference works because the callback runs while confirm() is still
        // on the stack.
        whenBoxShown([&](QMessageBox& box) {
            if (box.defaultButton())
                defaultText = box.defaultButton()->text();
            c.answer(box);
        });
        EXPECT_EQ(
            dialogs.confirm("End Session", "Are you sure you would like to end this session?"),
            c.confirmed);
        // An empty text here means the box had no default button.
        EXPECT_EQ(defaultText, QStringLiteral("OK"));
    }
}
