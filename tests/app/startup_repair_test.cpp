// The repair at start-up: it runs on a worker while a box in front of the
// start window names the file, and hands its results to the GUI thread when
// it is done.

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/startup_repair.h"
#include "base/recording_journal.h"
#include "capture/avi_writer.h"
#include "capture/engine_fakes.h"
#include "ui/kit/progress_box.h"

using namespace enginetest;

namespace {

// Frames 1..count as a crash after the last sync leaves them.
void recordCrashed(const fs::path& path, int count)
{
    // The writer works on a side file, so the file under test is a copy of the bytes as they stood
    // at the sync and gets nothing that release() writes later.
    const fs::path live = path.string() + ".live";
    AviWriter writer;
    ASSERT_TRUE(writer.open(live, 30.0, cv::Size(1280, 96)));
    // Numbers start at 1 and go into the picture, so a test can decode the file and compare with
    // range(1, count).
    for (int n = 1; n <= count; ++n)
        ASSERT_TRUE(writer.write(numberedFrame(1280, 96, static_cast<uint32_t>(n))));
    ASSERT_TRUE(writer.sync());
    std::ifstream in(live, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The copy is taken while the writer is still open; the temporary stream closes at the end of
    // this statement, before release() touches the side file.
    std::ofstream(path, std::ios::binary) << bytes.str();
    writer.release();
    fs::remove(live);
}

} // namespace

TEST(StartupRepair, ABoxNamesTheFileWhileAWorkerRepairsItThenGoes)
{
    TempFolder folder;
    const fs::path journalFile = folder.path() / "recordings.journal";
    const fs::path crashed = folder.path() / "RN120261217050000.avi";
    recordCrashed(crashed, 25);
    RecordingJournal journal(journalFile);
    journal.add(crashed);
    QWidget startWindow;
    startWindow.show();

    // The callback writes these locals by reference; they are declared before `repair`, so they
    // are destroyed after it.
    bool finished = false;
    std::vector<recording_repair::Result> results;
    const Qt::HANDLE gui = QThread::currentThreadId();
    Qt::HANDLE reportedOn = nullptr;
    StartupRepair repair;
    ASSERT_TRUE(repair.start(journal, &startWindow, [&](const auto& got, const std::string& error) {
        results = got;
        EXPECT_EQ(error, "");
        reportedOn = QThread::currentThreadId();
        finished = true;
    }));
    // The box must be up as soon as start() returns, before the event loop runs. The QPointer
    // turns null when the box is deleted, which is how its end is seen below.
    QPointer<ProgressBox> box = qobject_cast<ProgressBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box) << "no box in front of the start window";
    EXPECT_EQ(box->windowTitle(), "Repairing recordings");
    EXPECT_TRUE(box->text().contains(QString::fromStdString(crashed.string())))
        << box->text().toStdString();
    box->close();
    EXPECT_TRUE(box->isVisible()) << "the operator cannot close it; the repair ends it";

    // qWaitFor processes events while it waits; without that, a call handed over to the GUI thread
    // would not be delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    EXPECT_EQ(reportedOn, gui) << "the results come to the GUI thread";
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, recording_repair::Outcome::Repaired) << results[0].reason;
    // Results, box and worker are waited for one by one, so the test demands no order between the
    // last two.
    EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000)) << "the box stays up";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !repair.running(); }, 5000))
        << "the worker goes on after its results";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the start window takes input";
    // A fresh object reads the file again, so the entry is proved gone from disk.
    EXPECT_TRUE(RecordingJournal(journalFile).entries().empty());
    EXPECT_EQ(decodedSequence(crashed), range(1, 25));
}

TEST(StartupRepair, NothingJournalledShowsNoBox)
{
    TempFolder folder;
    QWidget startWindow;
    bool called = false;
    StartupRepair repair;
    RecordingJournal journal(folder.path() / "recordings.journal");
    // False means that no repair was started, and here the callback is not used to say so.
    EXPECT_FALSE(repair.start(journal, &startWindow,
                              [&](const auto&, const std::string&) { called = true; }));
    EXPECT_FALSE(repair.running());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Runs the event loop for a moment, so that a callback queued by mistake would show up.
    QTest::qWait(50);
    EXPECT_FALSE(called);
}

// A journal that cannot be read is told at once, never taken for an empty
// one: the recordings it names stay for a start that can read it.
TEST(StartupRepair, AJournalThatCannotBeReadIsToldAtOnce)
{
    TempFolder folder;
    const fs::path journalFile = folder.path() / "recordings.journal";
    fs::create_directories(journalFile); // read() fails on a folder
    RecordingJournal journal(journalFile);
    QWidget startWindow;
    std::string told;
    int calls = 0;
    StartupRepair repair;
    // False again, but unlike with an empty journal the callback runs, before start() returns: the
    // count is checked without an event loop in between.
    EXPECT_FALSE(
        repair.start(journal, &startWindow, [&](const auto& results, const std::string& error) {
            EXPECT_TRUE(results.empty());
            told = error;
            ++calls;
        }));
    EXPECT_EQ(calls, 1);
    EXPECT_NE(told.find(journalFile.string()), std::string::npos) << told;
    EXPECT_FALSE(repair.running());
}
