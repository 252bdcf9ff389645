#include "app/startup_repair.h"

#include <QApplication>
#include <QPointer>

#include <memory>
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
    if (m_worker.joinable())
        m_worker.join();
}

bool StartupRepair::start(const std::filesystem::path& journalFile, QWidget* parent,
                          std::function<void(const std::vector<recording_repair::Result>&)> done)
{
    auto journal = std::make_shared<RecordingJournal>(journalFile);
    const std::vector<std::filesystem::path> entries = journal->entries();
    if (entries.empty())
        return false;
    auto* box = new ProgressBox("Repairing recordings", parent);
    box->setText(repairingText(entries.front()));
    box->show();
    QPointer<ProgressBox> shown(box);
    QObject* context = qApp;
    const auto count = static_cast<double>(entries.size());
    auto work = [journal, shown, context, count, done = std::move(done)] {
        int current = -1;
        int posted = -1;
        recording_repair::Observer observer;
        observer.progress = [&](double share) {
            const int permille = static_cast<int>(1000.0 * (current + share) / count);
            if (permille == posted)
                return;
            posted = permille;
            postToGui(context, [shown, permille] {
                if (shown)
                    shown->setProgress(permille);
            });
        };
        const std::vector<recording_repair::Result> results = recording_repair::repairJournalled(
            *journal, observer, [&](const std::filesystem::path& path) {
                ++current;
                const QString text = repairingText(path);
                postToGui(context, [shown, text] {
                    if (shown)
                        shown->setText(text);
                });
            });
        postToGui(context, [shown, results, done] {
            if (shown) {
                shown->hide();
                shown->deleteLater();
            }
            done(results);
        });
    };
    m_running->store(true);
    try {
        m_worker = std::thread([work = std::move(work), running = m_running] {
            work();
            running->store(false);
        });
    } catch (const std::system_error&) {
        work(); // no thread to be had: the box stays up while it runs
        m_running->store(false);
    }
    return true;
}
