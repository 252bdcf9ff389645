/*
 * Checks how video capture devices are found, named and recognised again on Linux. The rules for
 * capabilities, node names, identity and formats are tested with plain values and need no
 * hardware. The listing is run on temporary folders holding entries that are no capture devices,
 * and once on the machine itself, where only the order can be checked.
 */
#include "sources/device.h"

#include "sources/capture_format.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <linux/videodev2.h>

#include <gtest/gtest.h>

namespace {

// When the capabilities carry V4L2_CAP_DEVICE_CAPS, the second field describes this very node and
// decides; otherwise the card-wide capabilities have to do.
TEST(Device, CapturesVideoByTheNodesOwnCapabilities)
{
    constexpr unsigned capture = V4L2_CAP_VIDEO_CAPTURE;
    constexpr unsigned own = V4L2_CAP_DEVICE_CAPS;
    constexpr unsigned meta = V4L2_CAP_META_CAPTURE;
    constexpr unsigned streaming = V4L2_CAP_STREAMING;
    struct {
        const char* name;
        unsigned capabilities;
        unsigned deviceCaps;
        bool expected;
    } const cases[] = {
        {"camera capture node", capture | meta | streaming | own, capture | streaming, true},
        {"camera metadata node shares the card's capabilities", capture | meta | streaming | own,
         meta | streaming, false},
        {"old driver without device caps, capture", capture | streaming, 0, true},
        {"old driver without device caps, no capture", V4L2_CAP_VIDEO_OUTPUT, capture, false},
        {"multi-planar only is not read by the reader", V4L2_CAP_VIDEO_CAPTURE_MPLANE | own,
         V4L2_CAP_VIDEO_CAPTURE_MPLANE, false},
        {"output node", V4L2_CAP_VIDEO_OUTPUT | own, V4L2_CAP_VIDEO_OUTPUT, false},
        {"nothing", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device::capturesVideo(c.capabilities, c.deviceCaps), c.expected);
    }
}

TEST(Device, TakesOnlyVideoNodeNames)
{
    // The whole name must be "video" and a plain decimal number. "video01" is refused for its
    // leading zero, and 99999999999 does not fit an int.
    struct {
        const char* fileName;
        std::optional<int> node;
    } const cases[] = {
        {"video0", 0},
        {"video2", 2},
        {"video10", 10},
        {"video", std::nullopt},
        {"video01", std::nullopt},
        {"video-1", std::nullopt},
        {"video1a", std::nullopt},
        {"vbi0", std::nullopt},
        {"media0", std::nullopt},
        {"xvideo1", std::nullopt},
        {"video99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(device::videoNodeNumber(c.fileName), c.node);
    }
}

TEST(Device, EmptyOrMissingDirectoryListsNothing)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    EXPECT_TRUE(device::listCaptureDevices(folder.path().toStdString()).empty());
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(device::listCaptureDevices(folder.filePath("absent").toStdString()).empty());
}

// All four names would pass as video nodes, so what keeps them out is what they are: a regular
// file, a folder, a link to the file and a link to /dev/null.
TEST(Device, NodesThatAreNoDevicesAreLeftOut)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile file(folder.filePath("video0"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a device");
    file.close();
    ASSERT_TRUE(QDir(folder.path()).mkdir("video1"));
    ASSERT_TRUE(QFile::link(folder.filePath("video0"), folder.filePath("video2")));
    // A node the kernel answers with an error for VIDIOC_QUERYCAP.
    ASSERT_TRUE(QFile::link("/dev/null", folder.filePath("video3")));

    EXPECT_TRUE(device::listCaptureDevices(folder.path().toStdString()).empty());
}

TEST(Device, ListsThisMachineInNodeOrder)
{
    // Whatever is attached here: positions follow the node numbers.
    const std::vector<device::CaptureDevice> devices = device::listCaptureDevices();
    // Starts at 1 to compare neighbours, so a machine with no camera or just one passes without a
    // comparison.
    for (std::size_t i = 1; i < devices.size(); ++i)
        EXPECT_LT(devices[i - 1].node, devices[i].node);
}

// Found again by where it is plugged: two identical cameras never swap.
TEST(Device, IsFoundAgainByItsBusPositionThenByItsName)
{
    const device::CaptureDevice left{"USB Camera", 0, "usb-0000:00:14.0-1"};
    const device::CaptureDevice right{"USB Camera", 2, "usb-0000:00:14.0-2"};
    const device::CaptureDevice noBus{"USB Camera", 4, ""};
    struct Case {
        const char* name;
        device::CaptureDevice found;
        std::string card, busInfo;
        bool expected;
    };
    // A known bus position decides alone: node number 7 instead of 0 is still the same camera,
    // while the same name on another port is not. The card name counts only where no position is
    // known.
    const std::vector<Case> cases{
        {"the same port", left, "USB Camera", "usb-0000:00:14.0-1", true},
        {"the same port under another node number",
         {"USB Camera", 7, "usb-0000:00:14.0-1"},
         "USB Camera",
         "usb-0000:00:14.0-1",
         true},
        {"an identical camera on another port is not it", right, "USB Camera", "usb-0000:00:14.0-1",
         false},
        {"without a known port, the card name", noBus, "USB Camera", "", true},
        {"without a known port, another name is not it", noBus, "Webcam", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device::sameDevice(c.found, c.card, c.busInfo), c.expected);
    }
}

TEST(Device, ANodeOfOnlyCompressedFormatsItCannotReadIsNotListed)
{
    // The parameter is a reference to five characters, four for the code and one for the closing
    // null, so a code of another length does not compile.
    const auto code = [](const char(&text)[5]) { return capture_format::fourcc(text); };
    EXPECT_FALSE(device::offersReadableFormat({code("H264")}));
    EXPECT_FALSE(device::offersReadableFormat({code("H264"), code("HEVC")}));
    EXPECT_TRUE(device::offersReadableFormat({code("H264"), code("MJPG")}));
    EXPECT_TRUE(device::offersReadableFormat({code("GREY")}));
    // An empty list counts as readable, so a node that reports no formats is not dropped by this
    // check.
    EXPECT_TRUE(device::offersReadableFormat({}));
}

} // namespace
