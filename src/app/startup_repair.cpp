/*
 * Takes the journal's list of recordings and repairs them on a worker thread while a box shows the
 * current name and the progress. The worker never touches the box itself: each change of text or
 * progress goes to the GUI thread as a posted job, and a last job removes the box and hands over
 * the results. When no thread can be started, the same work runs on the calling thread.
 */
#include "app/startup_repair.h"

#include <QApplication>
#include <QPointer>

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/recording_journal.h"
#include "ui/kit/post_to_gui.h"
#include "ui/kit/progress_box.h"

namespace {

QString repairingText(const std::filesystem::path& path)
{
    return QString("Repairing a recording that was cut short:\n%1")
        .arg(QString::fromLocal8Bit(path.string().c_str()));
}

} // namespace

StartupRepair::~StartupRepair()
{
    // Not joinable when start() found nothing to repair; destroying a thread that is still
    // joinable would terminate the program.
    if (m_worker.joinable())
        m_worker.join();
}

bool StartupRepair::start(RecordingJournal& journal, QWidget* parent, Done done)
{
    const RecordingJournal::Listing listing = journal.list();
    // Also returns false, but only after done has run inside this call.
    if (!listing.error.empty()) {
        done({}, listing.error);
        return false;
    }
    if (listing.entries.empty())
        return false;
    auto* box = new ProgressBox("Repairing recordings", parent);
    box->setText(repairingText(listing.entries.front().recording));
    box->show();
    // Becomes null if the parent deletes the box first, so every posted job checks it.
    QPointer<ProgressBox> shown(box);
    QObject* context = qApp;
    const auto count = static_cast<double>(listing.entries.size());
    auto work = [&journal, shown, context, count, done = std::move(done)] {
        int current = -1;
        int posted = -1;
        recording_repair::Observer observer;
        observer.progress = [&](double share) {
            // Halfway through the second of four recordings, current is 1 and share 0.5: 1000 *
            // 1.5 / 4 gives 375.
            const int permille = static_cast<int>(1000.0 * (current + share) / count);
            if (permille == posted)
                return;
            posted = permille;
            postToGui(context, [shown, permille] {
                if (shown)
                    shown->setProgress(permille);
            });
        };
        std::vector<recording_repair::Result> results;
        std::string journalError;
        try {
            results = recording_repair::repairJournalled(
                journal, observer,
                [&](const std::filesystem::path& path) {
                    ++current;
                    const QString text = repairingText(path);
                    postToGui(context, [shown, text] {
                        if (shown)
                            shown->setText(text);
                    });
                },
                &journalError);
        } catch (const std::exception& failure) {
            // Each recording's repair catches its own; this is what is left
            // (no memory for the list of results, say).
            journalError = std::string("the repair of recordings failed: ") + failure.what();
        }
        // Copies the results, since the worker's locals may be gone when this runs; done is called
        // even without a box.
        postToGui(context, [shown, results, journalError, done] {
            if (shown) {
                shown->hide();
                shown->deleteLater();
            }
            done(results, journalError);
        });
    };
    // Shared, so that the work is still whole when the thread cannot start.
    auto shared = std::make_shared<decltype(work)>(std::move(work));
    // Set before the thread starts; set afterwards, it could overwrite a quick worker's false and
    // stay true.
    m_running->store(true);
    try {
        m_worker = std::thread([shared, running = m_running] {
            (*shared)();
            running->store(false);
        });
    } catch (const std::system_error&) {
        (*shared)(); // no thread to be had: the box stays up while it runs
        m_running->store(false);
    }
    return true;
}
