// The program's device reader on the emulated V4L2 device: what it counts
// when the driver's frame numbers jump, and how it survives a frame whose
// conversion throws.
//
// The executable runs itself again with the emulator preloaded (it must be
// there before the process starts), one emulated device per row.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "base/diagnostics.h"
#include "sources/video_source_reader.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildMark = "PELMOR_READER_ON_DEVICE_CHILD";
constexpr const char* kLogFolder = "PELMOR_READER_ON_DEVICE_LOGS";

// A counter that glitches by 2^31.
constexpr long long kGlitch = 2147483648LL;

struct JumpRow {
    const char* behaviour;
    int node;
    int fps;
    long long jump;   // numbers the device's counter skips after 10 frames
    long long asLost; // of them counted as lost frames
};

const std::vector<JumpRow>& jumpRows()
{
    static const std::vector<JumpRow> table{
        {"a counter that jumps by 2^31 at 30 fps: 2 s of frames lost, the rest skipped", 40, 30,
         kGlitch, 60},
        {"the same jump at 60 fps: 2 s are 120 frames", 41, 60, kGlitch, 120},
        {"a short gap (no free buffer for 5 frames) is lost frames alone", 42, 30, 5, 5},
    };
    return table;
}

// A plain stream whose conversions the test makes fail.
constexpr int kConversionNode = 43;

std::string deviceConfiguration(const std::string& folder)
{
    std::string devices;
    const auto add = [&](int node, const std::string& rest) {
        devices += devices.empty() ? "" : "|";
        devices += "node=" + std::to_string(node) + ";meta=0;card=Reader test " +
                   std::to_string(node) + ";content=plain;" + rest + ";log=" + folder + "/video" +
                   std::to_string(node) + ".log";
    };
    for (const JumpRow& row : jumpRows())
        add(row.node, "formats=YUYV 640x480@" + std::to_string(row.fps) +
                          ";sequence_jump=10:" + std::to_string(row.jump));
    add(kConversionNode, "formats=YUYV 640x480@30");
    return devices;
}

std::string logOf(int node)
{
    const char* folder = std::getenv(kLogFolder);
    std::ifstream in(fs::path(folder ? folder : "/tmp") /
                     ("video" + std::to_string(node) + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Frames the emulated device itself lost for want of a free buffer: real
// gaps besides the jump.
long long framesWithoutBuffer(int node)
{
    std::istringstream lines(logOf(node));
    long long count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find("lost: no free buffer") != std::string::npos ? 1 : 0;
    return count;
}

class ReaderOnDevice : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv(kChildMark), nullptr) << "the emulated device was not preloaded";
    }
};

// A driver whose frame counter jumps must not become billions of missing
// frames: one gap counts as at most 2 s of lost frames, and the numbers
// beyond are counted apart, told once on standard error.
TEST_F(ReaderOnDevice, AJumpInTheFrameNumbersCountsAsAtMostTwoSecondsOfLostFrames)
{
    for (const JumpRow& row : jumpRows()) {
        SCOPED_TRACE(row.behaviour);
        std::ostringstream out, err;
        Diagnostics diagnostics(out, err);
        VideoSourceReader reader(row.node, 0, {}, CaptureSize{640, 480}, &diagnostics);
        ASSERT_TRUE(reader.start());
        ASSERT_EQ(reader.nominalRate(), row.fps);
        // Well past the jump after the 10th frame.
        int frames = 0;
        for (int tries = 0; tries < 300 && frames < 25; ++tries)
            frames += reader.read(1000) ? 1 : 0;
        reader.stop();
        ASSERT_EQ(frames, 25) << "the device stopped delivering";

        const long long lost = reader.deviceLostFrames();
        const long long skipped = reader.numberingSkippedFrames();
        const long long drops = framesWithoutBuffer(row.node);
        EXPECT_GE(lost, row.asLost);
        EXPECT_LE(lost, row.asLost + drops);
        EXPECT_GE(lost + skipped, row.jump) << "numbers the counter skipped went uncounted";
        EXPECT_LE(lost + skipped, row.jump + drops);
        EXPECT_EQ(reader.damagedFrames(), 0);
        if (row.jump > row.asLost) {
            EXPECT_GE(skipped, row.jump - row.asLost);
            EXPECT_NE(err.str().find("Source 0: the device's frame numbers skipped "),
                      std::string::npos)
                << err.str();
        } else {
            EXPECT_EQ(skipped, 0);
            EXPECT_EQ(err.str().find("frame numbers skipped"), std::string::npos) << err.str();
        }
    }
}

// A frame whose conversion throws (no memory for it; OpenCV refusing its
// layout) costs that frame, not the process: it is counted damaged, the
// cause stands in fault() in the operator's words, and the grab thread goes
// on with the next frame, every driver buffer given back (more frames than
// the driver has buffers come and go). Once frames convert again they are
// delivered and the fault is gone.
TEST_F(ReaderOnDevice, AFrameWhoseConversionThrowsIsDroppedAndCountedDamaged)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string fault;
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); },
         "Camera frames cannot be read: not enough memory"},
        {"OpenCV refuses the layout: its condition, not its file and line",
         [] {
             throw cv::Exception(cv::Error::StsBadSize, "the width of a YUYV frame is odd",
                                 "cvtColor", "color.cpp", 42);
         },
         "Camera frames cannot be read: the width of a YUYV frame is odd"},
        {"any other error: its first line",
         [] { throw std::runtime_error("no conversion for this layout\nsecond line"); },
         "Camera frames cannot be read: no conversion for this layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        Diagnostics diagnostics(out, err);
        VideoSourceReader reader(kConversionNode, 0, {}, CaptureSize{640, 480}, &diagnostics);
        std::atomic<bool> failing{true};
        std::atomic<long long> thrown{0};
        reader.setAfterConversion([&](const VideoFrame&) {
            if (failing) {
                ++thrown;
                c.fail();
            }
        });
        ASSERT_TRUE(reader.start());
        for (int tries = 0; tries < 300 && reader.damagedFrames() < 25; ++tries)
            ASSERT_EQ(reader.read(100), std::nullopt) << "a frame that failed was delivered";
        EXPECT_GE(reader.damagedFrames(), 25);
        EXPECT_EQ(reader.fault(), c.fault);

        failing = false;
        bool delivered = false;
        for (int tries = 0; tries < 10 && !delivered; ++tries)
            delivered = reader.read(1000).has_value();
        EXPECT_TRUE(delivered) << "no frame after the conversions succeeded again";
        EXPECT_EQ(reader.fault(), "");
        reader.stop();
        EXPECT_EQ(reader.damagedFrames(), thrown.load());
        EXPECT_NE(err.str().find("Source 0: " + c.fault), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("damaged frames from the device dropped"), std::string::npos);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kChildMark) == nullptr) {
        // Again, with the emulated devices preloaded; their logs in a
        // folder of this run.
        char folder[] = "/tmp/pelmor-reader-test.XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        ::setenv("V4L2EMU", deviceConfiguration(folder).c_str(), 1);
        ::setenv("LD_PRELOAD", PELMOR_V4L2EMU_PRELOAD, 1);
        ::setenv(kLogFolder, folder, 1);
        ::setenv(kChildMark, "1", 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (const char* folder = std::getenv(kLogFolder)) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return status;
}
