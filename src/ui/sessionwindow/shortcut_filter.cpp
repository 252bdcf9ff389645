/*
 * Turns key presses in the application's windows into session commands. eventFilter() matches a
 * press against kPedalKeys under the current keySet, and commandFor() picks the function to run.
 * The commands are held by reference, so a replaced one counts from the next press.
 */
#include "ui/sessionwindow/shortcut_filter.h"

#include <QKeyEvent>
#include <QWidget>

#include "ports/foot_pedal.h"
#include "ui/sessionwindow/full_screen_window.h"

namespace {

const std::function<void()>* commandFor(const SessionWindowCommands& commands, PedalCommand command)
{
    switch (command) {
    case PedalCommand::TakePicture:
        return &commands.takePictureFromKey;
    case PedalCommand::Record:
        return &commands.recordFromKey;
    case PedalCommand::Stop:
        return &commands.stopFromKey;
    case PedalCommand::None:
        break;
    }
    return nullptr;
}

} // namespace

ShortcutFilter::ShortcutFilter(const QWidget* sessionWindow, const SessionWindowCommands& commands)
    : m_sessionWindow(sessionWindow), m_commands(commands)
{
}

bool ShortcutFilter::eventFilter(QObject* watched, QEvent* event)
{
    // The widget test makes the cast below valid.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    QWidget* window = static_cast<QWidget*>(watched)->window();
    if (window->property(kOwnKeyPollProperty).toBool())
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool onSessionWindow = window == m_sessionWindow;
    const bool control = key->modifiers().testFlag(Qt::ControlModifier);

    const std::function<void()>* command = nullptr;
    for (const PedalKey& pedal : kPedalKeys) {
        // In set 1 a functionKey of 10 gives Qt::Key_F1 + 9, which is F10. In set 0 the typed text
        // must equal the letter, so its case counts.
        const bool typed = keySet == 0 ? onSessionWindow && key->text() == QLatin1Char(pedal.letter)
                           : keySet == 1
                               ? control && key->key() == Qt::Key_F1 + pedal.functionKey - 1 &&
                                     (onSessionWindow || pedal.command == PedalCommand::Stop)
                               : false;
        if (typed)
            command = commandFor(m_commands, pedal.command);
    }
    // Null means that no binding matched and the event travels on; a matched binding with an empty
    // function is still consumed.
    if (!command)
        return false;
    // Consumed: the key is not handed on to the parents, so it fires once.
    if (*command)
        (*command)();
    return true;
}
