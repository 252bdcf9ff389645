// The recording's encoders side by side, without a file: the packets come
// back in frame order whichever encoder finishes first, the caller waits
// while an encoder has a whole run queued (the bytes held counted up and
// down meanwhile), and an encoder's failure reaches the caller.

#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "capture/encoder_pool.h"
#include "capture/engine_fakes.h"

using namespace enginetest;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kRun = EncoderPool::kRunFrames;

// Holds each encoder before every frame until the test opens its gate.
class Gates {
  public:
    explicit Gates(int encoders) : m_open(static_cast<std::size_t>(encoders), false) {}

    // The pool's hook, on the encoder's thread.
    int pass(int encoder)
    {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_open[static_cast<std::size_t>(encoder)]; });
        return 0;
    }
    void open(int encoder)
    {
        {
            std::lock_guard guard(m_lock);
            m_open[static_cast<std::size_t>(encoder)] = true;
        }
        m_changed.notify_all();
    }
    void openAll()
    {
        for (std::size_t i = 0; i < m_open.size(); ++i)
            open(static_cast<int>(i));
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<bool> m_open;
};

// Opens every gate when a test leaves, so the pool can join its encoders
// even after a failed assertion.
struct OpenGatesOnExit {
    Gates& gates;
    ~OpenGatesOnExit() { gates.openAll(); }
};

EncoderPool::Settings settings(int encoders, std::atomic<long long>* held,
                               std::function<int(int, long long)> beforeEncode)
{
    EncoderPool::Settings settings;
    settings.encoders = encoders;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.timeBase = AVRational{1, 30};
    settings.bitRate = 2LL * 30 * kWidth * kHeight;
    settings.heldBytes = held;
    settings.beforeEncode = std::move(beforeEncode);
    return settings;
}

// A grey picture with a white block that moves with the pts: little change
// from frame to frame, so only the start of a run is a key frame.
AvFramePtr frameAt(EncoderPool& pool, long long pts)
{
    AvFramePtr frame = pool.newFrame();
    std::memset(frame->data[0], 100, kWidth * kHeight);
    const int x = static_cast<int>(pts % (kWidth - 8));
    for (int y = 16; y < 24; ++y)
        std::memset(frame->data[0] + y * kWidth + x, 235, 8);
    std::memset(frame->data[1], 128, kWidth * kHeight / 2);
    frame->pts = pts;
    return frame;
}

struct Finished {
    long long pts = -1; // of its packet; -1 when it has none
    bool key = false;
    std::size_t packets = 0;
};

// Every frame the pool has finished, in the order it hands them out.
std::vector<Finished> takeAll(EncoderPool& pool)
{
    std::vector<Finished> all;
    AvPackets packets;
    while (pool.takeNext(packets)) {
        Finished each;
        each.packets = packets.size();
        if (!packets.empty()) {
            each.pts = packets.front()->pts;
            each.key = (packets.front()->flags & AV_PKT_FLAG_KEY) != 0;
        }
        all.push_back(each);
    }
    return all;
}

// One packet per frame, the frames' pts from `firstPts` on in order, a key
// frame at the start of every run; the problems found, empty when none.
std::string checkInOrder(const std::vector<Finished>& frames, int count, long long firstPts)
{
    std::ostringstream problems;
    if (static_cast<int>(frames.size()) != count)
        problems << frames.size() << " frames for " << count << "; ";
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const long long expected = firstPts + static_cast<long long>(n);
        if (frames[n].packets != 1 || frames[n].pts != expected)
            problems << "frame " << n << ": " << frames[n].packets << " packets, pts "
                     << frames[n].pts << "; ";
        if (frames[n].key != (n % kRun == 0))
            problems << "frame " << n << (frames[n].key ? " is" : " is not") << " a key frame; ";
    }
    return problems.str();
}

} // namespace

// Three encoders finish their runs in reverse order: nothing is handed out
// before the first frame is done, then every frame in order.
TEST(EncoderPool, HandsThePacketsOutInFrameOrderWhicheverEncoderFinishesFirst)
{
    Gates gates(3);
    std::atomic<long long> held{0};
    EncoderPool pool(
        settings(3, &held, [&](int encoder, long long) { return gates.pass(encoder); }));
    OpenGatesOnExit opener{gates};
    ASSERT_EQ(pool.start(), "");
    const long long frameBytes = pool.frameBytes();
    for (int n = 0; n < 3 * kRun; ++n)
        ASSERT_EQ(pool.push(frameAt(pool, 100 + n)), 0);
    EXPECT_EQ(held.load(), 3 * kRun * frameBytes) << "every frame is held until encoded";

    AvPackets packets;
    gates.open(2);
    ASSERT_TRUE(waitUntil([&] { return held.load() == 2 * kRun * frameBytes; }));
    EXPECT_FALSE(pool.takeNext(packets)) << "the third run came out before the first";
    gates.open(1);
    ASSERT_TRUE(waitUntil([&] { return held.load() == kRun * frameBytes; }));
    EXPECT_FALSE(pool.takeNext(packets)) << "the second run came out before the first";
    gates.open(0);
    ASSERT_TRUE(waitUntil([&] { return held.load() == 0; }));

    EXPECT_EQ(checkInOrder(takeAll(pool), 3 * kRun, 100), "");
    AvPackets tail;
    EXPECT_EQ(pool.finish(tail), 0);
    EXPECT_TRUE(tail.empty()) << "MPEG-4 without B-frames holds nothing back";
    EXPECT_EQ(pool.waitsForRoom(), 0) << "no encoder had more than a run";
}

// The caller hands over two whole runs without waiting; the frame that
// would give the first encoder a second run waits until that encoder has
// taken a frame off its queue, whatever the other encoder does meanwhile.
TEST(EncoderPool, TheCallerWaitsWhileTheEncoderOfItsFrameHasAWholeRunQueued)
{
    Gates gates(2);
    std::atomic<long long> held{0};
    std::atomic<int> pushed{0};
    EncoderPool pool(
        settings(2, &held, [&](int encoder, long long) { return gates.pass(encoder); }));
    ASSERT_EQ(pool.start(), "");
    const long long frameBytes = pool.frameBytes();
    std::jthread caller([&] {
        for (int n = 0; n <= 2 * kRun; ++n) {
            pool.push(frameAt(pool, n));
            ++pushed;
        }
    });
    OpenGatesOnExit opener{gates};

    ASSERT_TRUE(waitUntil([&] { return pool.waitsForRoom() == 1; }));
    EXPECT_EQ(pushed.load(), 2 * kRun);
    EXPECT_EQ(held.load(), 2 * kRun * frameBytes);

    gates.open(1);
    ASSERT_TRUE(waitUntil([&] { return held.load() == kRun * frameBytes; }))
        << "the second encoder's run was not given back";
    EXPECT_EQ(pushed.load(), 2 * kRun)
        << "the caller went on while the first encoder still had a whole run";

    gates.open(0);
    caller.join();
    EXPECT_EQ(pushed.load(), 2 * kRun + 1);
    AvPackets tail;
    EXPECT_EQ(pool.finish(tail), 0);
    EXPECT_EQ(held.load(), 0) << "bytes still counted after the encoders finished";
    EXPECT_EQ(checkInOrder(takeAll(pool), 2 * kRun + 1, 0), "");
    EXPECT_EQ(pool.waitsForRoom(), 1);
}

// A failure of an encoder on a frame reaches the caller at its next frame
// and at the end; a failure of its flush at the end. The other frames are
// still handed out in order; the failed one has no packet.
TEST(EncoderPool, AnEncodersFailureReachesTheCaller)
{
    struct Case {
        const char* name;
        int encoder;
        long long frame; // -1: its flush
        bool toldAtTheNextFrame;
    };
    const Case cases[] = {
        {"the second encoder fails on frame 15", 1, 15, true},
        {"the first encoder fails in its flush", 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<long long> held{0};
        EncoderPool pool(settings(2, &held, [&c](int encoder, long long frame) {
            return encoder == c.encoder && frame == c.frame ? AVERROR(EIO) : 0;
        }));
        ASSERT_EQ(pool.start(), "");
        for (int n = 0; n < 2 * kRun; ++n)
            pool.push(frameAt(pool, n));
        pool.waitUntilIdle();
        EXPECT_EQ(pool.status(), c.toldAtTheNextFrame ? AVERROR(EIO) : 0);
        EXPECT_EQ(pool.push(frameAt(pool, 2 * kRun)), c.toldAtTheNextFrame ? AVERROR(EIO) : 0);
        AvPackets tail;
        EXPECT_EQ(pool.finish(tail), AVERROR(EIO)) << "the end did not tell the failure";
        EXPECT_EQ(held.load(), 0);

        const std::vector<Finished> frames = takeAll(pool);
        ASSERT_EQ(frames.size(), 2u * kRun + 1);
        for (std::size_t n = 0; n < frames.size(); ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            const bool failed = static_cast<long long>(n) == c.frame;
            EXPECT_EQ(frames[n].packets, failed ? 0u : 1u);
            if (!failed) {
                EXPECT_EQ(frames[n].pts, static_cast<long long>(n));
            }
        }
    }
}
