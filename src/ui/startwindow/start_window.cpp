#include "ui/startwindow/start_window.h"

#include "base/diagnostics.h"
#include "base/log_lines.h"
#include "ports/foot_pedal.h"
#include "ports/settings_store.h"
#include "ui/kit/attachment.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/theme.h"

#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include <algorithm>
#include <utility>

namespace {

constexpr int kWindowWidth = 793;
constexpr int kWindowHeight = 614;

// Runs `command` on every click; an empty command leaves the button idle
// until its owner connects one.
void connectCommand(QPushButton* button, std::function<void()> command)
{
    if (command)
        QObject::connect(button, &QPushButton::clicked, button,
                         [command = std::move(command)] { command(); });
}

// The footer labels: window colours, Arial 15, no style function of their own.
void footerLabel(QLabel* label, Qt::Alignment horizontal, const QString& text)
{
    label->setStyleSheet(theme::labelStyle(theme::kWindowBackground, theme::kWhite));
    label->setFont(theme::arial(15));
    label->setAlignment(horizontal | Qt::AlignVCenter);
    label->setText(text);
}

void setPedalImage(QPushButton* button, const QPixmap& image)
{
    button->setIcon(QIcon(image));
    button->setIconSize(image.size());
}

} // namespace

void initLabel(QLabel* label, const QString& text)
{
    label->setStyleSheet(theme::labelStyle(theme::kWindowBackground, theme::kWhite));
    label->setFont(theme::arial(22));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setText(text);
}

void initEntry(QLineEdit* entry)
{
    // Qt draws the insertion cursor in the text colour, so it is black too.
    entry->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: white; color: %1; }"
                       "QLineEdit:disabled { color: %2; }")
            .arg(QLatin1String(theme::kBlack), QLatin1String(theme::kDisabledText)));
    entry->setFont(theme::arial(14));
}

void initButton(QPushButton* button, std::function<void()> command, const QString& text)
{
    // The 1-pixel border is the focus ring: light grey at rest, black while
    // the button has the keyboard focus. Buttons take the focus from Tab
    // only, not from a click, so the ring marks keyboard navigation.
    button->setStyleSheet(theme::buttonStyle(theme::kButtonBackground, theme::kHoverBackground,
                                             theme::HoverStates::HoverAndPressed));
    button->setFont(theme::arial(14));
    button->setFocusPolicy(Qt::TabFocus);
    button->setText(text);
    connectCommand(button, std::move(command));
}

void initPedalButton(QPushButton* button, std::function<void()> command)
{
    // Only the image shows: window background, no border at rest, the same
    // colours under the mouse. The focus ring is drawn only while focused.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                       " padding: 0px; text-align: left; }"
                       "QPushButton:focus { border: 1px solid black; }"
                       "QPushButton:hover, QPushButton:pressed { background-color: %1; color: %3; }"
                       "QPushButton:disabled { color: %4; }")
            .arg(QLatin1String(theme::kWindowBackground), QLatin1String(theme::kWhite),
                 QLatin1String(theme::kBlack), QLatin1String(theme::kDisabledText)));
    button->setFlat(true);
    button->setFocusPolicy(Qt::TabFocus);
    connectCommand(button, std::move(command));
}

StartWidgets::StartWidgets(CloseBoxWindow* top_, SettingsStore& settings, Attachment& attachment,
                           Diagnostics& /*diagnostics*/)
    : top(top_)
{
    // Creation order is the Tab order.
    Label0 = new QLabel(top);
    Label0->setGeometry(0, 0, top->width(), 127);
    Label0->setPixmap(attachment.pixmap(QStringLiteral("StartTitle.png")));
    Label0->setAlignment(Qt::AlignCenter);

    Label1 = new QLabel(top);
    Label1->setGeometry(70, 180, 215, 36);
    initLabel(Label1, QStringLiteral("Reference No.:"));

    Label2 = new QLabel(top);
    Label2->setGeometry(70, 240, 215, 36);
    initLabel(Label2, QStringLiteral("Path:"));

    Label3 = new QLabel(top);
    Label3->setGeometry(70, 300, 215, 36);
    initLabel(Label3, QStringLiteral("Video Source:"));

    LabelCopyR = new QLabel(top);
    LabelCopyR->setGeometry(5, 584, 500, 24);
    footerLabel(LabelCopyR, Qt::AlignLeft, QStringLiteral("\u00a9 Pelmor Viewer developers"));

    LabelVer = new QLabel(top);
    LabelVer->setGeometry(655, 588, 130, 15);
    footerLabel(LabelVer, Qt::AlignRight, settings.getParam(QStringLiteral("version")));

    Entry1 = new QLineEdit(top);
    Entry1->setGeometry(297, 180, 270, 36);
    initEntry(Entry1);
    Entry1->setAlignment(Qt::AlignCenter);
    // The 20-character limit is limitReference's: QLineEdit's own counts UTF-16
    // units and refuses what is inserted instead of keeping the first 20.

    Entry2 = new QLineEdit(top);
    Entry2->setGeometry(297, 240, 270, 36);
    initEntry(Entry2);
    Entry2->clear();
    Entry2->setReadOnly(true);
    Entry2->setFocusPolicy(Qt::NoFocus);

    TCombobox1 = new QComboBox(top);
    TCombobox1->setGeometry(297, 300, 270, 36);
    TCombobox1->setEditable(true);
    // Typed text selects nothing and adds nothing: the list stays the
    // device list, whose positions are the device indexes.
    TCombobox1->setInsertPolicy(QComboBox::NoInsert);
    TCombobox1->setCompleter(nullptr);
    TCombobox1->setFont(theme::arial(14));
    TCombobox1->lineEdit()->setAlignment(Qt::AlignCenter);

    Button1 = new QPushButton(top);
    Button1->setGeometry(594, 240, 138, 36);
    initButton(Button1, {}, QStringLiteral("Browse"));

    Button2 = new QPushButton(top);
    Button2->setGeometry(538, 460, 194, 36);
    initButton(Button2, {}, QStringLiteral("Start Session"));

    btnQuit = new QPushButton(top);
    btnQuit->setGeometry(538, 514, 194, 36);
    initButton(btnQuit, {}, QStringLiteral("Quit"));

    const int footPedalType = settings.footPedalTypeNumber();
    imgFP10 = attachment.pixmap(QStringLiteral("FP10.png"));
    imgFP11 = attachment.pixmap(QStringLiteral("FP11.png"));
    imgFP20 = attachment.pixmap(QStringLiteral("FP20.png"));
    imgFP21 = attachment.pixmap(QStringLiteral("FP21.png"));

    btnFP1 = new QPushButton(top);
    btnFP1->setGeometry(297, 360, 250, 36);
    initPedalButton(btnFP1, {});

    btnFP2 = new QPushButton(top);
    btnFP2->setGeometry(297, 400, 250, 36);
    initPedalButton(btnFP2, {});

    showPedalImages(footPedalType);

    // Automation and accessibility tools address the widgets by these
    // established object names; the members carry the same names.
    const std::pair<QWidget*, const char*> named[] = {
        {Label0, "Label0"},   {Label1, "Label1"},         {Label2, "Label2"},
        {Label3, "Label3"},   {LabelCopyR, "LabelCopyR"}, {LabelVer, "LabelVer"},
        {Entry1, "Entry1"},   {Entry2, "Entry2"},         {TCombobox1, "TCombobox1"},
        {Button1, "Button1"}, {Button2, "Button2"},       {btnQuit, "btnQuit"},
        {btnFP1, "btnFP1"},   {btnFP2, "btnFP2"},
    };
    for (const auto& [widget, name] : named)
        widget->setObjectName(QLatin1String(name));
}

void StartWidgets::showPedalImages(int type)
{
    setPedalImage(btnFP1, type == 0 ? imgFP11 : imgFP10);
    setPedalImage(btnFP2, type == 1 ? imgFP21 : imgFP20);
}

StartWindow::StartWindow(SettingsStore& settings,
                         std::function<void(FootPedalType)> setFootPedalType,
                         Attachment& attachment, Dialogs& dialogs, Diagnostics& diagnostics)
    : m_settings(settings), m_setFootPedalType(std::move(setFootPedalType)),
      m_attachment(attachment), m_dialogs(dialogs), m_diagnostics(diagnostics)
{
}

StartWindow::~StartWindow() = default;

void StartWindow::build()
{
    theme::applyThemedStyle();

    // Built aside and kept only when complete, so a failed build leaves no
    // half-made window behind.
    auto window = std::make_unique<CloseBoxWindow>();
    window->move(600, 200);
    window->setFixedSize(kWindowWidth, kWindowHeight);
    window->setWindowTitle(QStringLiteral("Pelmor Viewer"));
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(theme::kWindowBackground));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    window->onClose = [this] { quit(); };
    window->setWindowIcon(m_attachment.icon(QStringLiteral("icon.ico")));
    // The window itself holds the focus, so no widget has it when the window
    // is shown (a type-0 pedal's letters would land in the reference field);
    // the operator's click or Tab gives it to one.
    window->setFocus();

    auto widgets =
        std::make_unique<StartWidgets>(window.get(), m_settings, m_attachment, m_diagnostics);
    connect(widgets->Entry1, &QLineEdit::returnPressed, this, &StartWindow::startSessionFromReturn);
    connect(widgets->Entry1, &QLineEdit::textEdited, this, &StartWindow::limitReference);
    // A long source name shows its beginning, whichever way it was chosen.
    QComboBox* combo = widgets->TCombobox1;
    connect(combo, &QComboBox::currentIndexChanged, combo,
            [combo] { combo->lineEdit()->setCursorPosition(0); });
    connect(widgets->Button1, &QPushButton::clicked, this, &StartWindow::browse);
    connect(widgets->Button2, &QPushButton::clicked, this, &StartWindow::startSessionFromReturn);
    connect(widgets->btnQuit, &QPushButton::clicked, this, &StartWindow::quit);
    connect(widgets->btnFP1, &QPushButton::clicked, this, &StartWindow::choosePedalType0);
    connect(widgets->btnFP2, &QPushButton::clicked, this, &StartWindow::choosePedalType1);

    m_window = std::move(window);
    m_widgets = std::move(widgets);
}

void StartWindow::fillFromSettings()
{
    QString path;
    try {
        path = m_settings.getParam(QStringLiteral("path"));
    } catch (const SettingsError& error) {
        m_diagnostics.report(error.what());
    }
    try {
        // "0" and "1" choose a key set; any other text is held as it is and
        // matches neither.
        const QString type = m_settings.getParam(QStringLiteral("FootPedalType"));
        m_setFootPedalType(FootPedalType{type.toStdString()});
    } catch (const SettingsError& error) {
        m_diagnostics.report(error.what());
    }

    // Three characters or fewer is at most a drive root: not shown.
    if (path.size() > 3) {
        QLineEdit* entry = m_widgets->Entry2;
        entry->setReadOnly(false);
        entry->clear();
        entry->insert(path);
        entry->setReadOnly(true);
    }
}

void StartWindow::showSources(const std::vector<std::string>& names)
{
    if (names.empty())
        m_diagnostics.line(log_lines::kNoDeviceConnected);
    QStringList items;
    items.reserve(static_cast<qsizetype>(names.size()));
    for (const std::string& name : names)
        items << QString::fromStdString(name);
    QComboBox* combo = m_widgets->TCombobox1;
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i)
        shown << combo->itemText(i);
    // The same names: the drop-down is left alone, so the operator's choice,
    // typed text and an open list stay as they are.
    if (shown != items) {
        const std::string chosen = combo->currentText().toStdString();
        const int chosenIndex = sourceIndex();
        combo->clear();
        combo->addItems(items);
        if (names.empty()) {
            combo->clearEditText(); // as at start-up with no device
        } else {
            // Compared as the drop-down holds them (a name that is not valid
            // UTF-8 comes back changed).
            std::vector<std::string> listed;
            listed.reserve(names.size());
            for (const QString& item : items)
                listed.push_back(item.toStdString());
            const int kept = keptSourcePosition(listed, chosen, chosenIndex);
            if (kept >= 0) {
                combo->setCurrentIndex(kept);
            } else {
                const CameraChoice choice = preferredSource(names);
                if (!choice.fragment.empty())
                    m_diagnostics.line(std::string(log_lines::kFoundCameraPrefix) +
                                       choice.fragment);
                combo->setCurrentIndex(choice.position);
            }
            combo->lineEdit()->setCursorPosition(0);
        }
    }
    // Drawn at once without re-entering the event loop: a command could run
    // in the middle of End Session otherwise.
    if (m_window->isVisible())
        m_window->repaint();
}

void StartWindow::hide()
{
    m_window->hide();
}

void StartWindow::show()
{
    m_window->show();
    m_window->setFocus(); // off the reference field, as at the first start
    m_widgets->Entry1->clear();
}

void StartWindow::limitReference()
{
    QLineEdit* entry = m_widgets->Entry1;
    const QString text = entry->text();
    if (characterCount(text) <= kReferenceMaxCharacters)
        return;
    const int cursor = entry->cursorPosition();
    const QString kept = firstCharacters(text, kReferenceMaxCharacters);
    entry->setText(kept);
    entry->setCursorPosition(std::min(cursor, static_cast<int>(kept.size())));
}

int characterCount(const QString& text)
{
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count)
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    return count;
}

QString firstCharacters(const QString& text, int count)
{
    qsizetype end = 0;
    for (int taken = 0; taken < count && end < text.size(); ++taken) {
        if (text.at(end).isHighSurrogate() && end + 1 < text.size() &&
            text.at(end + 1).isLowSurrogate())
            end += 2;
        else
            end += 1;
    }
    return text.left(end);
}

void StartWindow::setStartSessionCommand(std::function<void()> command)
{
    m_startSession = std::move(command);
}

void StartWindow::setQuitCommand(std::function<void()> command)
{
    m_quit = std::move(command);
}

QString StartWindow::referenceText() const
{
    return m_widgets ? m_widgets->Entry1->text() : QString();
}

QString StartWindow::destinationText() const
{
    return m_widgets ? m_widgets->Entry2->text() : QString();
}

QString StartWindow::sourceText() const
{
    return m_widgets ? m_widgets->TCombobox1->currentText() : QString();
}

int StartWindow::sourceIndex() const
{
    if (!m_widgets)
        return -1;
    // The position, not a lookup by name: two sources of the same name are
    // two devices. Typed text that is not the position's name selects none.
    const QComboBox* combo = m_widgets->TCombobox1;
    const int index = combo->currentIndex();
    if (index >= 0 && combo->currentText() == combo->itemText(index))
        return index;
    return -1;
}

void StartWindow::browse()
{
    m_diagnostics.line(log_lines::kBrowse);
    const QString folder = m_dialogs.chooseFolder(QDir::currentPath());
    m_diagnostics.line(folder.toStdString());
    if (folder.size() < 3)
        return;
    // The settings file holds one value per line: such a name could not be
    // stored and read back.
    if (folder.contains(QLatin1Char('\n')) || folder.contains(QLatin1Char('\r'))) {
        m_dialogs.warning(
            QStringLiteral("Warning"),
            QStringLiteral("The destination folder's name cannot contain a line break."));
        return;
    }
    QLineEdit* entry = m_widgets->Entry2;
    entry->setReadOnly(false);
    entry->setText(folder);
    entry->setReadOnly(true);
    m_diagnostics.flush();
}

void StartWindow::choosePedalType0()
{
    selectFootPedal(0);
    m_widgets->showPedalImages(0);
}

void StartWindow::choosePedalType1()
{
    selectFootPedal(1);
    m_widgets->showPedalImages(1);
}

void StartWindow::selectFootPedal(int type)
{
    const QString text = QString::number(type);
    m_setFootPedalType(FootPedalType{text.toStdString()});
    try {
        m_settings.updateConfig(m_widgets->Entry2->text(), text);
    } catch (const SettingsError& error) {
        // The old file stays whole; the choice holds for this run.
        m_diagnostics.report(error.what());
    }
    m_diagnostics.line(text.toStdString());
}

void StartWindow::startSessionFromReturn()
{
    if (m_startSession)
        m_startSession();
}

void StartWindow::quit()
{
    if (m_quit)
        m_quit();
}
