// The capture list: thumbnails handed over from the capture thread, the
// count, the play mark, the scroll bars, emptying, scrolling and opening.

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "session_fixture.h"

namespace {

// A thumbnail whose colour tells its number.
cv::Mat numberedThumbnail(int number)
{
    return plainRgb(189, 193, cv::Vec3b(number % 256, (number / 256) * 40, 90));
}

QColor colourOfNumber(int number)
{
    return QColor(number % 256, (number / 256) * 40, 90);
}

QImage rowImage(const QTreeWidgetItem* item)
{
    return item->icon(0).pixmap(QSize(189, 193)).toImage();
}

} // namespace

class CaptureList : public SessionFixture {
  protected:
    void SetUp() override
    {
        build();
        view->show();
        view->beginSession(1);
    }

    // Adds thumbnails 0..n-1 from this thread and waits until they are in.
    void addRows(int n, CaptureKind kind = CaptureKind::Picture)
    {
        const int before = tree()->topLevelItemCount();
        for (int i = 0; i < n; ++i)
            view->addCapture(numberedThumbnail(i), "/exam/" + std::to_string(i) + ".jpg", kind, 1);
        ASSERT_TRUE(waitUntil([&] { return tree()->topLevelItemCount() == before + n; }));
    }

    QLabel* countLabel() const { return view->widgets().imageCount; }
};

TEST_F(CaptureList, BurstFromAWorkerArrivesInOrderNewestFirstWithTheCount)
{
    constexpr int kBurst = 200;
    std::thread capture([&] {
        for (int i = 0; i < kBurst; ++i)
            view->addCapture(numberedThumbnail(i), "/exam/" + std::to_string(i) + ".jpg",
                             i % 2 ? CaptureKind::Recording : CaptureKind::Picture, 1);
    });
    capture.join();
    ASSERT_TRUE(waitUntil([&] { return view->captureCount() == kBurst; }));
    QCoreApplication::processEvents();

    ASSERT_EQ(tree()->topLevelItemCount(), kBurst);
    for (int row = 0; row < kBurst; ++row) {
        const int number = kBurst - 1 - row;
        SCOPED_TRACE(row);
        const QTreeWidgetItem* item = tree()->topLevelItem(row);
        ASSERT_EQ(item->text(0).toStdString(), "/exam/" + std::to_string(number) + ".jpg");
        // A corner far from the play mark shows the thumbnail's own colour.
        EXPECT_EQ(rowImage(item).pixelColor(2, 2), colourOfNumber(number));
    }
    EXPECT_EQ(countLabel()->text(), "count: 200");
    EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST_F(CaptureList, FirstThumbnailShowsCountOneAndTheNextSessionStartsAtZero)
{
    addRows(1);
    EXPECT_EQ(countLabel()->text(), "count: 1");
    EXPECT_EQ(view->captureCount(), 1);

    // End Session empties the list but keeps the count.
    view->endSession();
    view->clearCaptureList();
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(countLabel()->text(), "count: 1");
    view->clearCaptureList(); // emptying an empty list changes nothing
    EXPECT_EQ(countLabel()->text(), "count: 1");

    // Start Session resets it.
    view->resetCaptureCount();
    view->beginSession(2);
    EXPECT_EQ(countLabel()->text(), "count: 0");
    EXPECT_EQ(view->captureCount(), 0);
    view->addCapture(numberedThumbnail(5), "/exam2/5.jpg", CaptureKind::Picture, 2);
    ASSERT_TRUE(waitUntil([&] { return view->captureCount() == 1; }));
    EXPECT_EQ(countLabel()->text(), "count: 1");
}

TEST_F(CaptureList, ThumbnailOfAnEndedSessionIsDroppedWithAnErrorLine)
{
    // Handed over in the capture loop's last pass, arriving after End Session.
    view->addCapture(numberedThumbnail(1), "/exam/late.jpg", CaptureKind::Picture, 1);
    view->endSession();
    view->clearCaptureList();
    view->resetCaptureCount();
    view->beginSession(2);
    view->addCapture(numberedThumbnail(2), "/exam2/first.jpg", CaptureKind::Picture, 2);
    ASSERT_TRUE(waitUntil([&] { return view->captureCount() == 1; }));
    QCoreApplication::processEvents();

    EXPECT_EQ(rowTexts(), std::vector<std::string>{"/exam2/first.jpg"});
    EXPECT_EQ(countLabel()->text(), "count: 1");
    EXPECT_NE(err.str().find("/exam/late.jpg"), std::string::npos) << err.str();
}

TEST_F(CaptureList, PlayMarkOnRecordingsOnlyThroughItsAlpha)
{
    const cv::Mat thumbnail = plainRgb(189, 193, cv::Vec3b(20, 40, 200));
    view->addCapture(thumbnail, "/exam/a.jpg", CaptureKind::Picture, 1);
    view->addCapture(thumbnail, "/exam/b.avi", CaptureKind::Recording, 1);
    ASSERT_TRUE(waitUntil([&] { return view->captureCount() == 2; }));

    const QImage recording = rowImage(tree()->topLevelItem(0));
    const QImage picture = rowImage(tree()->topLevelItem(1));
    const QColor plain(20, 40, 200);

    // The picture is the thumbnail, pixel for pixel.
    ASSERT_EQ(picture.size(), QSize(189, 193));
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            ASSERT_EQ(picture.pixelColor(x, y), plain) << x << "," << y;

    // The mark's opaque square (16..47 inside a 64 x 64 image placed at
    // 60, 40) covers the thumbnail; its transparent field leaves it.
    EXPECT_EQ(recording.pixelColor(60 + 32, 40 + 32), QColor(Qt::white));
    EXPECT_EQ(recording.pixelColor(60 + 2, 40 + 2), plain);
    EXPECT_EQ(recording.pixelColor(60 + 15, 40 + 32), plain);
    EXPECT_EQ(recording.pixelColor(60 + 16, 40 + 32), QColor(Qt::white));
    EXPECT_EQ(recording.pixelColor(5, 5), plain);
}

TEST_F(CaptureList, MissingPlayMarkListsTheRecordingWithoutIt)
{
    files.remove("play.png");
    view->addCapture(plainRgb(189, 193, cv::Vec3b(20, 40, 200)), "/exam/b.avi",
                     CaptureKind::Recording, 1);
    ASSERT_TRUE(waitUntil([&] { return view->captureCount() == 1; }));
    EXPECT_EQ(rowImage(tree()->topLevelItem(0)).pixelColor(92, 72), QColor(20, 40, 200));
    EXPECT_NE(err.str().find("play.png"), std::string::npos) << err.str();
}

TEST_F(CaptureList, BadThumbnailIsRefusedWithAnError)
{
    view->addCapture(cv::Mat(), "/exam/empty.jpg", CaptureKind::Picture, 1);
    view->addCapture(cv::Mat(193, 189, CV_8UC1, cv::Scalar(0)), "/exam/grey.jpg",
                     CaptureKind::Picture, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(view->captureCount(), 0);
    EXPECT_NE(err.str().find("/exam/grey.jpg"), std::string::npos);
}

TEST_F(CaptureList, RowsAre200PixelsHigh)
{
    addRows(2);
    for (int row = 0; row < 2; ++row)
        EXPECT_EQ(tree()->visualItemRect(tree()->topLevelItem(row)).height(), 200);
}

class CaptureListBars : public SessionFixture, public ::testing::WithParamInterface<QSize> {};

TEST_P(CaptureListBars, VerticalBarAppearsWithTheThirdRowOnly)
{
    build(GetParam());
    view->show();
    ScrolledTreeView* list = tree();
    const auto barShown = [&](QScrollBar* bar) { return bar->isVisibleTo(list->container()); };
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        view->addCapture(numberedThumbnail(n), "/exam/" + std::to_string(n) + ".jpg",
                         CaptureKind::Picture, 0);
        ASSERT_TRUE(waitUntil([&] { return list->topLevelItemCount() == n; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(barShown(list->verticalBar()), n == 3);
        EXPECT_FALSE(barShown(list->horizontalBar()));
    }
    // The bar leaves the grid again when the rows go.
    view->clearCaptureList();
    ASSERT_TRUE(waitUntil([&] { return !barShown(list->verticalBar()); }));
    // Bar and tree share the container: the tree gives the bar its width.
    EXPECT_EQ(list->width(), list->container()->width());
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, CaptureListBars,
                         ::testing::Values(QSize(1920, 1080), QSize(1366, 768)),
                         [](const auto& info) {
                             return info.param.height() == 768 ? "Short" : "Tall";
                         });

TEST_F(CaptureList, MoveToFractionIsLimitedToTheEnd)
{
    addRows(6); // 2 rows visible: 4 rows to scroll
    QScrollBar* bar = tree()->verticalScrollBar();
    ASSERT_EQ(bar->maximum(), 4);

    struct MoveCase {
        double fraction;
        int value;
    };
    for (const MoveCase& c : {MoveCase{1.2, 4}, MoveCase{0.0, 0}, MoveCase{0.5, 2},
                              MoveCase{1.0, 4}, MoveCase{-3.0, 0}, MoveCase{1e300, 4}}) {
        SCOPED_TRACE(c.fraction);
        std::thread caller([&] { view->moveListTo(c.fraction); });
        caller.join();
        ASSERT_TRUE(waitUntil([&] { return bar->value() == c.value; }));
        // The visible bar follows the tree.
        EXPECT_EQ(tree()->verticalBar()->value(), c.value);
    }
}

TEST(WheelRule, RowsAreTheDeltaOver120WithTheRestCarried)
{
    struct Step {
        int delta;
        int units;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{120, 1}},
        {{240, 2}},
        {{-120, -1}},
        {{60, 0}, {60, 1}},
        {{119, 0}},
        {{-60, 0}, {-60, -1}},
        {{15, 0}, {15, 0}, {15, 0}, {15, 0}, {15, 0}, {15, 0}, {15, 0}, {15, 1}},
        {{200, 1}, {40, 1}},
        {{60, 0}, {-120, 0}, {-60, -1}},
    };
    for (const auto& sequence : sequences) {
        WheelAccumulator wheel;
        for (size_t i = 0; i < sequence.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i << " delta " << sequence[i].delta);
            EXPECT_EQ(wheel.take(sequence[i].delta), sequence[i].units);
        }
    }
}

TEST_F(CaptureList, WheelOverTheListOrItsBarScrollsRows)
{
    addRows(6);
    QScrollBar* bar = tree()->verticalScrollBar();
    bar->setValue(4);
    const auto wheel = [&](QWidget* target, int delta, Qt::KeyboardModifiers modifiers = {}) {
        QWheelEvent event(QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &event);
    };
    wheel(tree()->viewport(), 240);
    EXPECT_EQ(bar->value(), 2); // two rows toward the top
    wheel(tree()->viewport(), 60);
    EXPECT_EQ(bar->value(), 2); // less than a notch: nothing yet
    wheel(tree()->viewport(), 60);
    EXPECT_EQ(bar->value(), 1); // the carried rest makes a row
    wheel(tree()->verticalBar(), -120);
    EXPECT_EQ(bar->value(), 2); // over the bar: the same rule
    wheel(tree()->viewport(), -1200);
    EXPECT_EQ(bar->value(), 4); // never past the end

    // Shift turns the wheel sideways; nothing to scroll there here.
    wheel(tree()->viewport(), 240, Qt::ShiftModifier);
    EXPECT_EQ(bar->value(), 4);

    // Elsewhere in the window the wheel leaves the list alone.
    wheel(view->widgets().labLiveVideo, 240);
    EXPECT_EQ(bar->value(), 4);
}

TEST_F(CaptureList, OpeningOpensTheSelectedRowsTopDownAndPrintsEachPath)
{
    addRows(3); // rows: 2, 1, 0
    tree()->topLevelItem(2)->setSelected(true);
    tree()->topLevelItem(0)->setSelected(true);
    view->openSelectedCaptures();
    EXPECT_EQ(opened, (std::vector<std::string>{"/exam/2.jpg", "/exam/0.jpg"}));
    EXPECT_EQ(out.str(), "/exam/2.jpg\n/exam/0.jpg\n");
}

TEST_F(CaptureList, OpeningStopsAtTheFirstFailure)
{
    addRows(3);
    failingPaths = {"/exam/1.jpg"};
    for (int row = 0; row < 3; ++row)
        tree()->topLevelItem(row)->setSelected(true);
    view->openSelectedCaptures();
    EXPECT_EQ(opened, (std::vector<std::string>{"/exam/2.jpg", "/exam/1.jpg"}));
    EXPECT_EQ(out.str(), "/exam/2.jpg\n"); // the failed path is not printed
    EXPECT_NE(err.str().find("/exam/1.jpg"), std::string::npos);
    EXPECT_EQ(tree()->topLevelItemCount(), 3);
}

TEST_F(CaptureList, DoubleClickOpensTheRowItSelected)
{
    addRows(2);
    QTreeWidgetItem* second = tree()->topLevelItem(1);
    ASSERT_TRUE(waitUntil([&] { return tree()->visualItemRect(second).isValid(); }));
    QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, {},
                       tree()->visualItemRect(second).center());
    EXPECT_EQ(opened, std::vector<std::string>{"/exam/0.jpg"});
}

TEST_F(CaptureList, DoubleClickWithNothingSelectedOpensNothing)
{
    addRows(2); // 400 of 558 pixels used: empty space below
    tree()->clearSelection();
    QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, {}, QPoint(50, 500));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(out.str().empty());
}

namespace {

// One mouse event of the left button on the list, as the platform delivers it.
void mouse(QWidget* viewport, QEvent::Type type, QPoint at)
{
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
}

// A real double click: press, release, press, double click, release.
void doubleClick(QWidget* viewport, QPoint at)
{
    mouse(viewport, QEvent::MouseButtonPress, at);
    mouse(viewport, QEvent::MouseButtonRelease, at);
    mouse(viewport, QEvent::MouseButtonPress, at);
    mouse(viewport, QEvent::MouseButtonDblClick, at);
    mouse(viewport, QEvent::MouseButtonRelease, at);
}

} // namespace

// The press that begins a double click on the empty part would clear the
// selection; the double click still opens the rows selected before it.
TEST_F(CaptureList, DoubleClickOnTheEmptyPartOpensTheSelectedRows)
{
    addRows(2); // 400 of 558 pixels used: empty space below
    tree()->topLevelItem(1)->setSelected(true);
    tree()->topLevelItem(0)->setSelected(true);
    doubleClick(tree()->viewport(), QPoint(50, 500));
    EXPECT_EQ(opened, (std::vector<std::string>{"/exam/1.jpg", "/exam/0.jpg"}));

    // A single click there clears the selection as before; a double click
    // after it then has nothing to open.
    opened.clear();
    mouse(tree()->viewport(), QEvent::MouseButtonPress, QPoint(50, 500));
    mouse(tree()->viewport(), QEvent::MouseButtonRelease, QPoint(50, 500));
    EXPECT_TRUE(tree()->selectedItems().isEmpty());
    doubleClick(tree()->viewport(), QPoint(50, 500));
    EXPECT_TRUE(opened.empty());

    // On a row the double click opens that row alone, as it always did.
    tree()->topLevelItem(1)->setSelected(true);
    QTreeWidgetItem* first = tree()->topLevelItem(0);
    doubleClick(tree()->viewport(), tree()->visualItemRect(first).center());
    EXPECT_EQ(opened, std::vector<std::string>{"/exam/1.jpg"});
}

TEST(DesktopOpener, MissingFileIsAFailure)
{
    EXPECT_FALSE(openWithDesktop("/nonexistent/pelmor/none.jpg"));
}
