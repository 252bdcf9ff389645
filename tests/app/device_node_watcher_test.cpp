// The watch on the device folder: a video node that comes or goes is
// reported once the folder is quiet, other nodes are not, and a folder that
// cannot be watched is looked at by a poll instead.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "app/device_node_watcher.h"
#include "app/session_rig.h"
#include "support/captured_diagnostics.h"

using namespace controltest;
using testsupport::CapturedDiagnostics;

namespace {

bool makeNode(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Runs the event loop for a while, for checks that nothing happens.
void pumpFor(std::chrono::milliseconds span)
{
    pumpUntil([] { return false; }, span);
}

} // namespace

TEST(DeviceNodeWatcher, ReportsVideoNodesThatComeOrGoAndNothingElse)
{
    struct Case {
        std::string name;
        QStringList before;
        std::function<bool(const QString& folder)> change;
        bool reported;
    };
    const Case cases[] = {
        {"a video node appears",
         {},
         [](const QString& f) { return makeNode(f + "/video0"); },
         true},
        {"a video node goes",
         {"video0", "video1"},
         [](const QString& f) { return QFile::remove(f + "/video1"); },
         true},
        {"another kind of node appears",
         {"video0"},
         [](const QString& f) { return makeNode(f + "/sdb1"); },
         false},
        {"another kind of node goes",
         {"video0", "ttyUSB0"},
         [](const QString& f) { return QFile::remove(f + "/ttyUSB0"); },
         false},
        {"a node that comes and goes within the settle time",
         {},
         [](const QString& f) { return makeNode(f + "/video5") && QFile::remove(f + "/video5"); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        for (const QString& node : c.before)
            ASSERT_TRUE(makeNode(folder.path() + "/" + node));
        CapturedDiagnostics out;
        int reports = 0;
        DeviceNodeWatcher watcher({.folder = folder.path(), .settle = 100ms}, out.diagnostics,
                                  [&reports] { ++reports; });
        EXPECT_FALSE(watcher.polling());

        ASSERT_TRUE(c.change(folder.path()));
        if (c.reported) {
            EXPECT_TRUE(pumpUntil([&] { return reports > 0; }, 5s));
        }
        pumpFor(500ms);

        EXPECT_EQ(reports, c.reported ? 1 : 0);
        EXPECT_EQ(out.errorLines(), std::vector<std::string>{});
    }
}

// udev makes a node and then sets its owner and mode in steps; the steps of
// one plug are one report, taken once they are all done.
TEST(DeviceNodeWatcher, StepsInQuickSuccessionAreOneReportAfterTheLast)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    CapturedDiagnostics out;
    std::vector<std::vector<DeviceNodeState>> seen;
    DeviceNodeWatcher watcher({.folder = folder.path(), .settle = 1000ms}, out.diagnostics, [&] {
        seen.push_back(deviceNodeStates(folder.path(), QStringLiteral("video")));
    });

    // Each step is seen by the watcher before the next one comes.
    for (const char* node : {"video0", "video1", "video2", "video3"}) {
        ASSERT_TRUE(makeNode(folder.path() + "/" + node));
        pumpFor(20ms);
        ASSERT_TRUE(QFile::setPermissions(folder.path() + "/" + node,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                              QFile::WriteGroup));
        pumpFor(20ms);
    }
    EXPECT_TRUE(seen.empty()) << "reported before the folder was quiet";
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }, 5s));
    pumpFor(1500ms);

    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 4u) << "reported before the last node was there";
    EXPECT_EQ(seen[0][3].name, "video3");
}

TEST(DeviceNodeWatcher, NodeStatesAreTheVideoNodesInNameOrder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const char* node : {"video10", "sda", "video2", "videox", "vide"})
        ASSERT_TRUE(makeNode(folder.path() + "/" + node));

    const std::vector<DeviceNodeState> nodes =
        deviceNodeStates(folder.path(), QStringLiteral("video"));

    std::vector<std::string> names;
    for (const DeviceNodeState& node : nodes) {
        names.push_back(node.name);
        EXPECT_TRUE(node.readable) << node.name;
        EXPECT_NE(node.inode, 0u) << node.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"video10", "video2", "videox"}));
    EXPECT_TRUE(deviceNodeStates(folder.path() + "/missing", QStringLiteral("video")).empty());
}

// Where the folder cannot be watched, the change is still found, later, and
// standard error says why it is late.
TEST(DeviceNodeWatcher, AFolderThatCannotBeWatchedIsPolled)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.path() + "/dev";
    CapturedDiagnostics out;
    int reports = 0;
    DeviceNodeWatcher watcher({.folder = folder, .settle = 100ms, .pollInterval = 50ms},
                              out.diagnostics, [&reports] { ++reports; });

    EXPECT_TRUE(watcher.polling());
    EXPECT_EQ(out.errorLines(),
              std::vector<std::string>{
                  "Capture devices plugged in or out are noticed late: " + folder.toStdString() +
                  " cannot be watched, so it is looked at every 50 ms"});
    pumpFor(200ms);
    EXPECT_EQ(reports, 0) << "nothing changed";

    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(makeNode(folder + "/video0"));
    EXPECT_TRUE(pumpUntil([&] { return reports == 1; }, 5s));
    pumpFor(300ms);
    EXPECT_EQ(reports, 1);
}
