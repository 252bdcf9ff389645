/*
 * Builds the session window's widgets as children of one top window, at the rectangles
 * sessionGeometry gives for the layout. The constructor creates them in stacking order, styles
 * them through the small helpers here and names them at the end. A click runs the command that was
 * handed in for its button, kept inside the button's own connection.
 */
#include "ui/sessionwindow/session_widgets.h"

#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>

#include <utility>

#include "ui/kit/attachment.h"
#include "ui/kit/theme.h"
#include "ui/sessionwindow/capture_list_look.h"
#include "ui/sessionwindow/scrolled_tree_view.h"

namespace {

using theme::arial;
using theme::kBandBackground;
using theme::kWhite;
using theme::kWindowBackground;

// The hover colour comes before the normal one here, the reverse of theme::buttonStyle. Both are
// plain strings, so a swapped call would still compile.
void styleButton(QPushButton* button, std::function<void()> cmd, const char* hoverBackground,
                 const char* background)
{
    button->setStyleSheet(
        theme::buttonStyle(background, hoverBackground, theme::HoverStates::HoverOnly));
    // The connection owns the command and ends with the button. An empty command is allowed: the
    // click then does nothing, where calling an empty std::function would throw.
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

} // namespace

void initTextButton(QPushButton* button, std::function<void()> cmd, const QString& str)
{
    styleButton(button, std::move(cmd), theme::kHoverBackground, theme::kButtonBackground);
    button->setText(str);
}

void ImageButton::initStyleOption(QStyleOptionButton* option) const
{
    // The base class fills the option from the button first; clearing the text before that call
    // would have no effect. Only the drawing option loses it, so text() still returns the full
    // string.
    QPushButton::initStyleOption(option);
    option->text.clear();
}

void initImageButton(ImageButton* button, std::function<void()> cmd, const QString& str)
{
    // The same colour for both states, so hovering does not change the button's background.
    styleButton(button, std::move(cmd), kWindowBackground, kWindowBackground);
    // Drawn as the image alone; the text stays the button's text and its
    // accessible name, for the tools that read them.
    button->setText(str);
    button->setAccessibleName(str);
}

void setButtonImage(QPushButton* button, const QPixmap& image)
{
    button->setIcon(QIcon(image));
    // Matches the 38 by 38 place of the image buttons. Without it the style's default icon size
    // would decide how large the image is drawn.
    button->setIconSize(session_geometry::kButtonImageSize);
}

// Each widget gets top as its Qt parent, directly or through the list's container, so top deletes
// them and the pointers kept here are valid only while it lives. The commands are copied into the
// buttons, but whatever they refer to must outlive the last click.
SessionWidgets::SessionWidgets(CloseBoxWindow* top, SessionLayout layout, Attachment& attachment,
                               SessionWindowCommands commands)
    : top(top), layout(layout)
{
    const SessionGeometry g = sessionGeometry(layout);
    const auto west = Qt::AlignLeft | Qt::AlignVCenter;

    // Captures by reference, which is fine as it is called only inside this constructor. The
    // attachment is read here and not kept by the lambda's button.
    const auto imageButton = [&](const QRect& place, std::function<void()> command,
                                 const QString& name, const QString& imageFile) {
        auto* button = new ImageButton(top);
        button->setGeometry(place);
        initImageButton(button, std::move(command), name);
        setButtonImage(button, attachment.pixmap(imageFile));
        return button;
    };
    btnFullscreen = imageButton(g.btnFullscreen, commands.fullScreen, QStringLiteral("Full screen"),
                                QStringLiteral("BtnFullScreen.png"));
    btnTakePicture =
        imageButton(g.btnTakePicture, commands.takePicture, QStringLiteral("Take picture"),
                    QStringLiteral("BtnTakePicture.png"));
    btnRecord = imageButton(g.btnRecord, commands.toggleRecording, QStringLiteral("Record"),
                            QStringLiteral("BtnRecord_1.png"));

    btnRestart = new QPushButton(top);
    btnRestart->setGeometry(g.btnRestart);
    initTextButton(btnRestart, commands.endSession, "End Session");

    labLiveVideo = new QLabel(QStringLiteral("Live Video"), top);
    labLiveVideo->setGeometry(g.labLiveVideo);
    // A frame taller than the label is shown centred: the short layout
    // cuts 70 rows at the top and 70 at the bottom.
    styleLabel(labLiveVideo, theme::kLiveVideoBackground, theme::kBlack, Qt::AlignCenter);

    Scrolledtreeview1 = new ScrolledTreeView(top);
    applyTreeStyle(Scrolledtreeview1);
    // Moves the container, whose grid then sizes the tree and its bars; a geometry set on the tree
    // itself would be overruled by that grid.
    Scrolledtreeview1->place(g.Scrolledtreeview1);
    setupCaptureList(Scrolledtreeview1);

    imageCount = new QLabel(QStringLiteral("count: 0"), top);
    imageCount->setGeometry(g.imageCount);
    styleLabel(imageCount, kBandBackground, kWhite, west);
    imageCount->setFont(arial(12));

    labtitle = new QLabel(top);
    labtitle->setGeometry(g.labtitle);
    labtitle->setAlignment(Qt::AlignCenter);
    labtitle->setPixmap(attachment.pixmap("VideoTitle.png"));

    // Must be created before the header labels and the warning. Later siblings lie on top of
    // earlier ones, and this filled band covers y 34 to 83 over the full width, so created after
    // them it would hide them.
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

    labWarning = new QLabel(top);
    labWarning->setGeometry(g.labWarning);
    styleLabel(labWarning, kBandBackground, theme::kWarningText, west);
    labWarning->setFont(arial(12));

    // Automation and accessibility tools address the widgets by these
    // established object names; the members carry the same names. The
    // capture list's name is its container's, which holds the list's place,
    // so that a tool asking for it gets the list's geometry.
    const std::pair<QWidget*, const char*> named[] = {
        {btnFullscreen, "btnFullscreen"},
        {btnTakePicture, "btnTakePicture"},
        {btnRecord, "btnRecord"},
        {btnRestart, "btnRestart"},
        {labLiveVideo, "labLiveVideo"},
        {Scrolledtreeview1->container(), "Scrolledtreeview1"},
        {Scrolledtreeview1, "captureTree"},
        {imageCount, "imageCount"},
        {labtitle, "labtitle"},
        {labBG, "labBG"},
        {labRNName, "labRNName"},
        {labRN, "labRN"},
        {labPathName, "labPathName"},
        {labPath, "labPath"},
        {labWarning, "labWarning"},
    };
    // Runs after all the widgets exist, because the table copies the member pointers as they are
    // at that moment. A widget added to the window needs its own entry in the table to get a name.
    for (const auto& [widget, name] : named)
        widget->setObjectName(QLatin1String(name));
}
