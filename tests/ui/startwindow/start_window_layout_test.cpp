// The start window as built: window, widgets in place and order, their
// looks, and a build that cannot go on.
#include "start_window_fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>

#include <optional>

namespace {

// The text is read through whichever class the widget has; qobject_cast yields null for the
// others. Any other widget gives an empty string, which the table could not tell from a widget
// without text.
QString shownText(const QWidget* widget)
{
    if (auto label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto entry = qobject_cast<const QLineEdit*>(widget))
        return entry->text();
    if (auto button = qobject_cast<const QPushButton*>(widget))
        return button->text();
    if (auto combo = qobject_cast<const QComboBox*>(widget))
        return combo->currentText();
    return {};
}

// Returns nullopt for widgets without an alignment of their own, such as buttons. A drop-down's
// alignment is that of its edit field, which exists only while the drop-down is editable.
std::optional<Qt::Alignment> textAlignment(const QWidget* widget)
{
    if (auto label = qobject_cast<const QLabel*>(widget))
        return label->alignment();
    if (auto entry = qobject_cast<const QLineEdit*>(widget))
        return entry->alignment();
    if (auto combo = qobject_cast<const QComboBox*>(widget))
        return combo->lineEdit()->alignment();
    return std::nullopt;
}

// The colour roles a widget is painted with: buttons and drop-downs use
// the button roles, the rest their own.
std::pair<QPalette::ColorRole, QPalette::ColorRole> paintRoles(const QWidget* widget)
{
    if (qobject_cast<const QComboBox*>(widget) || qobject_cast<const QPushButton*>(widget))
        return {QPalette::Button, QPalette::ButtonText};
    return {widget->backgroundRole(), widget->foregroundRole()};
}

} // namespace

// Everything here is set by build, so the window is never shown. Equal minimum and maximum sizes
// are what makes the window impossible to resize.
TEST_F(StartWindowTest, WindowHasItsPlaceSizeTitleAndLook)
{
    buildAndFill();
    CloseBoxWindow* window = ui->window();
    ASSERT_NE(window, nullptr);

    EXPECT_EQ(window->pos(), QPoint(600, 200));
    EXPECT_EQ(window->size(), QSize(793, 614));
    EXPECT_EQ(window->minimumSize(), QSize(793, 614));
    EXPECT_EQ(window->maximumSize(), QSize(793, 614));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Pelmor Viewer"));
    EXPECT_TRUE(window->autoFillBackground());
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor("#48525e"));
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_TRUE(window->isWindow());

    const QLabel* title = ui->widgets().Label0;
    // Compared pixel by pixel with the file, which works because the test image already has the
    // label's size of 793 by 127 and needs no scaling.
    EXPECT_TRUE(title->pixmap().toImage().convertToFormat(QImage::Format_ARGB32) ==
                fileImage(QStringLiteral("StartTitle.png")));
    EXPECT_EQ(title->alignment(), Qt::AlignCenter);
}

TEST_F(StartWindowTest, WidgetsStandInCreationOrderWithTheirPlaceTextAndLook)
{
    buildAndFill();
    const StartWidgets& w = ui->widgets();
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;

    // One row for each widget, in the order in which it must be created. Empty marks such as
    // nullptr, 0 or nullopt switch a check off, except for the text, where nullopt still demands
    // some text.
    struct Row {
        const char* name;
        QWidget* widget;
        QRect geometry;
        std::optional<QString> text; // nullopt: any text but an empty one
        const char* background;      // nullptr: not set
        const char* foreground;
        int pointSize; // 0: not set
        std::optional<Qt::Alignment> alignment;
        bool takesFocus;
    };
    // The drop-down wears the themed palette that both windows set; it is the
    // one in force once the session window is built, at the first turn of
    // the event loop.
    // clang-format off
    const Row rows[] = {
        {"Label0",     w.Label0,     {0, 0, 793, 127},    QString(),                        nullptr,   nullptr,   0,  Qt::AlignCenter, false},
        {"Label1",     w.Label1,     {70, 180, 215, 36},  QStringLiteral("Reference No.:"), "#48525e", "#ffffff", 22, right,           false},
        {"Label2",     w.Label2,     {70, 240, 215, 36},  QStringLiteral("Path:"),          "#48525e", "#ffffff", 22, right,           false},
        {"Label3",     w.Label3,     {70, 300, 215, 36},  QStringLiteral("Video Source:"),  "#48525e", "#ffffff", 22, right,           false},
        {"LabelCopyR", w.LabelCopyR, {5, 584, 500, 24},   std::nullopt,                     "#48525e", "#ffffff", 15, left,            false},
        {"LabelVer",   w.LabelVer,   {655, 588, 130, 15}, QStringLiteral("Ver. 2.6.8"),     "#48525e", "#ffffff", 15, right,           false},
        {"Entry1",     w.Entry1,     {297, 180, 270, 36}, QString(),                        "#ffffff", "#000000", 14, Qt::AlignCenter, true},
        {"Entry2",     w.Entry2,     {297, 240, 270, 36}, QString(),                        "#ffffff", "#000000", 14, std::nullopt,    false},
        {"TCombobox1", w.TCombobox1, {297, 300, 270, 36}, QString(),                        "#48525e", "#000000", 14, Qt::AlignCenter, true},
        {"Button1",    w.Button1,    {594, 240, 138, 36}, QStringLiteral("Browse"),         "#0eb3ce", "#ffffff", 14, std::nullopt,    true},
        {"Button2",    w.Button2,    {538, 460, 194, 36}, QStringLiteral("Start Session"),  "#0eb3ce", "#ffffff", 14, std::nullopt,    true},
        {"btnQuit",    w.btnQuit,    {538, 514, 194, 36}, QStringLiteral("Quit"),           "#0eb3ce", "#ffffff", 14, std::nullopt,    true},
        {"btnFP1",     w.btnFP1,     {297, 360, 250, 36}, QString(),                        "#48525e", "#ffffff", 0,  std::nullopt,    true},
        {"btnFP2",     w.btnFP2,     {297, 400, 250, 36}, QString(),                        "#48525e", "#ffffff", 0,  std::nullopt,    true},
    };
    // clang-format on

    int lastChildPosition = -1;
    // Qt appends a child to its parent's list when it is created, so this list gives the order of
    // creation. The Tab key follows the same order by default, so a widget created elsewhere would
    // also change the way through the window.
    const QObjectList children = ui->window()->children();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.widget, nullptr);
        EXPECT_EQ(row.widget->parentWidget(), ui->window());
        // A widget that is not a direct child gives -1, which fails the comparison even in the
        // first row, where the last position is -1 too.
        const int position = static_cast<int>(children.indexOf(row.widget));
        EXPECT_GT(position, lastChildPosition) << "created out of order";
        lastChildPosition = position;

        EXPECT_EQ(row.widget->geometry(), row.geometry);
        if (row.text) {
            EXPECT_EQ(shownText(row.widget), *row.text);
        } else {
            EXPECT_FALSE(shownText(row.widget).isEmpty());
        }

        // The window was never shown, and Qt applies the style's fonts and palette only when a
        // widget is polished. Without this call the colours and fonts read below could still be
        // the unpolished ones.
        row.widget->ensurePolished();
        const QPalette palette = row.widget->palette();
        if (row.background) {
            const auto [backgroundRole, foregroundRole] = paintRoles(row.widget);
            // name() gives the colour as "#rrggbb" in lower case, so the table must be written
            // that way too.
            EXPECT_EQ(palette.color(QPalette::Active, backgroundRole).name(), row.background);
            EXPECT_EQ(palette.color(QPalette::Active, foregroundRole).name(), row.foreground);
        }
        // The title label and the two pedal buttons show images only, so their font is left
        // unchecked.
        if (row.pointSize) {
            EXPECT_EQ(row.widget->font().family(), QStringLiteral("Arial"));
            EXPECT_EQ(row.widget->font().pointSize(), row.pointSize);
        }
        if (row.alignment) {
            EXPECT_EQ(textAlignment(row.widget), row.alignment);
        }
        // Entry2 is the one input field that takes no focus: its text comes from Browse or the
        // settings, not from the keyboard.
        EXPECT_EQ(row.widget->focusPolicy() != Qt::NoFocus, row.takesFocus);
    }

    // Disabled text is grey on every styled widget but the drop-down.
    for (QWidget* styled : {static_cast<QWidget*>(w.Label1), static_cast<QWidget*>(w.LabelCopyR),
                            static_cast<QWidget*>(w.Entry1), static_cast<QWidget*>(w.Button1),
                            static_cast<QWidget*>(w.btnFP1)}) {
        SCOPED_TRACE(styled->metaObject()->className());
        EXPECT_EQ(styled->palette().color(QPalette::Disabled, styled->foregroundRole()).name(),
                  QStringLiteral("#a3a3a3"));
    }

    EXPECT_TRUE(w.Entry2->isReadOnly());
    EXPECT_TRUE(w.TCombobox1->isEditable());
    EXPECT_EQ(w.TCombobox1->lineEdit()->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(w.TCombobox1->lineEdit()->font().pointSize(), 14);
    // With this policy typed text is not added to the list, so the drop-down holds only names that
    // came from a source list.
    EXPECT_EQ(w.TCombobox1->insertPolicy(), QComboBox::NoInsert);
    // An editable QComboBox completes typed text from its items by default, which could turn what
    // the operator types into the name of a source.
    EXPECT_EQ(w.TCombobox1->completer(), nullptr);
    EXPECT_EQ(w.TCombobox1->count(), 0);
    EXPECT_TRUE(w.btnFP1->isFlat());
    EXPECT_TRUE(w.btnFP2->isFlat());
    const QWidget* focus = ui->window()->focusWidget();
    // The message reads the focus widget without a null check; it is evaluated only when the
    // condition failed, and null would have met it.
    EXPECT_TRUE(focus == nullptr || focus == ui->window())
        << "no widget is given the focus at build: " << focus->metaObject()->className();
}

// fillFromSettings is left out on purpose: the line has to come from build, before any widget is
// filled.
TEST_F(StartWindowTest, BuildWritesTheStoredPedalTypeAsAnInteger)
{
    store(QString(), QStringLiteral("1"));
    ui->build();
    EXPECT_EQ(outputLines(), std::vector<std::string>{"1"});
}

TEST_F(StartWindowTest, BuildStopsWithAnErrorNamingAMissingImage)
{
    // FP21.png is not shown for type 0, yet a later press needs it: the
    // build checks every pedal image at once.
    const QString missing[] = {QStringLiteral("StartTitle.png"), QStringLiteral("icon.ico"),
                               QStringLiteral("FP21.png"), QStringLiteral("FP10.png")};
    // The list covers the title, the window icon and one image of each pedal button. FP10.png is
    // shown for type 1 and FP21.png too, so a failure for either shows that the check does not
    // depend on the stored type.
    for (const QString& file : missing) {
        SCOPED_TRACE(file.toStdString());
        // Each round has a folder of its own with exactly one image left out, so the error can
        // only be about that file.
        QTemporaryDir folder;
        writeAttachmentImages(folder.path(), {file});
        Attachment incomplete(QStringList{folder.path()});
        // A second window beside the fixture's own, which is not built here. It shares the
        // settings file, so the images are the only thing that differs from a build that succeeds.
        StartWindow broken(
            *settings,
            [this](FootPedalType type) { controller->setFootPedalType(std::move(type)); },
            incomplete, dialogs, diagnostics);
        // Caught by hand because EXPECT_THROW would check only the type, and the error must also
        // name the right file. Reaching the line after build means that nothing was thrown.
        try {
            broken.build();
            ADD_FAILURE() << "build went on without " << file.toStdString();
        } catch (const MissingAttachment& error) {
            EXPECT_EQ(error.fileName(), file);
        }
        // Callers can tell from the null window that nothing was built, even if part of the work
        // was done before the error.
        EXPECT_EQ(broken.window(), nullptr) << "a failed build keeps no window";
    }
}

// SetUp created the file, so it is removed again here. A build without readable settings throws,
// unlike a pedal press, where a failed write is only reported. As with a missing image, no window
// is left behind.
TEST_F(StartWindowTest, BuildStopsWithASettingsErrorWhenTheFileCannotBeRead)
{
    ASSERT_TRUE(QFile::remove(settingsPath()));
    EXPECT_THROW(ui->build(), SettingsError);
    EXPECT_EQ(ui->window(), nullptr);
}

// Each widget's Qt object name must equal the name of its member. findChild searches by object
// name, so renaming one would compile and look the same but break whatever looks it up by name.
TEST_F(StartWindowTest, AutomationFindsEveryWidgetByItsEstablishedName)
{
    buildAndFill();
    const StartWidgets& w = ui->widgets();
    const std::pair<const char*, QWidget*> rows[] = {
        {"Label0", w.Label0},   {"Label1", w.Label1},         {"Label2", w.Label2},
        {"Label3", w.Label3},   {"LabelCopyR", w.LabelCopyR}, {"LabelVer", w.LabelVer},
        {"Entry1", w.Entry1},   {"Entry2", w.Entry2},         {"TCombobox1", w.TCombobox1},
        {"Button1", w.Button1}, {"Button2", w.Button2},       {"btnQuit", w.btnQuit},
        {"btnFP1", w.btnFP1},   {"btnFP2", w.btnFP2},
    };
    for (const auto& [name, widget] : rows) {
        SCOPED_TRACE(name);
        // Compared with the pointer itself, so a second widget carrying the same name and found
        // first would be noticed as well.
        EXPECT_EQ(ui->window()->findChild<QWidget*>(QLatin1String(name)), widget);
    }
}
