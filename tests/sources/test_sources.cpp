// The video sources: the sequence band through JPEG and MPEG-4, the
// test-pattern source in both pacings, the device reader without a device,
// and the two source lists.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "sources/camera_sources.h"
#include "sources/demo_sources.h"
#include "sources/pattern_source.h"
#include "sources/sequence_band.h"
#include "sources/video_source_reader.h"

namespace fs = std::filesystem;

namespace {

// The wait, in milliseconds, for reads that should give a frame. It is far longer than a frame
// lasts, so a slow machine does not fail the test.
constexpr int kGenerousMs = 10000;

// The band holds one bit per block, so these cover no bit set, only the lowest, only the highest,
// all 32, and a mixture.
const std::vector<uint32_t> kNumbers{0u, 1u, 0x80000000u, 0xFFFFFFFFu, 123456u};

struct FrameSize {
    int width;
    int height;
};
// The 32 blocks of 40 pixels take 1280 columns: the second size is exactly as wide as the band,
// the first leaves 640 columns beside it.
const std::vector<FrameSize> kSizes{{1920, 1080}, {1280, 720}};

// A busy picture with the band stamped on it: the test pattern's own frame.
// The test pattern hands out BGR pictures.
std::optional<cv::Mat> picture(const std::optional<VideoFrame>& frame)
{
    // An empty read passes through; callers that need a picture call value() on the result, which
    // throws if there is none.
    if (!frame)
        return std::nullopt;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(frame->layout, PixelLayout::Bgr);
    return frame->image;
}

// Takes the first frame of a new source and stamps the wanted number over the source's own.
// Lockstep pacing gives a frame even with a wait of 0, so no time passes here.
cv::Mat patternFrame(FrameSize size, uint32_t sequence)
{
    TestPatternSource source(size.width, size.height, 30.0, TestPatternSource::Pacing::Lockstep);
    EXPECT_TRUE(source.start());
    cv::Mat frame = picture(source.read(0)).value();
    stampSequence(frame, sequence);
    return frame;
}

fs::path freshFolder(const std::string& name)
{
    std::random_device seed;
    // The random number keeps test runs on the same machine out of each other's folders.
    const fs::path folder =
        fs::temp_directory_path() / ("pelmor-" + name + "-" + std::to_string(seed()));
    fs::create_directories(folder);
    return folder;
}

bool sameContent(const cv::Mat& a, const cv::Mat& b)
{
    // Size and type come first because cv::norm raises an error when they differ. NORM_INF is the
    // largest single difference, so 0 means that all the values are equal.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

} // namespace

TEST(SequenceBand, ReadsBackTheNumberThroughJpeg)
{
    for (const FrameSize size : kSizes) {
        for (const uint32_t number : kNumbers) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " #" +
                         std::to_string(number));
            const cv::Mat frame = patternFrame(size, number);
            // Read once before encoding, so that a failure shows whether the stamping or the
            // compression lost the number.
            EXPECT_EQ(readSequence(frame), number);
            std::vector<uchar> jpeg;
            ASSERT_TRUE(cv::imencode(".jpg", frame, jpeg));
            const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
            EXPECT_EQ(readSequence(decoded), number);
        }
    }
}

TEST(SequenceBand, ReadsBackEveryFrameOfAnMpeg4Recording)
{
    constexpr int kRun = 30;
    const fs::path folder = freshFolder("band");
    for (const FrameSize size : kSizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const fs::path file = folder / ("band" + std::to_string(size.width) + ".avi");
        {
            // The writer lives in this inner block so that its destructor finishes and closes the
            // file before the reader below opens it.
            cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG,
                                   cv::VideoWriter::fourcc('D', 'I', 'V', 'X'), 30.0,
                                   cv::Size(size.width, size.height));
            ASSERT_TRUE(writer.isOpened());
            for (const uint32_t number : kNumbers)
                writer.write(patternFrame(size, number));
            // Then a run of consecutive frames across key-frame boundaries,
            // as a recording holds them.
            TestPatternSource source(size.width, size.height, 30.0,
                                     TestPatternSource::Pacing::Lockstep);
            ASSERT_TRUE(source.start());
            for (int i = 0; i < kRun; ++i)
                writer.write(picture(source.read(0)).value());
        }
        // The five stamped numbers come first, then 0 to 29 from the source, which numbers its
        // frames from 0 after start(): 35 frames in all.
        std::vector<uint32_t> expected = kNumbers;
        for (uint32_t i = 0; i < kRun; ++i)
            expected.push_back(i);
        cv::VideoCapture reader(file.string(), cv::CAP_FFMPEG);
        ASSERT_TRUE(reader.isOpened());
        std::vector<std::optional<uint32_t>> read;
        cv::Mat frame;
        while (reader.read(frame))
            read.push_back(readSequence(frame));
        // A lost or doubled frame shows up here. The check must be fatal, as the loop below
        // indexes both vectors up to expected.size().
        ASSERT_EQ(read.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(read[i], expected[i]) << "frame " << i;
    }
    fs::remove_all(folder);
}

TEST(SequenceBand, GivesNothingForFramesWithoutABand)
{
    struct Case {
        const char* what;
        cv::Mat frame;
    };
    // Block 0 has 20 white and 20 black columns, a mean of 127.5, so it is neither a clear 1 nor a
    // clear 0. The other blocks are plain black and would read as 0.
    cv::Mat halfBlock(720, 1280, CV_8UC3, cv::Scalar::all(0));
    halfBlock(cv::Rect(0, 0, 20, 40)).setTo(cv::Scalar::all(255)); // block 0 half white
    cv::Mat stampedThenCropped = patternFrame({1280, 720}, 7);
    // The sizes sit just under the limits: 1279 is one column short of 32 x 40, and 39 is one row
    // short of a block. The 1240-column crop keeps 31 blocks and loses the one for bit 31. The
    // float frame is large enough, so only its pixel type rules it out.
    const Case cases[] = {
        {"an empty frame", cv::Mat()},
        {"a frame narrower than the band", cv::Mat(720, 1279, CV_8UC3, cv::Scalar::all(255))},
        {"a frame lower than a block", cv::Mat(39, 1920, CV_8UC3, cv::Scalar::all(255))},
        {"a mid-grey frame", cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(128))},
        {"a block half black, half white", halfBlock},
        {"a frame of floats", cv::Mat(720, 1280, CV_32FC3, cv::Scalar::all(255))},
        {"a band cut off at the right", stampedThenCropped(cv::Rect(0, 0, 1240, 720)).clone()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readSequence(c.frame), std::nullopt);
    }
}

TEST(SequenceBand, StampsOnlyTheTopBlocksAndLeavesSmallFramesAlone)
{
    cv::Mat frame(720, 1920, CV_8UC3, cv::Scalar(10, 200, 90));
    stampSequence(frame, 0x5u); // bits 0 and 2
    // at() takes the row first. Columns 20 and 60 are the middles of blocks 0 and 1, and (39, 119)
    // is the last pixel of block 2, as 3 x 40 - 1 = 119. Row 40 and column 1280 are the first ones
    // outside the band.
    EXPECT_EQ(frame.at<cv::Vec3b>(20, 20), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(frame.at<cv::Vec3b>(20, 60), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(frame.at<cv::Vec3b>(39, 119), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(frame.at<cv::Vec3b>(40, 20), cv::Vec3b(10, 200, 90));   // below the band
    EXPECT_EQ(frame.at<cv::Vec3b>(20, 1280), cv::Vec3b(10, 200, 90)); // right of it

    // 640 columns would hold just 16 of the 32 blocks. Such a frame must stay untouched, not get
    // half a number.
    cv::Mat small(100, 640, CV_8UC3, cv::Scalar(10, 200, 90));
    const cv::Mat before = small.clone();
    stampSequence(small, 0xFFFFFFFFu);
    EXPECT_TRUE(sameContent(small, before));
}

// --- Test-pattern source -----------------------------------------------------

class TestPatternPacing : public testing::TestWithParam<TestPatternSource::Pacing> {};

// Runs once for each pacing. The numbers must start at 0 and go up by one, so a frame skipped or
// given twice fails in either pacing.
TEST_P(TestPatternPacing, DeliversConsecutiveNumbersAtItsSize)
{
    TestPatternSource source(1280, 720, 60.0, GetParam());
    EXPECT_EQ(source.width(), 1280.0);
    EXPECT_EQ(source.height(), 720.0);
    EXPECT_EQ(source.nominalRate(), 60.0);
    ASSERT_TRUE(source.start());
    for (uint32_t expected = 0; expected < 12; ++expected) {
        const std::optional<cv::Mat> frame = picture(source.read(kGenerousMs));
        ASSERT_TRUE(frame.has_value()) << "frame " << expected;
        EXPECT_EQ(frame->size(), cv::Size(1280, 720));
        EXPECT_EQ(frame->type(), CV_8UC3);
        EXPECT_EQ(readSequence(*frame), expected);
    }
    source.stop();
    EXPECT_EQ(source.read(0), std::nullopt);
}

TEST_P(TestPatternPacing, FramesHandedOutNeverChangeAfterwards)
{
    TestPatternSource source(1280, 720, 60.0, GetParam());
    ASSERT_TRUE(source.start());
    std::vector<cv::Mat> handedOut;
    std::vector<cv::Mat> copies;
    for (int i = 0; i < 4; ++i) {
        std::optional<cv::Mat> frame = picture(source.read(kGenerousMs));
        ASSERT_TRUE(frame.has_value());
        copies.push_back(frame->clone());
        // Moving the cv::Mat keeps the very pixels the source handed out, while clone() above made
        // a separate copy to compare them with.
        handedOut.push_back(std::move(*frame));
    }
    // Eight more frames give the source the chance to write into a buffer it has already handed
    // out, which the comparison below would show.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(source.read(kGenerousMs).has_value());
    source.stop();
    for (std::size_t i = 0; i < handedOut.size(); ++i) {
        EXPECT_TRUE(sameContent(handedOut[i], copies[i])) << "frame " << i;
        EXPECT_EQ(readSequence(handedOut[i]), i);
    }
    // No two frames share pixels either.
    EXPECT_NE(handedOut[0].data, handedOut[1].data);
}

TEST_P(TestPatternPacing, StopDeliveringMakesReadGiveNothing)
{
    TestPatternSource source(1280, 720, 30.0, GetParam());
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(source.read(kGenerousMs).has_value());

    // Told from another thread while the reader may be waiting for a frame.
    std::thread teller([stop = source.deliveryStopper()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop();
    });
    // Frames may still come until the stop lands; then read gives nothing.
    bool silenced = false;
    // The limit of 2000 reads ends the loop if the stop has no effect; the assertion below then
    // reports it.
    for (int i = 0; i < 2000 && !silenced; ++i)
        silenced = !source.read(kGenerousMs).has_value();
    // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the program.
    teller.join();
    ASSERT_TRUE(silenced);
    // The silence must last, with a long wait or none, although stop() has not been called yet.
    EXPECT_EQ(source.read(kGenerousMs), std::nullopt);
    EXPECT_EQ(source.read(0), std::nullopt);
    source.stop();
}

INSTANTIATE_TEST_SUITE_P(Pacings, TestPatternPacing,
                         testing::Values(TestPatternSource::Pacing::Lockstep,
                                         TestPatternSource::Pacing::RealTime),
                         [](const auto& info) {
                             // This becomes the end of the test's name, where GoogleTest takes
                             // only letters, digits and underscores.
                             return info.param == TestPatternSource::Pacing::Lockstep ? "Lockstep"
                                                                                      : "RealTime";
                         });

TEST(TestPatternSource, ContentMovesFromFrameToFrame)
{
    TestPatternSource source(1280, 720, 30.0, TestPatternSource::Pacing::Lockstep);
    ASSERT_TRUE(source.start());
    const cv::Mat first = picture(source.read(0)).value();
    // The first picture is frame 0 and this loop drops frames 1 to 14, so the later one is frame
    // 15, half a second on at 30 fps.
    for (int i = 0; i < 14; ++i)
        source.read(0);
    const cv::Mat later = picture(source.read(0)).value();
    // Below the band and the texts, so neither the number nor the clock counts.
    const cv::Rect scene(0, 300, 1280, 420);
    EXPECT_GT(cv::norm(first(scene), later(scene), cv::NORM_INF), 0.0);
}

TEST(TestPatternSource, RefusesToStartOrReadWhenItCannot)
{
    struct Case {
        const char* what;
        int width, height;
        double fps;
    };
    // NaN needs its own case: every ordered comparison with it is false, so a test such as fps <=
    // 0 does not catch it.
    const Case cases[] = {
        {"zero width", 0, 720, 30.0},
        {"negative height", 1280, -1, 30.0},
        {"zero rate", 1280, 720, 0.0},
        {"rate not a number", 1280, 720, std::nan("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestPatternSource source(c.width, c.height, c.fps, TestPatternSource::Pacing::RealTime);
        EXPECT_FALSE(source.start());
        // After a refused start, read() must give nothing and stop() must still be allowed.
        EXPECT_EQ(source.read(10), std::nullopt);
        source.stop();
    }
    // The size and rate are valid here, so the missing start() is the only reason for read() to
    // give nothing.
    TestPatternSource notStarted(1280, 720, 30.0, TestPatternSource::Pacing::Lockstep);
    EXPECT_EQ(notStarted.read(10), std::nullopt);
}

// --- Device reader and the source lists --------------------------------------

TEST(VideoSourceReader, MissingNodeFailsCleanly)
{
    // Searches upwards from 99 for a node that does not exist, since any fixed number could be in
    // use on some machine.
    int missing = 99;
    while (fs::exists("/dev/video" + std::to_string(missing)))
        ++missing;
    for (const int node : {missing, -1}) {
        SCOPED_TRACE("node " + std::to_string(node));
        VideoSourceReader reader(node);
        EXPECT_EQ(reader.node(), node);
        EXPECT_FALSE(reader.start());
        EXPECT_EQ(reader.read(50), std::nullopt);
        EXPECT_EQ(reader.width(), 0.0);
        EXPECT_EQ(reader.nominalRate(), 0.0);
        // Called twice after a failed start: neither call has a running device to stop.
        reader.stop();
        reader.stop();
    }
}

// One gap in a driver's frame numbers counts as at most about 2 s of lost
// frames at the stream's rate; the rest of a jump is the counter's glitch.
TEST(VideoSourceReader, TheLargestGapCountedAsLostIsTwoSecondsOfFrames)
{
    struct Case {
        const char* name;
        double fps;
        long long frames;
    };
    // The limit is twice the rate, rounded up: 2 x 29.97 = 59.94 gives 60. Rates that are zero,
    // negative or NaN get 60, the same as 30 fps. The last case must be capped, because 2e300 does
    // not fit in a long long.
    const Case cases[] = {
        {"30 fps", 30.0, 60},
        {"60 fps", 60.0, 120},
        {"NTSC's 29.97 fps, rounded up", 30000.0 / 1001.0, 60},
        {"5 fps", 5.0, 10},
        {"no rate reported", 0.0, 60},
        {"a rate that is no number", std::nan(""), 60},
        {"a negative rate", -30.0, 60},
        {"an absurd rate stays bounded", 1e300, 2000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VideoSourceReader::largestNumberingGap(c.fps), c.frames);
    }
}

TEST(CameraSources, OpensTheNodeOfAPositionNeverThePositionItself)
{
    // No node equals its position (0 has node 2, 1 has node 10), so confusing the two would show.
    // The lambda below captures this vector by reference, so assigning to it plugs cameras in or
    // out.
    std::vector<device::CaptureDevice> attached{{"Cam A", 2, ""}, {"Cam B", 10, ""}};
    CameraSources sources([&] { return attached; });

    // open() goes by the list that getDeviceList() last took, so that call must come first.
    EXPECT_EQ(sources.open(0), nullptr) << "no list taken yet";
    EXPECT_EQ(sources.getDeviceList(), (std::vector<std::string>{"Cam A", "Cam B"}));

    struct Case {
        int position;
        int node; // -1: nothing opened
    };
    for (const Case c : {Case{0, 2}, Case{1, 10}, Case{2, -1}, Case{-1, -1}}) {
        SCOPED_TRACE("position " + std::to_string(c.position));
        const std::unique_ptr<FrameSource> source = sources.open(c.position);
        if (c.node < 0) {
            EXPECT_EQ(source, nullptr);
            continue;
        }
        // The reader is never started, so the node can be checked without a real camera.
        const auto* reader = dynamic_cast<const VideoSourceReader*>(source.get());
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->node(), c.node);
    }

    // A camera unplugged: the positions follow the new list.
    attached = {{"Cam B", 10, ""}};
    EXPECT_EQ(sources.getDeviceList(), std::vector<std::string>{"Cam B"});
    // Position 1 was valid in the previous list and is now past the end, while position 0 has
    // moved from node 2 to node 10.
    EXPECT_EQ(sources.open(1), nullptr);
    const auto first = sources.open(0);
    ASSERT_NE(dynamic_cast<VideoSourceReader*>(first.get()), nullptr);
    EXPECT_EQ(dynamic_cast<VideoSourceReader*>(first.get())->node(), 10);

    // Nothing attached at all (unplugged just before Start Session): the
    // session waits for the camera the last session opened, whatever
    // position it asks for.
    attached = {};
    EXPECT_TRUE(sources.getDeviceList().empty());
    // Position -1 gave nothing while cameras were listed, but with an empty list both positions
    // lead to node 10, the last one opened.
    for (const int position : {0, -1}) {
        SCOPED_TRACE("position " + std::to_string(position));
        const auto awaited = sources.open(position);
        ASSERT_NE(dynamic_cast<VideoSourceReader*>(awaited.get()), nullptr);
        EXPECT_EQ(dynamic_cast<VideoSourceReader*>(awaited.get())->node(), 10);
    }
    // The same empty list without an earlier camera shows that the waiting reader above comes from
    // what sources remembers.
    CameraSources fresh([] { return std::vector<device::CaptureDevice>{}; });
    fresh.getDeviceList();
    EXPECT_EQ(fresh.open(0), nullptr) << "no camera ever seen: nothing to wait for";

    // Plugged back in, on another node: listed and opened again.
    attached = {{"Cam B", 4, ""}};
    EXPECT_EQ(sources.getDeviceList(), std::vector<std::string>{"Cam B"});
    const auto back = sources.open(0);
    ASSERT_NE(dynamic_cast<VideoSourceReader*>(back.get()), nullptr);
    // The new list wins over the remembered node 10.
    EXPECT_EQ(dynamic_cast<VideoSourceReader*>(back.get())->node(), 4);
}

TEST(DemoSources, ListsTwoPatternsAndOpensThemAtTheirSizeAndRate)
{
    DemoSources sources(TestPatternSource::Pacing::Lockstep);
    EXPECT_EQ(sources.getDeviceList(), (std::vector<std::string>{"Test pattern 1920x1080 30 fps",
                                                                 "Test pattern 1280x720 60 fps"}));
    struct Case {
        int position;
        double width, height, fps;
    };
    // The positions follow the order of the names above, and the figures must match those in the
    // names.
    for (const Case c : {Case{0, 1920, 1080, 30}, Case{1, 1280, 720, 60}}) {
        SCOPED_TRACE("position " + std::to_string(c.position));
        const std::unique_ptr<FrameSource> source = sources.open(c.position);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->width(), c.width);
        EXPECT_EQ(source->height(), c.height);
        EXPECT_EQ(source->nominalRate(), c.fps);
        ASSERT_TRUE(source->start());
        const std::optional<cv::Mat> frame = picture(source->read(kGenerousMs));
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->size(), cv::Size(static_cast<int>(c.width), static_cast<int>(c.height)));
        EXPECT_EQ(readSequence(*frame), 0u);
    }
    EXPECT_EQ(sources.open(2), nullptr);
    EXPECT_EQ(sources.open(-1), nullptr);
}

TEST(DemoSources, StopDeliveringAllSilencesTheOpenedSourcesOnly)
{
    DemoSources sources(TestPatternSource::Pacing::Lockstep);
    auto gone = sources.open(0); // destroyed before the stop: must be skipped safely
    auto first = sources.open(1);
    auto second = sources.open(0);
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(second->start());
    // Shows that this source did deliver, so the empty read after the stop is due to the stop.
    ASSERT_TRUE(first->read(0).has_value());
    gone.reset();

    sources.stopDeliveringAll();
    EXPECT_EQ(first->read(100), std::nullopt);
    EXPECT_EQ(second->read(100), std::nullopt);

    // Opened after the stop and still delivering: the stop reaches the sources that exist at that
    // moment and leaves no lasting state behind.
    auto later = sources.open(1);
    ASSERT_TRUE(later->start());
    EXPECT_TRUE(later->read(kGenerousMs).has_value());
}
