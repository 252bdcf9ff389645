// The session window as built: the layout choice, every widget's place in
// both layouts, the window settings, texts, fonts and button images.

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "session_fixture.h"

namespace {

// Builds the session window for a given screen size and compares what Qt reports about it with
// fixed expected values. The tests run from the choice of layout through geometry, fonts, colours
// and images to clicks, failures and calls from other threads. Most of them call build() and then
// read the widgets through view->widgets(), while the layout choice and the button style functions
// are tested without a window. Many checks are tables walked in a loop, where SCOPED_TRACE names
// the failing row.
struct ScreenCase {
    const char* name;
    QSize screen;
    SessionLayout expected;
};

// Both sides must match exactly: 1366 x 800 and 1365 x 768 each miss by one side and stay tall. On
// 1280 x 800 the tall window, 750 high and placed at y = 118, would end at 868, below the screen,
// and is chosen all the same.
const ScreenCase kScreens[] = {
    {"exactly 1366 x 768 is short", {1366, 768}, SessionLayout::Short},
    {"1366 x 800 is tall", {1366, 800}, SessionLayout::Tall},
    {"1280 x 1024 is tall", {1280, 1024}, SessionLayout::Tall},
    {"1920 x 1080 is tall", {1920, 1080}, SessionLayout::Tall},
    {"1280 x 800, lower than the window, is still tall", {1280, 800}, SessionLayout::Tall},
    {"768 x 1366 (turned) is tall", {768, 1366}, SessionLayout::Tall},
    {"1365 x 768 is tall", {1365, 768}, SessionLayout::Tall},
};

} // namespace

TEST(SessionLayoutChoice, OnlyExactly1366x768GivesTheShortLayout)
{
    for (const ScreenCase& c : kScreens) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseLayout(c.screen), c.expected);
    }
}

struct GeometryRow {
    const char* name;
    // A function instead of a plain rectangle, because some rows look the widget up by name or ask
    // the list for its placement.
    std::function<QRect(const SessionWidgets&)> actual;
    QRect tall;
    QRect shortLayout;
};

class SessionWindowGeometry : public SessionFixture,
                              public ::testing::WithParamInterface<SessionLayout> {};

TEST_P(SessionWindowGeometry, EveryWidgetSitsAtItsPlace)
{
    const bool tall = GetParam() == SessionLayout::Tall;
    build(tall ? QSize(1920, 1080) : QSize(1366, 768));
    const SessionWidgets& w = view->widgets();
    // Stops here if the layout is wrong, since the rows below would then be compared with the
    // wrong column.
    ASSERT_EQ(w.layout, GetParam());

    // Keeps the widget's pointer and ignores the argument, which is there only to fit the type of
    // the table's field. The geometry is read when the row is checked, not when the table is made.
    const auto rect = [](QWidget* widget) {
        return [widget](const SessionWidgets&) { return widget->geometry(); };
    };
    // The short layout takes 140 rows from the live view (600 to 460) and from the list (558 to
    // 418), and the count line moves up by as much (647 to 507). The buttons move up by 145 (700
    // to 555), and the three image buttons also go 20 to the left. The header rows are the same in
    // both.
    const std::vector<GeometryRow> rows = {
        {"btnFullscreen", rect(w.btnFullscreen), {48, 700, 38, 38}, {28, 555, 38, 38}},
        {"btnTakePicture", rect(w.btnTakePicture), {98, 700, 38, 38}, {78, 555, 38, 38}},
        {"btnRecord", rect(w.btnRecord), {150, 700, 38, 38}, {130, 555, 38, 38}},
        {"btnRestart", rect(w.btnRestart), {1075, 700, 221, 38}, {1075, 555, 221, 38}},
        {"labLiveVideo", rect(w.labLiveVideo), {3, 87, 1067, 600}, {3, 87, 1067, 460}},
        {"Scrolledtreeview1, the widget of that name (the list's container)",
         [this](const SessionWidgets&) {
             const auto* named = view->window()->findChild<QWidget*>("Scrolledtreeview1");
             // A missing widget yields an empty rectangle, so the row fails with its name instead
             // of crashing.
             return named ? named->geometry() : QRect();
         },
         {1075, 87, 222, 558},
         {1075, 87, 222, 418}},
        {"the list's container as the list places it",
         [](const SessionWidgets& t) { return t.Scrolledtreeview1->placedGeometry(); },
         {1075, 87, 222, 558},
         {1075, 87, 222, 418}},
        {"imageCount", rect(w.imageCount), {1075, 647, 222, 40}, {1075, 507, 222, 40}},
        {"labtitle", rect(w.labtitle), {0, 0, 1300, 34}, {0, 0, 1300, 34}},
        {"labBG", rect(w.labBG), {0, 34, 1300, 50}, {0, 34, 1300, 50}},
        {"labRNName", rect(w.labRNName), {35, 42, 140, 17}, {35, 42, 140, 17}},
        {"labRN", rect(w.labRN), {175, 42, 650, 17}, {175, 42, 650, 17}},
        {"labPathName", rect(w.labPathName), {35, 60, 50, 17}, {35, 60, 50, 17}},
        {"labPath", rect(w.labPath), {85, 60, 800, 17}, {85, 60, 800, 17}},
        {"labWarning", rect(w.labWarning), {900, 42, 380, 34}, {900, 42, 380, 34}},
    };
    for (const GeometryRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.actual(w), tall ? row.tall : row.shortLayout);
    }

    // Every widget is the window's own child, the list through its container.
    EXPECT_EQ(w.Scrolledtreeview1->container()->parentWidget(), view->window());
    // The list's own geometry is relative to this container, so the table above measures the
    // container.
    EXPECT_EQ(w.Scrolledtreeview1->parentWidget(), w.Scrolledtreeview1->container());

    // The window: fixed size at 200, 118.
    CloseBoxWindow* window = view->window();
    const QSize size(1300, tall ? 750 : 600);
    EXPECT_EQ(window->size(), size);
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), size);
    EXPECT_EQ(window->maximumSize(), size);
    EXPECT_EQ(window->pos(), QPoint(200, 118));
    // Checked again after the show, because showing a window can move or resize it.
    view->show();
    EXPECT_EQ(window->pos(), QPoint(200, 118));
    EXPECT_EQ(window->size(), size);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, SessionWindowGeometry,
                         ::testing::Values(SessionLayout::Tall, SessionLayout::Short),
                         [](const auto& info) {
                             // Google Test accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return info.param == SessionLayout::Tall ? "Tall" : "Short";
                         });

class SessionWindowBuild : public SessionFixture {};

TEST_F(SessionWindowBuild, StaysHiddenAndIsNotLeftOnTop)
{
    build();
    CloseBoxWindow* window = view->window();
    EXPECT_TRUE(window->isHidden());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Lets queued events run, so a show that was merely postponed would be noticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isHidden());

    view->show();
    EXPECT_TRUE(window->isVisible());
    view->hide();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SessionWindowBuild, WindowSettingsTextsAndFonts)
{
    build();
    const SessionWidgets& w = view->widgets();
    CloseBoxWindow* window = view->window();
    EXPECT_EQ(window->windowTitle(), "Pelmor Viewer");
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor("#48525e"));
    EXPECT_FALSE(window->windowIcon().isNull());

    EXPECT_EQ(w.labRN->text(), "Label");
    // Until setHeader is called, the path line shows the current directory with the platform's
    // separators.
    EXPECT_EQ(w.labPath->text(), QDir::toNativeSeparators(QDir::currentPath()));
    EXPECT_EQ(w.labRNName->text(), "Reference Number:");
    // The whole text fits (its colon too), and ends before labRN begins.
    EXPECT_LE(w.labRNName->sizeHint().width(), w.labRNName->width());
    // QRect::right() is the last column inside, one less than x + width: 35 + 140 - 1 = 174.
    // Adding 1 gives 175, exactly where labRN begins, so the two touch without overlapping.
    EXPECT_LE(w.labRNName->geometry().right() + 1, w.labRN->x());
    EXPECT_EQ(w.labPathName->text(), "Path:");
    EXPECT_EQ(w.imageCount->text(), "count: 0");
    EXPECT_EQ(w.labLiveVideo->text(), "Live Video");
    EXPECT_TRUE(w.labWarning->text().isEmpty());
    EXPECT_EQ(w.btnRestart->text(), "End Session");

    struct FontRow {
        const char* name;
        QWidget* widget;
        int points;
    };
    for (const FontRow& row :
         {FontRow{"btnFullscreen", w.btnFullscreen, 14},
          FontRow{"btnTakePicture", w.btnTakePicture, 14}, FontRow{"btnRecord", w.btnRecord, 14},
          FontRow{"btnRestart", w.btnRestart, 14}, FontRow{"imageCount", w.imageCount, 12},
          FontRow{"labRNName", w.labRNName, 12}, FontRow{"labRN", w.labRN, 12},
          FontRow{"labPathName", w.labPathName, 12}, FontRow{"labPath", w.labPath, 12}}) {
        SCOPED_TRACE(row.name);
        // family() returns the name that was asked for, not the font found for it, so this holds
        // on machines without Arial.
        EXPECT_EQ(row.widget->font().family(), "Arial");
        EXPECT_EQ(row.widget->font().pointSize(), row.points);
    }

    for (QLabel* west : {w.imageCount, w.labRNName, w.labRN, w.labPathName, w.labPath})
        EXPECT_EQ(west->alignment(), Qt::AlignLeft | Qt::AlignVCenter)
            << west->text().toStdString();
    EXPECT_EQ(w.labLiveVideo->alignment(), Qt::AlignCenter);
    EXPECT_EQ(w.labtitle->alignment(), Qt::AlignCenter);
    EXPECT_FALSE(w.labtitle->pixmap().isNull());
}

TEST_F(SessionWindowBuild, ImageButtonsShowTheirImageAloneAndKeepTheirText)
{
    build();
    const SessionWidgets& w = view->widgets();
    struct ButtonRow {
        QPushButton* button;
        const char* text;
        const char* image;
    };
    for (const ButtonRow& row : {ButtonRow{w.btnFullscreen, "Full screen", "BtnFullScreen.png"},
                                 ButtonRow{w.btnTakePicture, "Take picture", "BtnTakePicture.png"},
                                 ButtonRow{w.btnRecord, "Record", "BtnRecord_1.png"}}) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.button->text(), row.text);
        EXPECT_EQ(row.button->accessibleName(), row.text);
        EXPECT_EQ(row.button->iconSize(), QSize(38, 38));
        // The middle pixel is enough, as each generated button image is one flat colour.
        EXPECT_EQ(pixelOf(row.button->icon(), {38, 38}, {19, 19}),
                  TestAttachment::colourOf(row.image));
        // The text is kept, not drawn: the button looks the same without it.
        const QImage withText = row.button->grab().toImage();
        // Blanks the text only for the second picture; it is put back right after, so the button
        // keeps it.
        row.button->setText(QString());
        const QImage withoutText = row.button->grab().toImage();
        row.button->setText(row.text);
        // Two null images would compare equal, so without this check a failed grab would pass as a
        // match.
        EXPECT_FALSE(withText.isNull());
        EXPECT_EQ(withText, withoutText) << "the button's text is drawn over its image";
    }
    // End Session is the one button that shows words, so it must carry no image.
    EXPECT_TRUE(w.btnRestart->icon().isNull());
}

TEST_F(SessionWindowBuild, StyleFunctionsSetColoursAndRunTheirCommand)
{
    // The style functions work on loose buttons, so no window is built here and view stays null.
    QPushButton text;
    ImageButton image;
    int textRuns = 0;
    int imageRuns = 0;
    initTextButton(
        &text, [&] { ++textRuns; }, "End Session");
    initImageButton(
        &image, [&] { ++imageRuns; }, "Record");
    EXPECT_EQ(text.text(), "End Session");
    EXPECT_EQ(image.text(), "Record");
    EXPECT_EQ(image.accessibleName(), "Record");
    // The cast gives both entries one type, which the braced list needs to be looped over.
    for (QPushButton* button : {&text, static_cast<QPushButton*>(&image)}) {
        EXPECT_EQ(button->font().family(), "Arial");
        EXPECT_EQ(button->font().pointSize(), 14);
        // The style sheets are compared as literal text, so even a change in spacing or letter
        // case fails here.
        EXPECT_TRUE(button->styleSheet().contains("color: #FFFFFF"));
        EXPECT_TRUE(button->styleSheet().contains(":disabled { color: #a3a3a3"));
    }
    EXPECT_TRUE(text.styleSheet().contains("background-color: #0eb3ce"));
    EXPECT_TRUE(text.styleSheet().contains(":hover { background-color: #ececec; color: #000000"));
    EXPECT_TRUE(image.styleSheet().contains(":hover { background-color: #48525e; color: #000000"));
    // One click against two: with different counts, commands swapped between the buttons would
    // show.
    text.click();
    image.click();
    image.click();
    EXPECT_EQ(textRuns, 1);
    EXPECT_EQ(imageRuns, 2);
}

TEST_F(SessionWindowBuild, ButtonsAndCloseBoxRunTheControllersCommands)
{
    build();
    view->show();
    const SessionWidgets& w = view->widgets();
    struct ClickRow {
        QPushButton* button;
        const char* command;
    };
    for (const ClickRow& row :
         {ClickRow{w.btnFullscreen, "fullScreen"}, ClickRow{w.btnTakePicture, "takePicture"},
          ClickRow{w.btnRecord, "toggleRecording"}, ClickRow{w.btnRestart, "endSession"}}) {
        SCOPED_TRACE(row.command);
        // Cleared for each row, so the comparison proves that one click runs one command and no
        // other.
        ran.clear();
        QTest::mouseClick(row.button, Qt::LeftButton);
        EXPECT_EQ(ran, std::vector<std::string>{row.command});
    }

    // The close box asks End Session's question and leaves the window up.
    ran.clear();
    // close() returns false when the window turns the close event down.
    EXPECT_FALSE(view->window()->close());
    EXPECT_EQ(ran, std::vector<std::string>{"endSession"});
    EXPECT_TRUE(view->window()->isVisible());
}

TEST_F(SessionWindowBuild, CaptureListLook)
{
    build();
    ScrolledTreeView* list = tree();
    EXPECT_TRUE(list->isHeaderHidden());
    EXPECT_EQ(list->columnCount(), 1);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list->iconSize(), QSize(189, 193));
    EXPECT_EQ(list->frameShape(), QFrame::NoFrame);
    // The paths are drawn in the background colour: only thumbnails show.
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::Text})
        EXPECT_EQ(list->palette().color(role), QColor("#373d44"));
    // Selected rows need the same treatment: with highlighted text in the highlight colour, the
    // path stays unseen there too.
    EXPECT_EQ(list->palette().color(QPalette::HighlightedText),
              list->palette().color(QPalette::Highlight));
}

TEST_F(SessionWindowBuild, MissingImageIsAClearErrorAndLeavesNoWindow)
{
    // Must happen before build(), which loads the button images.
    files.remove("BtnTakePicture.png");
    try {
        build();
        // Reached only if nothing was thrown; a different exception type would pass the handler
        // and fail the test by itself.
        FAIL() << "building without the image went on";
    } catch (const MissingAttachment& missing) {
        EXPECT_EQ(missing.fileName(), "BtnTakePicture.png");
    }
    // The fixture stores view before it calls the window's own build, so view is valid after the
    // throw and can be asked for its window. The commands were never set.
    EXPECT_EQ(view->window(), nullptr);
}

TEST_F(SessionWindowBuild, SetHeaderShowsTheReferenceAndTheFolder)
{
    build();
    // Called on the GUI thread, so the labels can be read straight away with no wait.
    view->setHeader("REF-42", "/data/exams");
    EXPECT_EQ(view->widgets().labRN->text(), "REF-42");
    EXPECT_EQ(view->widgets().labPath->text(), "/data/exams");
}

TEST_F(SessionWindowBuild, WarningLineIsSetAndClearedFromAnyThread)
{
    build();
    std::thread capture([&] { view->setWarning("Picture not saved: disk full"); });
    capture.join();
    // The worker has ended, but the label changes only when the event loop runs, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return !view->widgets().labWarning->text().isEmpty(); }));
    EXPECT_EQ(view->widgets().labWarning->text(), "Picture not saved: disk full");
    // An empty text clears the line, this time asked for from the GUI thread.
    view->setWarning("");
    ASSERT_TRUE(waitUntil([&] { return view->widgets().labWarning->text().isEmpty(); }));
}

TEST_F(SessionWindowBuild, AutomationFindsEveryWidgetByItsEstablishedName)
{
    build(QSize(1920, 1080));
    const SessionWidgets& w = view->widgets();
    // The list has two names: Scrolledtreeview1 finds the container that holds its place in the
    // window, and captureTree finds the tree inside it.
    const std::pair<const char*, QWidget*> rows[] = {
        {"btnFullscreen", w.btnFullscreen},
        {"btnTakePicture", w.btnTakePicture},
        {"btnRecord", w.btnRecord},
        {"btnRestart", w.btnRestart},
        {"labLiveVideo", w.labLiveVideo},
        {"Scrolledtreeview1", w.Scrolledtreeview1->container()},
        {"captureTree", w.Scrolledtreeview1},
        {"imageCount", w.imageCount},
        {"labtitle", w.labtitle},
        {"labBG", w.labBG},
        {"labRNName", w.labRNName},
        {"labRN", w.labRN},
        {"labPathName", w.labPathName},
        {"labPath", w.labPath},
        {"labWarning", w.labWarning},
    };
    for (const auto& [name, widget] : rows) {
        SCOPED_TRACE(name);
        // findChild searches nested children too, which is how captureTree is found inside its
        // container. An unknown name gives nullptr and fails the comparison.
        EXPECT_EQ(view->window()->findChild<QWidget*>(QLatin1String(name)), widget);
    }

    // What such a tool reads of them: the list's place on a full-HD screen,
    // and the buttons' texts, the image buttons' too.
    const auto* list = view->window()->findChild<QWidget*>("Scrolledtreeview1");
    // The pointer is used on the next line, so a failed lookup has to end the test here.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->geometry(), QRect(1075, 87, 222, 558));
    const std::pair<const char*, const char*> buttons[] = {
        {"btnFullscreen", "Full screen"},
        {"btnTakePicture", "Take picture"},
        {"btnRecord", "Record"},
        {"btnRestart", "End Session"},
    };
    for (const auto& [name, text] : buttons) {
        SCOPED_TRACE(name);
        // Searching by QAbstractButton also proves the type: a label with the same name would not
        // be found.
        const auto* button = view->window()->findChild<QAbstractButton*>(QLatin1String(name));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), text);
    }
}
