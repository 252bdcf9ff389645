/*
 * Spreads frames over several MPEG-4 codecs, one thread to a codec, and gives the packets back in
 * the order the frames came. push() numbers a frame and queues it, encodeLoop() encodes it and
 * files its packets in m_encoded under that number, and takeNext() looks up the next number due.
 * One mutex guards the queues, the filed packets and the first failure, and one condition variable
 * announces any change to them. start() must succeed before codec() or push(); finish() joins the
 * threads before it flushes, because the flush uses their codecs from the caller's thread.
 */
#include "capture/encoder_pool.h"

#include <algorithm>
#include <system_error>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

#include "base/thread_name.h"

namespace {

constexpr int kQMin = 3;
// The encoder threads run below the capture thread's priority: a live
// source cannot wait, while the encoders catch up from the frame buffers.
constexpr int kEncoderNice = 5;

// Sends one frame (null: the end) and collects the packets it yields.
int encode(AVCodecContext* codec, const AVFrame* frame, AvPackets& packets)
{
    int status = avcodec_send_frame(codec, frame);
    while (status >= 0) {
        AvPacketPtr packet(av_packet_alloc());
        if (!packet)
            return AVERROR(ENOMEM);
        status = avcodec_receive_packet(codec, packet.get());
        if (status < 0)
            break;
        packets.push_back(std::move(packet));
    }
    // EAGAIN means the codec wants another frame, and EOF that it is drained after the null frame.
    // Both are normal ends of the loop, so they count as success.
    return status == AVERROR(EAGAIN) || status == AVERROR_EOF ? 0 : status;
}

} // namespace

std::string avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct EncoderPool::Encoder {
    struct Queued {
        AvFramePtr frame;
        long long number; // the frame's place among the frames pushed, from 0
    };
    // Fed by the encoder's own thread while that runs, and by finish() after the join, so two
    // threads never encode with it at once and it needs no lock.
    AVCodecContext* codec = nullptr;
    std::thread thread;
    // Frames waiting, the one being encoded first; guarded by m_lock. At
    // most kRunFrames, so the caller can always hand the next run to the
    // next encoder while this one works.
    std::deque<Queued> queue;
};

EncoderPool::EncoderPool(Settings settings) : m_settings(std::move(settings)) {}

EncoderPool::~EncoderPool()
{
    // Joined first: the threads use the codecs and queues released below. A queue still has frames
    // afterwards only if no thread was there to empty it; their bytes are taken off the caller's
    // counter too.
    stopThreads();
    for (auto& encoder : m_encoders) {
        for (Encoder::Queued& queued : encoder->queue) {
            queued.frame.reset();
            noteHeld(-frameBytes());
        }
        avcodec_free_context(&encoder->codec);
    }
    m_encoded.clear();
    av_buffer_pool_uninit(&m_buffers); // freed once the last frame is
}

std::string EncoderPool::start()
{
    const AVCodec* mpeg4 = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!mpeg4)
        return "the MPEG-4 encoder is missing";
    const int luma = m_settings.width * m_settings.height;
    // One buffer holds Y and the quarter-size U and V: 1920 x 1080 gives 2073600 * 3 / 2 = 3110400
    // bytes, plus the padding.
    m_buffers = av_buffer_pool_init(luma * 3 / 2 + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
    if (!m_buffers)
        return "out of memory";
    for (int i = 0; i < m_settings.encoders; ++i) {
        auto each = std::make_unique<Encoder>();
        each->codec = avcodec_alloc_context3(mpeg4);
        AVCodecContext* c = each->codec;
        // Stored before the check and the open, so that the destructor frees the context on the
        // error returns as well. All codecs are opened before the first thread starts, so those
        // returns leave no thread behind.
        m_encoders.push_back(std::move(each));
        if (!c)
            return "out of memory";
        c->codec_tag = MKTAG('D', 'I', 'V', 'X');
        c->bit_rate = m_settings.bitRate;
        c->bit_rate_tolerance = static_cast<int>(m_settings.bitRate);
        c->qmin = kQMin;
        c->width = m_settings.width;
        c->height = m_settings.height;
        c->time_base = m_settings.timeBase;
        // The codec's own key-frame interval equals a run, in step with the key frames push()
        // forces.
        c->gop_size = kRunFrames;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->thread_count = 1;
        const int status = avcodec_open2(c, mpeg4, nullptr);
        if (status < 0)
            return "cannot open the MPEG-4 encoder: " + avErrorText(status);
    }
    try {
        for (std::size_t i = 0; i < m_encoders.size(); ++i) {
            Encoder* each = m_encoders[i].get();
            const int number = static_cast<int>(i);
            // The raw pointer stays good because the Encoder lives on the heap and its thread is
            // joined before m_encoders goes.
            each->thread = std::thread([this, each, number] { encodeLoop(*each, number); });
        }
    } catch (const std::system_error& error) {
        stopThreads();
        return std::string("cannot start the encoder threads: ") + error.what();
    }
    return {};
}

const AVCodecContext& EncoderPool::codec() const
{
    return *m_encoders.front()->codec;
}

long long EncoderPool::frameBytes() const
{
    // Widened before multiplying, so the product is 64-bit. The same figure is added in push() and
    // taken off after encoding, wrapped frames included, so the count balances.
    return static_cast<long long>(m_settings.width) * m_settings.height * 3 / 2;
}

AvFramePtr EncoderPool::newFrame()
{
    const int width = m_settings.width;
    const int luma = width * m_settings.height;
    AvFramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    frame->buf[0] = av_buffer_pool_get(m_buffers);
    if (!frame->buf[0])
        return nullptr;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = m_settings.height;
    frame->data[0] = frame->buf[0]->data;
    // For 1920 x 1080, U starts at byte 2073600 and V at 2073600 + 518400 = 2592000.
    frame->data[1] = frame->data[0] + luma;
    frame->data[2] = frame->data[1] + luma / 4;
    frame->linesize[0] = width;
    frame->linesize[1] = width / 2;
    frame->linesize[2] = width / 2;
    return frame;
}

AvFramePtr EncoderPool::wrapI420(const VideoFrame& in)
{
    AvFramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    // A second Mat header keeps the pixels referenced until FFmpeg drops its last reference to the
    // buffer, which may happen on an encoder thread; the callback then deletes it.
    auto* held = new cv::Mat(in.image);
    frame->buf[0] = av_buffer_create(
        in.image.data, static_cast<std::size_t>(in.bytes()),
        [](void* opaque, uint8_t*) { delete static_cast<cv::Mat*>(opaque); }, held,
        AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
        // Without a buffer the callback never runs, so the header is deleted here.
        delete held;
        return nullptr;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = in.width();
    frame->height = in.height();
    frame->data[0] = in.lumaPlane();
    frame->data[1] = in.uPlane();
    frame->data[2] = in.vPlane();
    frame->linesize[0] = in.lumaStride();
    frame->linesize[1] = in.chromaStride();
    frame->linesize[2] = in.chromaStride();
    return frame;
}

int EncoderPool::push(AvFramePtr frame)
{
    const long long number = m_pushed++;
    // Each run starts with a key frame, whichever encoder takes it.
    if (number % kRunFrames == 0)
        frame->pict_type = AV_PICTURE_TYPE_I;
    // With 2 encoders, frame 11 is in run 0 and goes to encoder 0, frame 12 in run 1 to encoder 1,
    // and frame 24 in run 2 to encoder 0 again.
    Encoder& encoder =
        *m_encoders[static_cast<std::size_t>(number / kRunFrames) % m_encoders.size()];
    int status = 0;
    {
        std::unique_lock guard(m_lock);
        if (encoder.queue.size() >= kRunFrames) {
            // Counted once per push, however often the wait wakes. A failed encoder still empties
            // its queue, so the wait ends after an error too.
            ++m_waits;
            m_changed.wait(guard, [&] { return encoder.queue.size() < kRunFrames; });
        }
        encoder.queue.push_back({std::move(frame), number});
        // Added under the lock, before the encoder can see the frame, so its bytes are never taken
        // off before they were added.
        noteHeld(frameBytes());
        status = m_status;
    }
    // Wakes all waiters, since they share one condition variable: waking a single one could pick
    // an encoder whose queue is still empty.
    m_changed.notify_all();
    return status;
}

bool EncoderPool::takeNext(AvPackets& packets)
{
    std::lock_guard guard(m_lock);
    // Encoders run ahead of one another: if frame 12 is done before frame 11, it stays in the map
    // until 11 has been taken.
    const auto next = m_encoded.find(m_nextToTake);
    if (next == m_encoded.end())
        return false;
    packets = std::move(next->second);
    m_encoded.erase(next);
    ++m_nextToTake;
    return true;
}

void EncoderPool::waitUntilIdle()
{
    std::unique_lock guard(m_lock);
    // A frame leaves its queue in the same locked step that files its packets, so empty queues
    // mean all results are ready for takeNext().
    m_changed.wait(guard, [&] {
        return std::all_of(m_encoders.begin(), m_encoders.end(),
                           [](const auto& encoder) { return encoder->queue.empty(); });
    });
}

int EncoderPool::status() const
{
    std::lock_guard guard(m_lock);
    return m_status;
}

long long EncoderPool::waitsForRoom() const
{
    std::lock_guard guard(m_lock);
    return m_waits;
}

int EncoderPool::finish(AvPackets& tail)
{
    stopThreads();
    int flushed = 0;
    if (!m_finished) {
        m_finished = true;
        for (std::size_t i = 0; i < m_encoders.size(); ++i) {
            int status = beforeEncode(static_cast<int>(i), -1);
            if (status >= 0)
                status = encode(m_encoders[i]->codec, nullptr, tail);
            // Keeps the first flush failure but still flushes the remaining encoders.
            flushed = flushed < 0 ? flushed : status;
        }
        std::stable_sort(tail.begin(), tail.end(),
                         [](const auto& a, const auto& b) { return a->pts < b->pts; });
    }
    std::lock_guard guard(m_lock);
    return m_status < 0 ? m_status : flushed;
}

// An encoder thread: encodes its queue in order until the pool closes.
void EncoderPool::encodeLoop(Encoder& encoder, int number)
{
    nameThisThread("pelmor-encode");
    // Raising one's own nice value needs no privilege; should it fail, the
    // encoder merely runs at the normal priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kEncoderNice);
    for (;;) {
        const AVFrame* frame = nullptr;
        long long frameNumber = 0;
        {
            std::unique_lock guard(m_lock);
            // Closing ends the thread only once its queue is empty, so frames already queued are
            // still encoded.
            m_changed.wait(guard, [&] { return !encoder.queue.empty() || m_closing; });
            if (encoder.queue.empty())
                return;
            // The frame stays at the front of the queue while it is encoded without the lock: it
            // still counts towards the run's limit and keeps waitUntilIdle() waiting. No other
            // thread pops the queue meanwhile.
            frame = encoder.queue.front().frame.get();
            frameNumber = encoder.queue.front().number;
        }
        AvPackets packets;
        int status = beforeEncode(number, frameNumber);
        if (status >= 0)
            status = encode(encoder.codec, frame, packets);
        AvFramePtr done;
        {
            std::lock_guard guard(m_lock);
            done = std::move(encoder.queue.front().frame);
            encoder.queue.pop_front();
            // Filed even when encoding failed, perhaps empty; a missing number would stop
            // takeNext() there for good.
            m_encoded[frameNumber] = std::move(packets);
            if (status < 0 && m_status == 0)
                m_status = status;
        }
        // Released outside the lock, so freeing the picture does not hold up the other threads.
        done.reset();
        noteHeld(-frameBytes());
        m_changed.notify_all();
    }
}

// Lets the encoders finish their queues and joins them, in the order they
// were started.
void EncoderPool::stopThreads()
{
    {
        // Set under the lock, so a thread about to sleep cannot miss the change.
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    m_changed.notify_all();
    // The joinable test lets the destructor call this again after finish(), and skips encoders
    // whose thread never started.
    for (auto& encoder : m_encoders)
        if (encoder->thread.joinable())
            encoder->thread.join();
}

void EncoderPool::noteHeld(long long bytes)
{
    if (m_settings.heldBytes)
        m_settings.heldBytes->fetch_add(bytes);
}

int EncoderPool::beforeEncode(int encoder, long long frame) const
{
    // Called without the lock, by several encoder threads possibly at the same time.
    return m_settings.beforeEncode ? m_settings.beforeEncode(encoder, frame) : 0;
}
