/*
 * Lays out and runs the session window: live picture, command buttons, capture list and header.
 * vp_start_gui() creates the hidden window, has Toplevel1 fill it at the places from
 * sessionGeometry(), and installs the key filter on the application. Worker calls do not touch
 * widgets themselves: live frames pass through the mailbox to showLiveFrame(), and the other
 * updates are posted as jobs. The session number and the record state are shared between the
 * threads as atomics, and each job reads them when it runs. Functions that need the widgets test
 * for them first, so calls made before the window is built are harmless.
 */
#include "ui/sessionwindow/video.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "base/diagnostics.h"
#include "ui/kit/attachment.h"
#include "ui/kit/latest_mailbox.h"
#include "ui/kit/post_to_gui.h"
#include "ui/kit/rgb_image.h"
#include "ui/kit/theme.h"
#include "ui/sessionwindow/full_screen_window.h"
#include "ui/sessionwindow/scrolled_tree_view.h"

namespace {

// Shared by both layouts, which differ in height. The title, the header band and the End Session
// button take their widths from it.
constexpr int kWindowWidth = 1300;
constexpr QPoint kWindowPlace(200, 118);
constexpr QSize kButtonImageSize(38, 38);
// Fits the list: 193 of the 200 pixels of a row, and 189 of the 222 pixels of the list's width.
constexpr QSize kThumbnailSize(189, 193);
constexpr int kRowHeight = 200;
// Top left corner of the mark in the thumbnail's own pixels, before the list scales the icon.
constexpr QPoint kPlayMarkPlace(60, 40);

using theme::arial;
using theme::kBandBackground;
using theme::kWhite;
using theme::kWindowBackground;

// Where each widget goes, in window coordinates, for one layout.
struct SessionGeometry {
    int windowHeight;
    QRect btnFullscreen, btnTakePicture, btnRecord, btnRestart;
    QRect labLiveVideo, Scrolledtreeview1, imageCount;
    QRect labtitle, labBG, labRNName, labRN, labPathName, labPath, labWarning;
};

// Depends on the layout alone, so the window's size and the widgets' places agree although each
// caller computes them for itself.
SessionGeometry sessionGeometry(SessionLayout layout)
{
    const bool tall = layout == SessionLayout::Tall;
    // Just below the live picture, which ends at 87 + 600 = 687 in the tall layout and at 87 + 460
    // = 547 in the short one.
    const int buttonY = tall ? 700 : 555;
    // 0.17 * 1300 gives 221, so the button ends at 1075 + 221 = 1296, inside the 1300 pixels of
    // the window.
    const int restartWidth = static_cast<int>(0.17 * kWindowWidth);
    SessionGeometry g;
    g.windowHeight = tall ? 750 : 600;
    g.btnFullscreen = tall ? QRect(48, buttonY, 38, 38) : QRect(28, buttonY, 38, 38);
    g.btnTakePicture = tall ? QRect(98, buttonY, 38, 38) : QRect(78, buttonY, 38, 38);
    g.btnRecord = tall ? QRect(150, buttonY, 38, 38) : QRect(130, buttonY, 38, 38);
    g.btnRestart = QRect(1075, buttonY, restartWidth, 38);
    g.labLiveVideo = QRect(3, 87, 1067, tall ? 600 : 460);
    // Ends two pixels above the count line: 87 + 558 = 645 against 647, or 87 + 418 = 505 against
    // 507. The count line in turn ends level with the live picture, at 687 or 547. A change to one
    // of these heights has to be carried through to the others.
    g.Scrolledtreeview1 = QRect(1075, 87, 222, tall ? 558 : 418);
    g.imageCount = QRect(1075, tall ? 647 : 507, 222, 40);
    g.labtitle = QRect(0, 0, kWindowWidth, 34);
    g.labBG = QRect(0, 34, kWindowWidth, 50);
    // As wide as the room before labRN: "Reference Number:" at 12 pt needs
    // more than 135 pixels in the metric-compatible fonts.
    g.labRNName = QRect(35, 42, 140, 17);
    g.labRN = QRect(175, 42, 650, 17);
    // Ends at 35 + 50 = 85, exactly where labPath begins; a wider caption needs labPath moved too.
    g.labPathName = QRect(35, 60, 50, 17);
    g.labPath = QRect(85, 60, 800, 17);
    // Starts to the right of both header values, which end at 175 + 650 = 825 and 85 + 800 = 885.
    // Its height of 34 spans both text lines and stays inside the band, which ends at 84.
    g.labWarning = QRect(900, 42, 380, 34);
    return g;
}

void styleButton(QPushButton* button, std::function<void()> cmd, const char* hoverBackground,
                 const char* background)
{
    button->setStyleSheet(
        theme::buttonStyle(background, hoverBackground, theme::HoverStates::HoverOnly));
    // The button is also the context object, so the connection and the stored command go when the
    // button is destroyed. An empty command is tested at the click and makes the button do
    // nothing.
    QObject::connect(button, &QPushButton::clicked, button, [cmd = std::move(cmd)] {
        if (cmd)
            cmd();
    });
    button->setFont(arial(14));
}

void styleLabel(QLabel* label, const char* background, const char* foreground,
                Qt::Alignment alignment)
{
    label->setStyleSheet(theme::labelStyle(background, foreground));
    label->setAlignment(alignment);
}

void setButtonImage(QPushButton* button, const QPixmap& image)
{
    // Serves the first image as well as later swaps by showRecordImage(). The icon size has to be
    // set too, since Qt would otherwise scale the image to the style's default size.
    button->setIcon(QIcon(image));
    button->setIconSize(kButtonImageSize);
}

// Rows are 200 pixels high, whatever their text would need.
class RowHeightDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Keeps the width of the normal hint and replaces the height alone: a hint of 193 pixels
    // becomes 200, and a taller one is cut to 200.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize hint = QStyledItemDelegate::sizeHint(option, index);
        hint.setHeight(kRowHeight);
        return hint;
    }
};

// The capture list's look: the tree column alone, no border, text in the
// background colour so only the thumbnails show.
void applyTreeStyle(ScrolledTreeView* tree)
{
    tree->setFrameShape(QFrame::NoFrame);
    QPalette palette = tree->palette();
    const QColor colour(kBandBackground);
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::AlternateBase, QPalette::Window,
                                     QPalette::Text, QPalette::WindowText})
        palette.setColor(role, colour);
    // A selected row is marked in the selected-state colour; its path stays
    // unseen there too.
    palette.setColor(QPalette::Highlight, QColor(theme::kLightGrey));
    palette.setColor(QPalette::HighlightedText, QColor(theme::kLightGrey));
    tree->setPalette(palette);
    tree->setAutoFillBackground(true);
}

void setupCaptureList(ScrolledTreeView* tree)
{
    tree->setColumnCount(1);
    tree->setHeaderHidden(true);
    tree->header()->setMinimumSectionSize(0);
    tree->setColumnWidth(0, 150);
    // The one column is also the last, so it stretches over the whole width of the view, whatever
    // width was set before.
    tree->header()->setStretchLastSection(true);
    tree->setRootIsDecorated(false);
    tree->setIndentation(0);
    // Lets the view measure one row and use its height for the rest. This holds because
    // RowHeightDelegate gives every row the same height; rows of different heights would need it
    // off.
    tree->setUniformRowHeights(true);
    tree->setIconSize(kThumbnailSize);
    // setItemDelegate() does not take ownership; the tree deletes the delegate because it is
    // passed as its parent.
    tree->setItemDelegate(new RowHeightDelegate(tree));
    // Several rows can be selected at once, which is why treeviewClick() walks the whole list.
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setExpandsOnDoubleClick(false);
    // The scroll bar counts rows here, not pixels. moveListTo() scales to the bar's own range and
    // so does not depend on the unit.
    tree->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    tree->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

} // namespace

SessionLayout chooseLayout(QSize screen)
{
    // An exact match, not a threshold: both numbers must agree for the short layout, and every
    // other size gets the tall one.
    return screen == QSize(1366, 768) ? SessionLayout::Short : SessionLayout::Tall;
}

void vedio_button_init(QPushButton* button, std::function<void()> cmd, const QString& str)
{
    styleButton(button, std::move(cmd), theme::kHoverBackground, theme::kButtonBackground);
    button->setText(str);
}

void vedio_imgbutton_init(QPushButton* button, std::function<void()> cmd, const QString& str)
{
    // The hover colour and the resting colour are the same, so the background does not change
    // under the pointer.
    styleButton(button, std::move(cmd), kWindowBackground, kWindowBackground);
    // A button with an image shows the image alone: the text is kept as the
    // button's accessible name, not drawn.
    button->setText(QString());
    button->setAccessibleName(str);
}

bool openWithDesktop(const QString& path)
{
    if (!QFileInfo::exists(path))
        return false;
    // fromLocalFile() builds a proper file URL, so a character such as '#' in a file name is not
    // read as URL syntax.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QImage composePlayMark(const QImage& thumbnail, const QImage& playMark)
{
    // The mark is drawn on a converted copy; the caller's thumbnail stays as it was.
    QImage composed = thumbnail.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&composed);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Drawn at its own size, without scaling; what reaches past the thumbnail's edge is clipped.
    painter.drawImage(kPlayMarkPlace, playMark);
    // Painting has to be finished before the image is handed back, as the painter itself lives on
    // until the function ends.
    painter.end();
    return composed;
}

SessionWindow::SessionWindow(QWidget* parent) : QWidget(parent) {}

void SessionWindow::closeEvent(QCloseEvent* event)
{
    // The window is never closed: its close box is End Session's question.
    event->ignore();
    // Without a handler the close request is swallowed and the window stays as it is.
    if (onClose)
        onClose();
}

// Creates the widgets as children of `top`, which deletes them; the members are plain pointers and
// valid only as long as that window. A missing image throws part-way through, and the widgets made
// so far then go with the window when vp_start_gui() resets it.
Toplevel1::Toplevel1(SessionWindow* top, SessionLayout layout, Attachment& attachment,
                     SessionWindowCommands commands)
    : top(top), layout(layout)
{
    const SessionGeometry g = sessionGeometry(layout);
    const auto west = Qt::AlignLeft | Qt::AlignVCenter;

    btnFullscreen = new QPushButton(top);
    btnFullscreen->setGeometry(g.btnFullscreen);
    vedio_imgbutton_init(btnFullscreen, commands.fullscreen, "Full screen");
    setButtonImage(btnFullscreen, attachment.pixmap("BtnFullScreen.png"));

    btnTakePicture = new QPushButton(top);
    btnTakePicture->setGeometry(g.btnTakePicture);
    vedio_imgbutton_init(btnTakePicture, commands.takepicture, "Take picture");
    setButtonImage(btnTakePicture, attachment.pixmap("BtnTakePicture.png"));

    btnRecord = new QPushButton(top);
    btnRecord->setGeometry(g.btnRecord);
    vedio_imgbutton_init(btnRecord, commands.recordChange, "Record");
    // The same image that showRecordImage() picks for state 0, so a new window agrees with the
    // idle state.
    setButtonImage(btnRecord, attachment.pixmap("BtnRecord_1.png"));

    btnRestart = new QPushButton(top);
    btnRestart->setGeometry(g.btnRestart);
    // Runs the same command as the window's close box, which vp_start_gui() wires through onClose.
    vedio_button_init(btnRestart, commands.startnewexam, "End Session");

    labLiveVideo = new QLabel(QStringLiteral("Live Video"), top);
    labLiveVideo->setGeometry(g.labLiveVideo);
    // A frame taller than the label is shown centred: the short layout
    // cuts 70 rows at the top and 70 at the bottom.
    styleLabel(labLiveVideo, theme::kLiveVideoBackground, theme::kBlack, Qt::AlignCenter);

    Scrolledtreeview1 = new ScrolledTreeView(top);
    applyTreeStyle(Scrolledtreeview1);
    Scrolledtreeview1->place(g.Scrolledtreeview1);
    setupCaptureList(Scrolledtreeview1);

    // The same wording that clearListCount() writes, so a new window and a reset list look alike.
    imageCount = new QLabel(QStringLiteral("count: 0"), top);
    imageCount->setGeometry(g.imageCount);
    styleLabel(imageCount, kBandBackground, kWhite, west);
    imageCount->setFont(arial(12));

    labtitle = new QLabel(top);
    labtitle->setGeometry(g.labtitle);
    labtitle->setAlignment(Qt::AlignCenter);
    labtitle->setPixmap(attachment.pixmap("VideoTitle.png"));

    // Made before the header labels on purpose: later siblings are stacked above earlier ones, so
    // a band created after them would cover the text.
    labBG = new QLabel(top);
    labBG->setGeometry(g.labBG);
    labBG->setStyleSheet(QStringLiteral("QLabel { background-color: %1; }").arg(kBandBackground));

    const auto headerLabel = [&](const QString& text, const QRect& place) {
        auto* label = new QLabel(text, top);
        label->setGeometry(place);
        styleLabel(label, kBandBackground, kWhite, west);
        label->setFont(arial(12));
        return label;
    };
    labRNName = headerLabel(QStringLiteral("Reference Number:"), g.labRNName);
    labRN = headerLabel(QStringLiteral("Label"), g.labRN);
    labPathName = headerLabel(QStringLiteral("Path:"), g.labPathName);
    labPath = headerLabel(QString(), g.labPath);

    // Not made by headerLabel(), because its text has a colour of its own.
    labWarning = new QLabel(top);
    labWarning->setGeometry(g.labWarning);
    styleLabel(labWarning, kBandBackground, theme::kWarningText, west);
    labWarning->setFont(arial(12));
}

// The shortcut keys: one filter on the application sees every key press.
// The window's own bindings fire only for keys typed into the session
// window; the application-wide Ctrl+F10 fires in every window except one
// that polls its keys itself (the full-screen view).
class video::ShortcutFilter : public QObject {
  public:
    // Keeps a reference to the owner and reads its window and commands at each key press, so
    // commands set later count. The owner has to outlive the filter.
    explicit ShortcutFilter(video& owner) : m_owner(owner) {}

    // The key set bound: 0 the letters on the window, 1 Ctrl with the
    // function keys on the window (Stop's application-wide), -1 none yet.
    int keySet = -1;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Also guards the cast below: an application-wide filter sees events of objects that are
        // not widgets.
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        QWidget* window = static_cast<QWidget*>(watched)->window();
        // A window without the property gives an invalid value, which reads as false, so ordinary
        // windows carry on.
        if (window->property(kOwnKeyPollProperty).toBool())
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // window() climbs to the nearest window, so a key typed into a child widget counts as
        // typed into the session window, while one typed into a separate dialog does not.
        const bool onSessionWindow = window == m_owner.m_window.get();
        const bool control = key->modifiers().testFlag(Qt::ControlModifier);
        const SessionWindowCommands& commands = m_owner.m_commands;

        // A pointer, so that "no binding matched" (null) stays distinct from "matched, but no
        // command set" (an empty function). The first lets the event travel on, the second
        // consumes it.
        const std::function<void()>* command = nullptr;
        for (const PedalKey& pedal : kPedalKeys) {
            // Set 0 compares the typed text, so the letter's case counts. Set 1 counts up from F1:
            // a functionKey of 10 gives Key_F1 + 9, which is F10. While keySet is -1 nothing
            // matches.
            const bool typed =
                keySet == 0   ? onSessionWindow && key->text() == QLatin1Char(pedal.letter)
                : keySet == 1 ? control && key->key() == Qt::Key_F1 + pedal.functionKey - 1 &&
                                    (onSessionWindow || pedal.command == PedalCommand::Stop)
                              : false;
            if (typed)
                command = commandFor(commands, pedal.command);
        }
        if (!command)
            return false;
        // Consumed: the key is not handed on to the parents, so it fires once.
        if (*command)
            (*command)();
        return true;
    }

  private:
    // Returns the address of a member of `commands` rather than a copy, so the result is good only
    // while that object lives.
    static const std::function<void()>* commandFor(const SessionWindowCommands& commands,
                                                   PedalCommand command)
    {
        switch (command) {
        case PedalCommand::TakePicture:
            return &commands.takepicture0;
        case PedalCommand::Record:
            return &commands.record0;
        case PedalCommand::Stop:
            return &commands.stop0;
        case PedalCommand::None:
            break;
        }
        return nullptr;
    }

    video& m_owner;
};

// An empty opener is replaced by openWithDesktop(). The mailbox exists from the start, so a frame
// may arrive before the window is built; showLiveFrame() then drops it.
video::video(Attachment& attachment, Diagnostics& diagnostics,
             std::function<FootPedalType()> footPadType, FileOpener opener)
    : m_attachment(attachment), m_diagnostics(diagnostics), m_footPadType(std::move(footPadType)),
      m_opener(opener ? std::move(opener) : FileOpener(openWithDesktop)),
      m_liveMailbox(std::make_unique<LatestMailbox<QImage>>(
          this, [this](QImage frame) { showLiveFrame(frame); }))
{
}

video::~video()
{
    // Taken off while the members still exist, because the filter reads the window and the
    // commands through its owner. qApp is null if the application went first.
    if (m_shortcuts && qApp)
        qApp->removeEventFilter(m_shortcuts.get());
}

void video::setCommands(SessionWindowCommands commands)
{
    m_commands = std::move(commands);
}

SessionWindowCommands video::forwarders()
{
    // The buttons call through these, so commands set later still count.
    const auto forward = [this](std::function<void()> SessionWindowCommands::*member) {
        // Holds `this` and the member pointer, so the command is looked up at each call and an
        // empty one is passed over.
        return [this, member] {
            if (const auto& command = m_commands.*member)
                command();
        };
    };
    // Matched to the fields of SessionWindowCommands by position. Their types are all alike, so a
    // wrong order would compile and connect buttons to the wrong commands.
    return {forward(&SessionWindowCommands::fullscreen),
            forward(&SessionWindowCommands::takepicture),
            forward(&SessionWindowCommands::recordChange),
            forward(&SessionWindowCommands::startnewexam),
            forward(&SessionWindowCommands::takepicture0),
            forward(&SessionWindowCommands::record0),
            forward(&SessionWindowCommands::stop0)};
}

void video::vp_start_gui(QSize screen)
{
    if (m_window)
        return; // built once for the whole run
    m_window = std::make_unique<SessionWindow>();
    // Hidden before anything goes in, so it is never seen at start-up.
    m_window->hide();
    try {
        theme::applyThemedStyle();
        const SessionLayout layout = chooseLayout(screen);
        const SessionGeometry g = sessionGeometry(layout);
        // The fixed size belongs to the absolute layout: no widget would move or grow if the
        // window were resized.
        m_window->setFixedSize(kWindowWidth, g.windowHeight);
        m_window->move(kWindowPlace);
        m_window->setWindowTitle(QStringLiteral("Pelmor Viewer"));
        QPalette palette = m_window->palette();
        palette.setColor(QPalette::Window, QColor(kWindowBackground));
        m_window->setPalette(palette);
        m_window->setAutoFillBackground(true);
        m_window->onClose = forwarders().startnewexam;
        m_window->setWindowIcon(m_attachment.icon("icon.ico"));
        m_widgets = std::make_unique<Toplevel1>(m_window.get(), layout, m_attachment, forwarders());
    } catch (...) {
        // Both pointers are cleared before the exception goes on. A window left behind would make
        // the next call return early with no widgets in it.
        m_widgets.reset();
        m_window.reset();
        throw;
    }
    // Reached only when the widgets were built; the connection needs the tree to exist.
    QObject::connect(m_widgets->Scrolledtreeview1, &ScrolledTreeView::leftDoubleClicked, this,
                     &video::treeviewClick);

    // Starting values for the header: the text "Label" and the working directory stand there until
    // the next setHeader().
    setHeader(QStringLiteral("Label"), QDir::toNativeSeparators(QDir::currentPath()));

    m_shortcuts = std::make_unique<ShortcutFilter>(*this);
    // Installed on the application, not on the window, because the Stop key of set 1 must also be
    // seen when another window has the focus.
    qApp->installEventFilter(m_shortcuts.get());
    updateShortcutKey();

    // The stay-on-top flick; the window stays hidden.
    m_window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    m_window->setWindowFlag(Qt::WindowStaysOnTopHint, false);
}

void video::hide()
{
    if (m_window)
        m_window->hide();
}

void video::show()
{
    if (!m_window)
        return;
    m_window->move(kWindowPlace);
    m_window->show();
    // raise() only changes the stacking; activateWindow() asks for the keyboard focus, which the
    // keys bound to this window need.
    m_window->raise();
    m_window->activateWindow();
    // The pedal type is asked for again at each show, so a change made while the window was hidden
    // takes effect.
    updateShortcutKey();
}

void video::updateShortcutKey()
{
    // Calling an empty std::function would throw, so a missing type source leaves the key set
    // untouched.
    if (!m_shortcuts || !m_footPadType)
        return;
    // An unknown type binds nothing and removes nothing.
    const int keySet = m_footPadType().keySet();
    if (keySet == 0 || keySet == 1)
        m_shortcuts->keySet = keySet;
}

void video::setHeader(const QString& referenceNumber, const QString& destination)
{
    if (m_widgets) {
        m_widgets->labRN->setText(referenceNumber);
        m_widgets->labPath->setText(destination);
    }
}

void video::clearListCount()
{
    if (m_widgets)
        m_widgets->imageCount->setText(QStringLiteral("count: 0"));
    // Reset even when there are no widgets, so that the number does not depend on the window being
    // built.
    m_imageCount = 0;
}

void video::addListCount()
{
    // Changes the number only; insertThumbnail() refreshes the label.
    ++m_imageCount;
}

int video::getListCount() const
{
    return m_imageCount;
}

void video::cleartree()
{
    // Each row owns its thumbnail: removing the rows releases them.
    if (m_widgets)
        m_widgets->Scrolledtreeview1->clear();
}

// Opens the selected files from the top row down, and writes the path of each opened one to the
// diagnostics.
void video::treeviewClick()
{
    if (!m_widgets)
        return;
    ScrolledTreeView* tree = m_widgets->Scrolledtreeview1;
    for (int row = 0; row < tree->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = tree->topLevelItem(row);
        if (!item->isSelected())
            continue;
        // The row's text is the file path that insertThumbnail() stored. It is drawn in the
        // background colour, so it serves as data here, not as a caption.
        const QString path = item->text(0);
        if (!m_opener(path)) {
            m_diagnostics.error("video.treeviewClick: cannot open \"" + path.toStdString() + "\"");
            // Stops at the first file that cannot be opened; selected rows further down are not
            // tried.
            return;
        }
        m_diagnostics.line(path.toStdString());
        m_diagnostics.flush();
    }
}

void video::beginSession(int session)
{
    // insertThumbnail() accepts only thumbnails that carry this number, so it has to be set before
    // the session's first one is inserted.
    m_session.store(session);
}

void video::endSession()
{
    // A thumbnail of session 7 that is still waiting as a posted job now finds 0 here and is
    // dropped instead of landing in the next session's list.
    m_session.store(0);
}

// Called by the capture thread: the conversion runs here, only the newest
// image waits for the GUI thread.
void video::update(const cv::Mat& rgbFrame)
{
    if (!isThreeChannel8Bit(rgbFrame)) {
        m_diagnostics.error("video.update: the live frame is not an 8-bit RGB image");
        return;
    }
    m_liveMailbox->put(qimageFromRgb(rgbFrame));
}

void video::showLiveFrame(const QImage& frame)
{
    if (!m_widgets)
        return;
    // The frame travels as a QImage and becomes a pixmap only here, because pixmaps belong to the
    // GUI thread.
    m_widgets->labLiveVideo->setPixmap(QPixmap::fromImage(frame));
    ++m_liveFramesShown;
}

// Called by the capture thread: each hand-over is copied and posted on its
// own, so they arrive in order and none is lost.
void video::addimage(const cv::Mat& rgbThumbnail, const std::string& path, int kind, int session)
{
    if (!isThreeChannel8Bit(rgbThumbnail)) {
        m_diagnostics.error("video.addimage: the thumbnail of \"" + path +
                            "\" is not an 8-bit RGB image");
        return;
    }
    // The job holds its own image and text, since the caller's references may no longer be valid
    // when it runs.
    postToGui(this, [this, image = qimageFromRgb(rgbThumbnail), text = QString::fromStdString(path),
                     kind, session] { insertThumbnail(image, text, kind, session); });
}

void video::insertThumbnail(const QImage& rgbThumbnail, const QString& path, int kind, int session)
{
    // Compared when the job runs, not when it was posted: the session may have ended in between.
    if (session != m_session.load()) {
        m_diagnostics.error("video.addimage: dropped the thumbnail of an ended session: " +
                            path.toStdString());
        return;
    }
    if (!m_widgets)
        return;
    QImage shown = rgbThumbnail;
    // Kind 1 gets the play mark; other kinds show the plain thumbnail.
    if (kind == 1) {
        try {
            shown = composePlayMark(rgbThumbnail, m_attachment.image("play.png"));
        } catch (const MissingAttachment& missing) {
            // `shown` still holds the plain thumbnail, so a missing mark image costs the mark and
            // not the row.
            m_diagnostics.error(missing.what());
        }
    }
    ScrolledTreeView* tree = m_widgets->Scrolledtreeview1;
    auto* item = new QTreeWidgetItem;
    item->setText(0, path);
    item->setIcon(0, QIcon(QPixmap::fromImage(shown)));
    item->setTextAlignment(0, Qt::AlignCenter);
    // Position 0 puts the newest capture at the top. The tree owns the item from here on and
    // deletes it when the list is cleared.
    tree->insertTopLevelItem(0, item);
    tree->refresh();
    // Counted before the label is written, as the text below reads the new number: after the third
    // thumbnail it shows "count: 3".
    addListCount();
    m_widgets->imageCount->setText(QStringLiteral("count: %1").arg(getListCount()));
}

void video::UpdateRecordButton(int state)
{
    // Stored before the job is posted, so the job finds this state or a newer one.
    // GetRecordState() sees it at once, ahead of the picture.
    btnRecordState.store(state);
    postToGui(this, [this] { showRecordImage(); });
}

int video::GetRecordState() const
{
    return btnRecordState.load();
}

void video::showRecordImage()
{
    if (!m_widgets)
        return;
    // The state as it is now, not as it was when the job was posted: a late
    // job never shows idle while a new recording runs.
    const int state = btnRecordState.load();
    // State 0 shows the first image, 1 and 2 share the second, and any other value leaves the
    // button as it is.
    const char* file = state == 0                   ? "BtnRecord_1.png"
                       : (state == 1 || state == 2) ? "BtnRecord_2.png"
                                                    : nullptr;
    if (!file)
        return;
    try {
        setButtonImage(m_widgets->btnRecord, m_attachment.pixmap(file));
    } catch (const MissingAttachment& missing) {
        m_diagnostics.error(missing.what());
    }
}

void video::moveListTo(double fraction)
{
    postToGui(this, [this, fraction] {
        // A NaN would pass through std::clamp() unchanged and give lround() nothing usable, so it
        // is turned away first.
        if (!m_widgets || !std::isfinite(fraction))
            return;
        ScrolledTreeView* tree = m_widgets->Scrolledtreeview1;
        tree->refresh();
        QScrollBar* bar = tree->verticalScrollBar();
        // Limited so the view never passes the end of the list (1.2 is the end).
        const double limited = std::clamp(fraction, 0.0, 1.0);
        // With a range of 0 to 8, a fraction of 0.5 gives row 4, and 1.2 is limited to 1.0 and
        // gives 8. As new rows go in at the top, 0 shows the newest captures.
        bar->setValue(bar->minimum() +
                      static_cast<int>(std::lround(limited * (bar->maximum() - bar->minimum()))));
    });
}

void video::setWarning(const std::string& text)
{
    // The text is converted and stored in the job, so the caller's string need not outlive the
    // call.
    postToGui(this, [this, warning = QString::fromStdString(text)] {
        if (m_widgets)
            m_widgets->labWarning->setText(warning);
    });
}
