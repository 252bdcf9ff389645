#pragma once
// Tells when the capture devices of this machine may have changed: a video
// node in /dev appears or goes, or this process may now open one it could
// not (or no longer one it could). The program takes its source list again
// then, so a camera plugged in while the start window shows is listed
// without a click.
//
// The folder is watched (inotify through QFileSystemWatcher), and a change
// is reported only once the folder has been quiet for the settle time: udev
// makes a node and then sets its owner, mode and access list in steps, and
// a list taken in the middle would miss a node the operator may open a
// moment later. Where the folder cannot be watched (no inotify watches
// left), it is looked at every poll interval instead, which is said once on
// standard error.
//
// Threads: GUI thread only (the object's thread); the change callback runs
// there too.

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Diagnostics;
class QFileSystemWatcher;

// One video node as far as listing and opening it goes: which device it is
// and what this process may do with it.
struct DeviceNodeState {
    std::string name;              // "video0"
    unsigned long long device = 0; // the node's device number
    unsigned long long inode = 0;  // a node made anew has another
    bool readable = false;         // for this process
    bool writable = false;

    bool operator==(const DeviceNodeState&) const = default;
};

// The nodes of `folder` whose names begin with `prefix`, in name order; an
// empty list when the folder cannot be read.
std::vector<DeviceNodeState> deviceNodeStates(const QString& folder, const QString& prefix);

class DeviceNodeWatcher : public QObject {
    Q_OBJECT
  public:
    struct Options {
        QString folder = QStringLiteral("/dev");
        QString prefix = QStringLiteral("video");
        std::chrono::milliseconds settle{300};
        std::chrono::milliseconds pollInterval{2000};
    };

    // Watches from now on: the nodes seen here are the ones a change is
    // measured against.
    DeviceNodeWatcher(Options options, Diagnostics& diagnostics, std::function<void()> onChange,
                      QObject* parent = nullptr);
    ~DeviceNodeWatcher() override;

    // True when the folder is looked at by the poll, not watched.
    bool polling() const { return m_poll.isActive(); }

  private:
    void folderChanged();
    void settled();

    const Options m_options;
    std::function<void()> m_onChange;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    QTimer m_settle;
    QTimer m_poll;
    std::vector<DeviceNodeState> m_nodes;
};
