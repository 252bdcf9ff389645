/*
 * Builds the session window once, hidden, and afterwards shows it, hides it and switches its key
 * set. build() makes the window first, then the widgets inside it, then the key filter that
 * watches the whole application. The other calls test for the object they need, so calling them
 * before build() does nothing. Buttons and the close box look their command up in m_commands at
 * each click, and the key filter holds a reference to that same member, so setCommands() may come
 * before or after build().
 */
#include "ui/sessionwindow/session_window.h"

#include <QApplication>
#include <QDir>

#include "ui/kit/attachment.h"
#include "ui/kit/latest_mailbox.h"
#include "ui/kit/theme.h"
#include "ui/sessionwindow/scrolled_tree_view.h"
#include "ui/sessionwindow/shortcut_filter.h"

SessionWindow::SessionWindow(Attachment& attachment, Diagnostics& diagnostics,
                             std::function<FootPedalType()> footPedalType, FileOpener opener)
    : m_attachment(attachment), m_diagnostics(diagnostics),
      m_footPedalType(std::move(footPedalType)),
      m_opener(opener ? std::move(opener) : FileOpener(openWithDesktop)),
      m_liveMailbox(std::make_unique<LatestMailbox<QImage>>(
          this, [this](QImage frame) { showLiveFrame(frame); }))
{
}

SessionWindow::~SessionWindow()
{
    // qApp is null once the application object is gone; there is then nothing to remove the filter
    // from.
    if (m_shortcuts && qApp)
        qApp->removeEventFilter(m_shortcuts.get());
}

void SessionWindow::setCommands(SessionWindowCommands commands)
{
    m_commands = std::move(commands);
}

SessionWindowCommands SessionWindow::forwarders()
{
    // The buttons call through these, so commands set later still count.
    const auto forward = [this](std::function<void()> SessionWindowCommands::*member) {
        // Captures which member to read, not the function in it. A slot that is empty at the click
        // makes the button do nothing.
        return [this, member] {
            if (const auto& command = m_commands.*member)
                command();
        };
    };
    // Filled by position: the order must follow the fields of SessionWindowCommands. They all have
    // the same type, so the compiler would accept two swapped entries.
    return {forward(&SessionWindowCommands::fullScreen),
            forward(&SessionWindowCommands::takePicture),
            forward(&SessionWindowCommands::toggleRecording),
            forward(&SessionWindowCommands::endSession),
            forward(&SessionWindowCommands::takePictureFromKey),
            forward(&SessionWindowCommands::recordFromKey),
            forward(&SessionWindowCommands::stopFromKey)};
}

void SessionWindow::build(QSize screen)
{
    if (m_window)
        return; // built once for the whole run
    m_window = std::make_unique<CloseBoxWindow>();
    // Hidden before anything goes in, so it is never seen at start-up.
    m_window->hide();
    try {
        theme::applyThemedStyle();
        const SessionLayout layout = chooseLayout(screen);
        const SessionGeometry g = sessionGeometry(layout);
        m_window->setFixedSize(session_geometry::kWindowWidth, g.windowHeight);
        m_window->move(session_geometry::kWindowPlace);
        m_window->setWindowTitle(QStringLiteral("Pelmor Viewer"));
        QPalette palette = m_window->palette();
        palette.setColor(QPalette::Window, QColor(theme::kWindowBackground));
        m_window->setPalette(palette);
        m_window->setAutoFillBackground(true);
        m_window->onClose = forwarders().endSession;
        m_window->setWindowIcon(m_attachment.icon("icon.ico"));
        m_widgets =
            std::make_unique<SessionWidgets>(m_window.get(), layout, m_attachment, forwarders());
    } catch (...) {
        // m_window must be null again before the exception leaves, or the early return at the top
        // would turn a second build() into a no-op.
        m_widgets.reset();
        m_window.reset();
        throw;
    }
    QObject::connect(m_widgets->Scrolledtreeview1, &ScrolledTreeView::leftDoubleClicked, this,
                     &SessionWindow::openSelectedCaptures);

    setHeader(QStringLiteral("Label"), QDir::toNativeSeparators(QDir::currentPath()));

    m_shortcuts = std::make_unique<ShortcutFilter>(m_window.get(), m_commands);
    qApp->installEventFilter(m_shortcuts.get());
    // The filter starts with key set -1, which matches no key, so the set is asked for at once.
    updateShortcutKey();

    // The stay-on-top flick; the window stays hidden.
    m_window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    m_window->setWindowFlag(Qt::WindowStaysOnTopHint, false);
}

void SessionWindow::hide()
{
    if (m_window)
        m_window->hide();
}

void SessionWindow::show()
{
    if (!m_window)
        return;
    // Puts the window back at its starting place, wherever the user had moved it.
    m_window->move(session_geometry::kWindowPlace);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    updateShortcutKey();
}

void SessionWindow::updateShortcutKey()
{
    if (!m_shortcuts || !m_footPedalType)
        return;
    // An unknown type binds nothing and removes nothing.
    const int keySet = m_footPedalType().keySet();
    // A set of 1 replaces an earlier 0, while a value such as 5 leaves the earlier set bound.
    if (keySet == 0 || keySet == 1)
        m_shortcuts->keySet = keySet;
}
