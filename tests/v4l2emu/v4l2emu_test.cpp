// The emulated V4L2 device itself (libv4l2emu.so): what its streams show.
// The benchmarks rely on it delivering frames as hard to encode as a real
// sensor's (natural colour under fresh noise, sigma 12 per colour channel),
// with the sequence band every recording check reads, at 4K too, and on it
// telling the size of the frames it prepared, which counts in the memory of
// the process it is loaded into.
//
// The executable runs itself again with the emulator preloaded (it must be
// there before the process starts) and several devices configured, one per
// row; the rows stream them with plain V4L2 requests, as a driver's user
// does, so the program's own reader is not what is tested here.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "sources/sequence_band.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildMark = "PELMOR_V4L2EMU_TEST_CHILD";
constexpr const char* kLogFolder = "PELMOR_V4L2EMU_TEST_LOGS";

struct DeviceRow {
    const char* behaviour;
    int node;
    std::string formats; // the emulator's "formats" value
    std::string extra;   // further keys of its configuration
    uint32_t fourcc;
    int width, height;
    int linePixels; // pixels a line holds (the width, or the stride)
    bool noisy;
};

uint32_t fourcc(const char* text)
{
    return v4l2_fourcc(text[0], text[1], text[2], text[3]);
}

const std::vector<DeviceRow>& rows()
{
    static const std::vector<DeviceRow> table{
        {"a 1080p60 YUYV capture card", 0, "YUYV 1920x1080@60", "", fourcc("YUYV"), 1920, 1080,
         1920, true},
        {"a 4K30 NV12 capture card", 1, "NV12 3840x2160@30", "", fourcc("NV12"), 3840, 2160, 3840,
         true},
        {"a 1080p30 MJPG camera", 2, "MJPG 1920x1080@30", "", fourcc("MJPG"), 1920, 1080, 1920,
         true},
        {"a 720p30 UYVY card", 3, "UYVY 1280x720@30", "", fourcc("UYVY"), 1280, 720, 1280, true},
        {"a 1280x1024 GREY camera", 4, "GREY 1280x1024@30", "", fourcc("GREY"), 1280, 1024, 1280,
         true},
        {"a 1366x768 YUYV card whose lines are padded to 1408 pixels", 5, "YUYV 1366x768@30",
         "stride=1408", fourcc("YUYV"), 1366, 768, 1408, true},
        {"the same card asked for its plain content", 6, "YUYV 1366x768@30",
         "stride=1408;content=plain", fourcc("YUYV"), 1366, 768, 1408, false},
    };
    return table;
}

fs::path logOf(int node)
{
    const char* folder = std::getenv(kLogFolder);
    return fs::path(folder ? folder : "/tmp") / ("video" + std::to_string(node) + ".log");
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int bytesPerPixel(uint32_t code)
{
    return code == fourcc("YUYV") || code == fourcc("UYVY") ? 2 : 1;
}

size_t frameBytes(const DeviceRow& row)
{
    const size_t line = static_cast<size_t>(row.linePixels) * bytesPerPixel(row.fourcc);
    return row.fourcc == fourcc("NV12") ? line * row.height * 3 / 2 : line * row.height;
}

// One frame as a driver's user gets it.
struct Frame {
    uint32_t sequence = 0;
    std::vector<unsigned char> bytes;
};

// A stream of a device node through memory-mapped buffers.
class DeviceStream {
  public:
    explicit DeviceStream(const DeviceRow& row)
    {
        m_fd = ::open(("/dev/video" + std::to_string(row.node)).c_str(), O_RDWR);
        if (m_fd < 0) {
            fail("open");
            return;
        }
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.pixelformat = row.fourcc;
        format.fmt.pix.width = static_cast<uint32_t>(row.width);
        format.fmt.pix.height = static_cast<uint32_t>(row.height);
        if (::ioctl(m_fd, VIDIOC_S_FMT, &format) != 0) {
            fail("S_FMT");
            return;
        }
        m_line = format.fmt.pix.bytesperline;
        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (::ioctl(m_fd, VIDIOC_REQBUFS, &request) != 0) {
            fail("REQBUFS");
            return;
        }
        for (uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer = describe(i);
            if (::ioctl(m_fd, VIDIOC_QUERYBUF, &buffer) != 0) {
                fail("QUERYBUF");
                return;
            }
            void* mapped = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                                  buffer.m.offset);
            if (mapped == MAP_FAILED) {
                fail("mmap");
                return;
            }
            m_maps.push_back({static_cast<unsigned char*>(mapped), buffer.length});
            if (::ioctl(m_fd, VIDIOC_QBUF, &buffer) != 0) {
                fail("QBUF");
                return;
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (::ioctl(m_fd, VIDIOC_STREAMON, &type) != 0) {
            fail("STREAMON");
            return;
        }
    }

    ~DeviceStream()
    {
        if (m_fd >= 0) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            ::ioctl(m_fd, VIDIOC_STREAMOFF, &type);
        }
        for (const auto& [data, length] : m_maps)
            ::munmap(data, length);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;

    const std::string& error() const { return m_error; }
    size_t line() const { return m_line; }

    // The next frame, or nothing within 10 s.
    std::optional<Frame> next()
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (!m_error.empty() || ::poll(&ready, 1, 10000) <= 0)
            return std::nullopt;
        v4l2_buffer buffer = describe(0);
        if (::ioctl(m_fd, VIDIOC_DQBUF, &buffer) != 0)
            return std::nullopt;
        Frame frame;
        frame.sequence = buffer.sequence;
        const unsigned char* data = m_maps[buffer.index].first;
        frame.bytes.assign(data, data + buffer.bytesused);
        ::ioctl(m_fd, VIDIOC_QBUF, &buffer);
        return frame;
    }

  private:
    static v4l2_buffer describe(uint32_t index)
    {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        return buffer;
    }
    void fail(const char* request) { m_error = std::string(request) + ": " + std::strerror(errno); }

    int m_fd = -1;
    size_t m_line = 0;
    std::vector<std::pair<unsigned char*, size_t>> m_maps;
    std::string m_error;
};

// A frame as a BGR picture, the way a reader converts it.
cv::Mat toBgr(const DeviceRow& row, size_t line, const std::vector<unsigned char>& bytes)
{
    cv::Mat bgr;
    auto* data = const_cast<unsigned char*>(bytes.data());
    if (row.fourcc == fourcc("MJPG")) {
        bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } else if (row.fourcc == fourcc("YUYV") || row.fourcc == fourcc("UYVY")) {
        const cv::Mat packed(row.height, row.width, CV_8UC2, data, line);
        cv::cvtColor(packed, bgr,
                     row.fourcc == fourcc("YUYV") ? cv::COLOR_YUV2BGR_YUYV
                                                  : cv::COLOR_YUV2BGR_UYVY);
    } else if (row.fourcc == fourcc("NV12")) {
        // The planes without their line padding, as OpenCV takes them.
        cv::Mat planes(row.height * 3 / 2, row.width, CV_8UC1);
        for (int y = 0; y < planes.rows; ++y)
            std::memcpy(planes.ptr(y), data + static_cast<size_t>(y) * line,
                        static_cast<size_t>(row.width));
        cv::cvtColor(planes, bgr, cv::COLOR_YUV2BGR_NV12);
    } else {
        const cv::Mat grey(row.height, row.width, CV_8UC1, data, line);
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    }
    return bgr;
}

// The part of a picture well away from the band, where only the scene and
// the noise are.
cv::Rect probeArea(const DeviceRow& row)
{
    return {row.width / 2, row.height / 2, 64, 64};
}

// Per colour channel, the spread of the difference between two pictures of
// the probe area: sigma * sqrt(2) for independent noise of sigma in each,
// 0 for the same picture twice.
cv::Scalar differenceSpread(const cv::Mat& first, const cv::Mat& second)
{
    cv::Mat difference;
    cv::subtract(first, second, difference, cv::noArray(), CV_16SC3);
    cv::Scalar mean, spread;
    cv::meanStdDev(difference, mean, spread);
    return spread;
}

// What `count` frames of a row's device showed.
struct Streamed {
    std::string error;
    size_t line = 0;
    int frames = 0;
    int wrongSize = 0;
    std::vector<uint32_t> sequences;                  // the device's numbers, in order
    std::map<uint32_t, std::optional<uint32_t>> band; // number -> what its band says
    std::map<uint32_t, cv::Mat> probes;               // number -> the probe area (BGR)
    std::map<uint32_t, size_t> belowBand;             // number -> hash of the bytes below the band
    bool paddingIntact = true;                        // every padding byte still 0xA5
};

// Whether the device's log says its frames for the row are all made.
bool prepared(const DeviceRow& row)
{
    return readText(logOf(row.node))
               .find(" " + std::to_string(row.width) + "x" + std::to_string(row.height) + " (") !=
           std::string::npos;
}

// Streams until the device has made all its frames (it makes the last ones
// while it streams when a busy machine is slow at it), so that the next
// stream shows them from its first frame on. An error, or empty.
std::string warmUp(const DeviceRow& row)
{
    DeviceStream device(row);
    for (int frames = 0; device.error().empty() && !prepared(row); ++frames)
        if (frames == 600 || !device.next())
            return "the device never finished its frames";
    return device.error();
}

Streamed stream(const DeviceRow& row, int count)
{
    Streamed result;
    if (row.noisy)
        result.error = warmUp(row);
    if (!result.error.empty())
        return result;
    DeviceStream device(row);
    result.error = device.error();
    result.line = device.line();
    while (result.error.empty() && result.frames < count) {
        const std::optional<Frame> frame = device.next();
        if (!frame) {
            result.error = "no frame within 10 s";
            break;
        }
        ++result.frames;
        result.sequences.push_back(frame->sequence);
        if (row.fourcc != fourcc("MJPG") && frame->bytes.size() != frameBytes(row)) {
            ++result.wrongSize;
            continue;
        }
        const cv::Mat bgr = toBgr(row, device.line(), frame->bytes);
        if (bgr.empty()) {
            ++result.wrongSize;
            continue;
        }
        result.band[frame->sequence] = readSequence(bgr);
        result.probes[frame->sequence] = bgr(probeArea(row)).clone();
        const size_t bandBytes = device.line() * kSequenceBlockSize;
        if (frame->bytes.size() > bandBytes)
            result.belowBand[frame->sequence] = std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(frame->bytes.data()) + bandBytes,
                                 frame->bytes.size() - bandBytes));
        const size_t picture = static_cast<size_t>(row.width) * bytesPerPixel(row.fourcc);
        for (int y = 0; y < row.height && picture < device.line(); ++y)
            for (size_t x = picture; x < device.line(); ++x)
                if (frame->bytes[static_cast<size_t>(y) * device.line() + x] != 0xA5)
                    result.paddingIntact = false;
    }
    return result;
}

const DeviceRow& rowOnNode(int node)
{
    for (const DeviceRow& row : rows())
        if (row.node == node)
            return row;
    throw std::out_of_range("no such row");
}

class EmulatedDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv(kChildMark), nullptr) << "the emulated device was not preloaded";
    }
};

// Every frame carries the band with the device's own number for it, and
// shows noise of about sigma 12 per colour channel that is new in every
// frame (the difference of two successive frames spreads by about
// 12 * sqrt(2) = 17; it is lower where the conversion to YUV averages
// chroma, and for grey). The plain content has no noise at all.
TEST_F(EmulatedDeviceTest, EveryFormatShowsFreshSensorNoiseUnderTheBand)
{
    for (const DeviceRow& row : rows()) {
        SCOPED_TRACE(row.behaviour);
        const Streamed result = stream(row, 12);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(result.frames, 12);
        EXPECT_EQ(result.wrongSize, 0) << "frames of the wrong size or not decodable";
        for (const auto& [sequence, band] : result.band) {
            EXPECT_TRUE(band.has_value()) << "frame " << sequence << ": band unreadable";
            if (band) {
                EXPECT_EQ(*band, sequence) << "the band does not say the device's number";
            }
        }
        EXPECT_TRUE(result.paddingIntact) << "the picture ran into the line padding";
        int pairs = 0;
        for (const auto& [sequence, probe] : result.probes) {
            const auto following = result.probes.find(sequence + 1);
            if (following == result.probes.end())
                continue;
            ++pairs;
            const cv::Scalar spread = differenceSpread(probe, following->second);
            for (int channel = 0; channel < 3; ++channel) {
                SCOPED_TRACE("frames " + std::to_string(sequence) + " and " +
                             std::to_string(sequence + 1) + ", channel " + std::to_string(channel));
                if (row.noisy) {
                    EXPECT_GT(spread[channel], 8.0) << "no fresh noise";
                    EXPECT_LT(spread[channel], 26.0) << "more than sensor noise";
                } else {
                    EXPECT_EQ(spread[channel], 0.0) << "the plain content is not plain";
                }
            }
        }
        EXPECT_GT(pairs, 0) << "no two successive frames to compare";
    }
}

// The noisy frames are prepared once: eight of them, so a frame repeats the
// picture of the one 8 before it (outside the band), and differs from the
// one just before.
TEST_F(EmulatedDeviceTest, FramesAreEightPreparedPicturesInTurn)
{
    for (const DeviceRow& row : rows()) {
        if (!row.noisy || row.fourcc == fourcc("MJPG")) // MJPG encodes the band's rows afresh
            continue;
        SCOPED_TRACE(row.behaviour);
        const Streamed result = stream(row, 20);
        ASSERT_EQ(result.error, "");
        // Every pair of frames read, not only neighbours: a busy machine
        // may miss some of a 4K stream's frames.
        int repeats = 0, changes = 0;
        for (auto a = result.belowBand.begin(); a != result.belowBand.end(); ++a) {
            for (auto b = std::next(a); b != result.belowBand.end(); ++b) {
                const auto apart = b->first - a->first;
                if (apart % 8 == 0) {
                    ++repeats;
                    EXPECT_EQ(b->second, a->second) << "frame " << b->first << " is not frame "
                                                    << a->first << "'s picture again";
                } else {
                    ++changes;
                    EXPECT_NE(b->second, a->second)
                        << "frame " << b->first << " repeats frame " << a->first;
                }
            }
        }
        EXPECT_GT(repeats, 0);
        EXPECT_GT(changes, 0);
    }
}

// The log tells how much memory the prepared frames take, in bytes: eight
// whole frames for the raw formats.
TEST_F(EmulatedDeviceTest, TheLogTellsTheBytesOfThePreparedFrames)
{
    for (const DeviceRow& row : rows()) {
        SCOPED_TRACE(row.behaviour);
        const Streamed result = stream(row, 2);
        ASSERT_EQ(result.error, "");
        const std::string log = readText(logOf(row.node));
        std::smatch match;
        const bool told = std::regex_search(
            log, match,
            std::regex("prepared ([0-9]+) frames of ([A-Z0-9 ]{4}) ([0-9]+)x([0-9]+) "
                       "\\(([0-9]+) bytes\\)"));
        if (!row.noisy) {
            EXPECT_FALSE(told) << "plain content needs no prepared frames\n" << log;
            continue;
        }
        ASSERT_TRUE(told) << log;
        EXPECT_EQ(match[1], "8");
        EXPECT_EQ(match[3], std::to_string(row.width));
        EXPECT_EQ(match[4], std::to_string(row.height));
        const unsigned long long bytes = std::stoull(match[5]);
        if (row.fourcc == fourcc("MJPG")) {
            // Eight JPEGs of a noisy 1080p picture and the band's rows in BGR.
            EXPECT_GT(bytes, 8ull * 48 * 1920 * 3) << log;
            EXPECT_LT(bytes, 8ull * 1920 * 1080 * 2) << log;
        } else {
            EXPECT_EQ(bytes, 8 * frameBytes(row)) << log;
        }
    }
}

// The noise around the band does not spoil it for the recording checks:
// it reads back from every frame of an MPEG-4 file made of the frames.
TEST_F(EmulatedDeviceTest, TheBandReadsBackAfterMpeg4Encoding)
{
    const DeviceRow& row = rowOnNode(0);
    ASSERT_EQ(warmUp(row), "");
    DeviceStream device(row);
    ASSERT_EQ(device.error(), "");
    const fs::path file = logOf(row.node).parent_path() / "band.avi";
    cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('D', 'I', 'V', 'X'), 60.0,
                           cv::Size(row.width, row.height));
    ASSERT_TRUE(writer.isOpened());
    std::vector<uint32_t> written;
    for (int i = 0; i < 24; ++i) {
        const std::optional<Frame> frame = device.next();
        ASSERT_TRUE(frame);
        writer.write(toBgr(row, device.line(), frame->bytes));
        written.push_back(frame->sequence);
    }
    writer.release();
    cv::VideoCapture reader(file.string(), cv::CAP_FFMPEG);
    ASSERT_TRUE(reader.isOpened());
    std::vector<uint32_t> read;
    for (cv::Mat picture; reader.read(picture);) {
        const std::optional<uint32_t> band = readSequence(picture);
        EXPECT_TRUE(band) << "frame " << read.size() << " of the file: band unreadable";
        read.push_back(band.value_or(0));
    }
    EXPECT_EQ(read, written);
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kChildMark) == nullptr) {
        // Again, with the emulated devices preloaded; their logs in a
        // folder of this run.
        char folder[] = "/tmp/pelmor-v4l2emu-test.XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        std::string devices;
        for (const DeviceRow& row : rows()) {
            devices += devices.empty() ? "" : "|";
            devices += "node=" + std::to_string(row.node) + ";meta=0;card=Test " +
                       std::to_string(row.node) + ";formats=" + row.formats +
                       (row.extra.empty() ? "" : ";" + row.extra) + ";log=" + folder + "/video" +
                       std::to_string(row.node) + ".log";
        }
        ::setenv("V4L2EMU", devices.c_str(), 1);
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
