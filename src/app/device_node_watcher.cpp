/*
 * Compares successive snapshots of a folder's matching nodes and calls back when two differ. The
 * constructor takes the first snapshot; each directory change then restarts a single-shot timer,
 * and its timeout takes the next one. Where the folder cannot be watched, a repeating timer leads
 * to the same comparison without the settle delay. Both ways end in settled(), which alone
 * replaces the stored list after construction.
 */
#include "app/device_node_watcher.h"

#include <QFileSystemWatcher>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"

std::vector<DeviceNodeState> deviceNodeStates(const QString& folder, const QString& prefix)
{
    std::vector<DeviceNodeState> nodes;
    const std::string start = prefix.toStdString();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder.toLocal8Bit().toStdString(), error);
    if (error)
        return nodes;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        const std::filesystem::path& path = entries->path();
        std::string name = path.filename().string();
        // A name shorter than the prefix compares unequal and does not throw: "vid" against
        // "video" is skipped.
        if (name.compare(0, start.size(), start) != 0)
            continue;
        struct stat status {};
        // A node that goes while it is looked at is simply not there.
        if (::stat(path.c_str(), &status) != 0)
            continue;
        DeviceNodeState node;
        node.name = std::move(name);
        node.device = static_cast<unsigned long long>(status.st_rdev);
        node.inode = static_cast<unsigned long long>(status.st_ino);
        // The kernel answers for this process, so access lists count as well as mode bits. A
        // permission granted later flips these flags and makes the snapshots differ.
        node.readable = ::access(path.c_str(), R_OK) == 0;
        node.writable = ::access(path.c_str(), W_OK) == 0;
        nodes.push_back(std::move(node));
    }
    // Directory order is unspecified, and the lists are compared position by position; unsorted,
    // the same nodes in another order would pass for a change.
    std::sort(nodes.begin(), nodes.end(),
              [](const DeviceNodeState& a, const DeviceNodeState& b) { return a.name < b.name; });
    return nodes;
}

DeviceNodeWatcher::DeviceNodeWatcher(Options options, Diagnostics& diagnostics,
                                     std::function<void()> onChange, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_onChange(std::move(onChange)),
      m_watcher(std::make_unique<QFileSystemWatcher>())
{
    m_nodes = deviceNodeStates(m_options.folder, m_options.prefix);

    m_settle.setSingleShot(true);
    m_settle.setInterval(m_options.settle);
    connect(&m_settle, &QTimer::timeout, this, &DeviceNodeWatcher::settled);
    // Every change starts the settle time afresh: the list is taken once the
    // folder is quiet.
    connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, this,
            &DeviceNodeWatcher::folderChanged);

    if (!m_watcher->addPath(m_options.folder)) {
        diagnostics.report("Capture devices plugged in or out are noticed late: " +
                           m_options.folder.toStdString() +
                           " cannot be watched, so it is looked at every " +
                           std::to_string(m_options.pollInterval.count()) + " ms");
        m_poll.setInterval(m_options.pollInterval);
        connect(&m_poll, &QTimer::timeout, this, &DeviceNodeWatcher::settled);
        m_poll.start();
    }
}

DeviceNodeWatcher::~DeviceNodeWatcher() = default;

void DeviceNodeWatcher::folderChanged()
{
    // Starting a running timer restarts it: with a settle time of 300 ms, changes at 0, 200 and
    // 400 ms give one look, at about 700 ms.
    m_settle.start();
}

void DeviceNodeWatcher::settled()
{
    // Most changes of /dev are other devices (disks, terminals): those list
    // nothing new and are not reported.
    std::vector<DeviceNodeState> nodes = deviceNodeStates(m_options.folder, m_options.prefix);
    if (nodes == m_nodes)
        return;
    // Stored before the callback, so that a look taken while it runs compares against the new list
    // and does not report the same change again.
    m_nodes = std::move(nodes);
    if (m_onChange)
        m_onChange();
}
