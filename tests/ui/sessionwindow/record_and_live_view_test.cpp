// The record button's images for each state, set from any thread, and the
// live view fed by a capture thread through the newest-only mailbox.

#include <QLabel>
#include <QPushButton>

#include <atomic>

#include "session_fixture.h"
#include "ui/kit/latest_mailbox.h"

// Runs a real SessionWindow while the test itself plays the GUI thread: what another thread asks
// for becomes visible only when the test runs the event loop through waitUntil or processEvents.
// Colours serve as identities. Each button image is one flat colour, and each numbered frame is
// painted in a colour derived from its number, so reading a single pixel tells which image or
// frame was drawn. The live view tests also watch the mailbox's pending flags and the count of
// frames shown. build() must come first in each test, as it creates view.
class RecordButton : public SessionFixture {
  protected:
    QColor shown() const { return pixelOf(view->widgets().btnRecord->icon(), {38, 38}, {19, 19}); }
    const QColor idle = TestAttachment::colourOf("BtnRecord_1.png");
    const QColor recording = TestAttachment::colourOf("BtnRecord_2.png");
};

TEST_F(RecordButton, EachStateShowsItsImageWhenSetFromAWorker)
{
    build();
    EXPECT_EQ(view->recordButtonState(), RecordState::Idle);
    EXPECT_EQ(shown(), idle);
    struct Step {
        RecordState state;
        const char* image;
    };
    // Finishing shares its image with Recording, so in that step the wait below holds at once and
    // only the stored state tells the two apart.
    for (const Step& step : {Step{RecordState::Recording, "BtnRecord_2.png"},
                             Step{RecordState::Finishing, "BtnRecord_2.png"},
                             Step{RecordState::Idle, "BtnRecord_1.png"},
                             Step{RecordState::Recording, "BtnRecord_2.png"},
                             Step{RecordState::Idle, "BtnRecord_1.png"}}) {
        SCOPED_TRACE(static_cast<int>(step.state));
        // No GUI event runs between this call and the state check, so the state cannot have come
        // from a queued job.
        std::thread writer([&] { view->setRecordButton(step.state); });
        writer.join();
        // Stored at once on the calling thread.
        EXPECT_EQ(view->recordButtonState(), step.state);
        const QColor want = TestAttachment::colourOf(step.image);
        ASSERT_TRUE(waitUntil([&] { return shown() == want; }));
    }
}

TEST_F(RecordButton, JobsThatRunLateShowTheStateCurrentThen)
{
    build();
    // The writer's return to Idle is still waiting for the GUI thread when a
    // new Record sets Recording: the late job must not draw the idle image. With the
    // idle image gone from the folder, any attempt to draw it is an error.
    std::thread writer([&] { view->setRecordButton(RecordState::Idle); });
    writer.join();
    view->setRecordButton(RecordState::Recording);
    files.remove("BtnRecord_1.png");
    // Runs whatever the writer queued, so the checks below see the final outcome.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->recordButtonState(), RecordState::Recording);
    EXPECT_EQ(shown(), recording);
    EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST_F(RecordButton, MissingImageIsAnErrorAndKeepsTheButton)
{
    build();
    files.remove("BtnRecord_2.png");
    view->setRecordButton(RecordState::Recording);
    ASSERT_TRUE(waitUntil([&] { return !err.str().empty(); }));
    EXPECT_NE(err.str().find("BtnRecord_2.png"), std::string::npos);
    // After a failed load the state and the picture differ: the state has moved on, the old image
    // stays.
    EXPECT_EQ(shown(), idle);
    EXPECT_EQ(view->recordButtonState(), RecordState::Recording);
}

namespace {

// A 1067 x 600 frame whose colour tells its number.
void paintNumber(cv::Mat& frame, int number)
{
    // Red holds the low byte and green the high one: 999 gives red 231 and green 3, as 3 * 256 +
    // 231 = 999.
    frame.setTo(cv::Scalar(number % 256, number / 256, 77));
}

QColor colourOfNumber(int number)
{
    // Must match paintNumber channel for channel; both count on the frame being in RGB order.
    return QColor(number % 256, number / 256, 77);
}

QColor liveViewCentre(const SessionWindow& view)
{
    // The middle of 1067 x 600. This reads the label's pixmap, not the drawn label, so the
    // layout's cropping plays no part.
    return view.widgets().labLiveVideo->pixmap().toImage().pixelColor(533, 300);
}

} // namespace

class LiveView : public SessionFixture {};

TEST_F(LiveView, BurstWhileTheGuiThreadIsBusyLeavesOnePendingAndShowsTheLast)
{
    build();
    view->show();
    constexpr int kFrames = 1000;
    std::thread capture([&] {
        cv::Mat frame(600, 1067, CV_8UC3);
        for (int i = 0; i < kFrames; ++i) {
            paintNumber(frame, i);
            view->update(frame);
        }
    });
    capture.join(); // the GUI thread serves nothing meanwhile
    EXPECT_TRUE(view->liveMailbox().postPending());
    EXPECT_TRUE(view->liveMailbox().hasPending());
    EXPECT_EQ(view->liveFramesShown(), 0);

    ASSERT_TRUE(waitUntil([&] { return !view->liveMailbox().postPending(); }));
    // One more pass gives a surplus delivery the chance to run, so that the exact count below
    // would catch it.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->liveFramesShown(), 1); // one delivery, not a thousand
    EXPECT_FALSE(view->liveMailbox().hasPending());
    EXPECT_EQ(liveViewCentre(*view), colourOfNumber(kFrames - 1));
}

TEST_F(LiveView, FramesFromARunningCaptureThreadEndWithTheLastOnScreen)
{
    build();
    view->show();
    constexpr int kFrames = 1000;
    std::atomic<bool> done{false};
    // A jthread joins itself if the ASSERT below returns early, where a joinable std::thread would
    // end the program. The flag is declared first so that it outlives the thread.
    std::jthread capture([&] {
        cv::Mat frame(600, 1067, CV_8UC3);
        for (int i = 0; i < kFrames; ++i) {
            paintNumber(frame, i);
            view->update(frame);
        }
        done = true;
    });
    // Generous: a sanitizer build converts frames many times slower.
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, 240000));
    capture.join();
    ASSERT_TRUE(waitUntil([&] { return !view->liveMailbox().postPending(); }));
    EXPECT_GE(view->liveFramesShown(), 1);
    // How many frames get through depends on timing; only the last one is certain.
    EXPECT_LE(view->liveFramesShown(), kFrames);
    EXPECT_EQ(liveViewCentre(*view), colourOfNumber(kFrames - 1));
    EXPECT_TRUE(view->widgets().labLiveVideo->text().isEmpty());
}

TEST_F(LiveView, CallerMayReuseItsFrameAtOnce)
{
    build();
    cv::Mat frame(600, 1067, CV_8UC3);
    paintNumber(frame, 3);
    view->update(frame);
    paintNumber(frame, 200); // the capture loop's next frame, same buffer
    ASSERT_TRUE(waitUntil([&] { return view->liveFramesShown() == 1; }));
    // Had the view kept a reference to the caller's pixels, red would be 200 here instead of 3.
    EXPECT_EQ(liveViewCentre(*view), colourOfNumber(3));
}

class LiveViewLayouts : public SessionFixture, public ::testing::WithParamInterface<QSize> {};

TEST_P(LiveViewLayouts, FrameIsCentredSoTheShortLayoutShowsTheMiddleRows)
{
    build(GetParam());
    view->show();
    cv::Mat frame(600, 1067, CV_8UC3);
    // Gives each row its own colour: row 300 becomes (44, 100, 50), as 300 = 256 + 44.
    for (int row = 0; row < frame.rows; ++row)
        frame.row(row).setTo(cv::Scalar(row % 256, row / 256 * 100, 50));
    view->update(frame);
    ASSERT_TRUE(waitUntil([&] { return view->liveFramesShown() == 1; }));

    QLabel* label = view->widgets().labLiveVideo;
    const QImage drawn = label->grab().toImage();
    const int cut = (600 - label->height()) / 2; // 0 tall, 70 short
    EXPECT_EQ(cut, GetParam().height() == 768 ? 70 : 0);
    // In the short layout label rows 0, 230 and 459 show frame rows 70, 300 and 529.
    for (int y : {0, label->height() / 2, label->height() - 1}) {
        SCOPED_TRACE(y);
        const int row = y + cut;
        EXPECT_EQ(drawn.pixelColor(500, y), QColor(row % 256, row / 256 * 100, 50));
    }
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, LiveViewLayouts,
                         ::testing::Values(QSize(1920, 1080), QSize(1366, 768)),
                         [](const auto& info) {
                             return info.param.height() == 768 ? "Short" : "Tall";
                         });

TEST_F(LiveView, WrongFrameIsRefusedWithAnError)
{
    build();
    view->update(cv::Mat());
    // The right size but four channels instead of three.
    view->update(cv::Mat(600, 1067, CV_8UC4));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->liveFramesShown(), 0);
    EXPECT_FALSE(view->liveMailbox().hasPending());
    EXPECT_FALSE(err.str().empty());
}
