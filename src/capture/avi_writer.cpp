#include "capture/avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "base/recording_journal.h"
#include "base/thread_name.h"

namespace fs = std::filesystem;

namespace {

// Bytes gathered before a write to the file; the muxer's output is the same
// whatever the size, only the number of system calls changes.
constexpr int kIoBufferBytes = 1 << 20;
constexpr int kKeyFrameInterval = 12;
constexpr int kQMin = 3;
// The encoder threads run below the capture thread's priority: a live
// source cannot wait, while the encoders catch up from the frame buffers.
constexpr int kEncoderNice = 5;

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The file behind the muxer: our own descriptor, so that the writer can
// fdatasync it and see every write error.
struct FileSink {
    int fd = -1;
    int error = 0; // the first errno of a failed write or seek

    static int writePacket(void* opaque, uint8_t* data, int size) // FFmpeg 5.1: not const
    {
        auto* sink = static_cast<FileSink*>(opaque);
        int left = size;
        while (left > 0) {
            const ssize_t n = ::write(sink->fd, data, static_cast<std::size_t>(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                sink->error = sink->error ? sink->error : errno;
                return AVERROR(errno);
            }
            data += n;
            left -= static_cast<int>(n);
        }
        return size;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto* sink = static_cast<FileSink*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat info {};
            return ::fstat(sink->fd, &info) == 0 ? static_cast<int64_t>(info.st_size)
                                                 : AVERROR(errno);
        }
        const off_t at = ::lseek(sink->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        if (at < 0) {
            sink->error = sink->error ? sink->error : errno;
            return AVERROR(errno);
        }
        return at;
    }
};

// One MPEG-4 encoder on a thread of its own. The writer hands it every
// other run of kKeyFrameInterval frames (a key frame and the frames that
// depend on it), so the encoders never need each other's pictures.
struct SegmentEncoder {
    struct Queued {
        AVFrame* frame;
        long long index; // the frame's place among the frames encoded, from 0
    };
    AVCodecContext* codec = nullptr;
    std::thread thread;
    // Frames waiting in YUV 4:2:0, the one being encoded first; guarded by
    // Impl::lock. At most kKeyFrameInterval, so the writer can always hand
    // the next run to the other encoder while this one works.
    std::deque<Queued> queue;
};

// An index entry costs 16 bytes in the legacy index and 8 in the extended
// one; the headers' padding and each part's index header fit well in the
// fixed room.
constexpr long long kIndexBytesPerChunk = 32;
constexpr long long kClosingRoomBytes = 64 << 10;

} // namespace

struct AviWriter::Impl {
    RecordingJournal* journal = nullptr;
    Tuning tuning;

    fs::path path;
    cv::Size inputSize; // as opened, before an odd column or row is dropped
    cv::Size size;      // the even size the file carries
    FileSink sink;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVStream* stream = nullptr;
    AVBufferPool* pool = nullptr; // the converted frames' buffers, reused
    std::vector<std::unique_ptr<SegmentEncoder>> encoders;
    cv::Mat half;           // the frame at half size, for the chroma
    cv::Mat chroma;         // U, V and an unused channel, before U and V go to their planes
    long long frames = 0;   // frames handed to the encoders
    long long nextPts = 0;  // the next frame's place in the file's timeline
    long long lastPts = -1; // the place of the last frame handed to an encoder
    long long muxed = 0;    // frames whose packets reached the muxer
    long long skipped = 0;  // empty chunks for dropped frames
    long long largestPacket = 0;
    long long averageFrameBytes = 0; // the bit rate's share of one frame
    long long nextToMux = 0;         // the writer's thread alone
    bool open = false;
    bool broken = false; // a write, sync, close or encoder failed
    int fileErrno = 0;
    std::string error;

    // The sync thread: fdatasync on request, off the writer's thread.
    std::thread syncer;
    std::mutex syncLock;
    std::condition_variable syncChanged;
    bool syncWanted = false; // guarded by syncLock
    bool syncStop = false;   // guarded by syncLock
    int syncErrno = 0;       // guarded by syncLock: the first failed fdatasync

    // Shared with the encoder threads:
    std::mutex lock;
    std::condition_variable changed;
    std::map<long long, std::vector<AVPacket*>> encoded; // by frame number
    bool closing = false;
    int encoderStatus = 0; // the first failure of an encoder

    ~Impl() { freeAll(); }

    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }

    void freeAll()
    {
        stopSyncer();
        stopEncoders();
        for (auto& encoder : encoders) {
            for (SegmentEncoder::Queued& queued : encoder->queue) {
                av_frame_free(&queued.frame);
                noteHeld(-frameBytes());
            }
            avcodec_free_context(&encoder->codec);
        }
        encoders.clear();
        for (auto& entry : encoded)
            freePackets(entry.second);
        encoded.clear();
        av_buffer_pool_uninit(&pool); // freed once the last frame is
        if (format) {
            format->pb = nullptr;
            avformat_free_context(format);
            format = nullptr;
        }
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (sink.fd >= 0) {
            ::close(sink.fd);
            sink.fd = -1;
        }
        stream = nullptr;
        open = false;
    }

    static void freePackets(std::vector<AVPacket*>& packets)
    {
        for (AVPacket* packet : packets)
            av_packet_free(&packet);
        packets.clear();
    }

    // A frame whose planes the colour conversion writes into directly: one
    // pooled buffer holding Y, then U, then V, exactly as
    // cv::COLOR_BGR2YUV_I420 lays them out.
    AVFrame* newFrame()
    {
        const int luma = size.width * size.height;
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return nullptr;
        frame->buf[0] = av_buffer_pool_get(pool);
        if (!frame->buf[0]) {
            av_frame_free(&frame);
            return nullptr;
        }
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = size.width;
        frame->height = size.height;
        frame->data[0] = frame->buf[0]->data;
        frame->data[1] = frame->data[0] + luma;
        frame->data[2] = frame->data[1] + luma / 4;
        frame->linesize[0] = size.width;
        frame->linesize[1] = size.width / 2;
        frame->linesize[2] = size.width / 2;
        return frame;
    }

    // The bytes of one frame as the encoders hold it (YUV 4:2:0).
    long long frameBytes() const
    {
        return static_cast<long long>(size.width) * size.height * 3 / 2;
    }

    void noteHeld(long long bytes)
    {
        if (tuning.heldBytes)
            tuning.heldBytes->fetch_add(bytes);
    }

    // An I420 frame handed to the encoder as it is: the frame's planes are
    // the encoder's input, shared (its pixels never change), and released
    // when the encoder has done with them.
    static AVFrame* wrapI420(const VideoFrame& in)
    {
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return nullptr;
        auto* held = new cv::Mat(in.image);
        frame->buf[0] = av_buffer_create(
            in.image.data, static_cast<std::size_t>(in.bytes()),
            [](void* opaque, uint8_t*) { delete static_cast<cv::Mat*>(opaque); }, held,
            AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[0]) {
            delete held;
            av_frame_free(&frame);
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

    // BGR to YUV 4:2:0 (BT.601, limited range) straight into the frame's
    // planes. cvtColor's I420 takes each chroma sample from one pixel; the
    // earlier writer's converter averaged, and on a noisy sensor the extra
    // chroma noise costs bits. So the chroma comes from the 2 x 2 mean. The
    // three-row matrix (its last row unused) takes OpenCV's vectorised path,
    // twice as fast as two rows.
    void convert(const cv::Mat& bgr, AVFrame* frame)
    {
        const int w = size.width;
        const int h = size.height;
        cv::Mat planes(h * 3 / 2, w, CV_8UC1, frame->data[0]);
        cv::cvtColor(bgr, planes, cv::COLOR_BGR2YUV_I420);
        cv::resize(bgr, half, cv::Size(w / 2, h / 2), 0.0, 0.0, cv::INTER_AREA);
        static const cv::Matx<float, 3, 4> kChroma(0.439f, -0.291f, -0.148f, 128.0f, //
                                                   -0.071f, -0.368f, 0.439f, 128.0f, //
                                                   0.0f, 0.0f, 0.0f, 0.0f);
        cv::transform(half, chroma, kChroma);
        cv::Mat u(h / 2, w / 2, CV_8UC1, frame->data[1]);
        cv::Mat v(h / 2, w / 2, CV_8UC1, frame->data[2]);
        cv::Mat outputs[] = {u, v};
        const int pairs[] = {0, 0, 1, 1};
        cv::mixChannels(&chroma, 1, outputs, 2, pairs, 2);
    }

    // Sends one frame (null: the end) and collects the packets it yields.
    static int encode(AVCodecContext* codec, const AVFrame* frame, std::vector<AVPacket*>& packets)
    {
        int status = avcodec_send_frame(codec, frame);
        while (status >= 0) {
            AVPacket* packet = av_packet_alloc();
            if (!packet)
                return AVERROR(ENOMEM);
            status = avcodec_receive_packet(codec, packet);
            if (status < 0) {
                av_packet_free(&packet);
                break;
            }
            packets.push_back(packet);
        }
        return status == AVERROR(EAGAIN) || status == AVERROR_EOF ? 0 : status;
    }

    // An encoder thread: encodes its queue in order until the writer closes.
    // Touches only its own codec and queue, and `encoded`, `closing` and
    // `encoderStatus` under the lock.
    void encodeLoop(SegmentEncoder& encoder)
    {
        nameThisThread("pelmor-encode");
        // Raising one's own nice value needs no privilege; should it fail,
        // the encoder merely runs at the normal priority.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kEncoderNice);
        for (;;) {
            AVFrame* frame = nullptr;
            long long number = 0;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return !encoder.queue.empty() || closing; });
                if (encoder.queue.empty())
                    return;
                frame = encoder.queue.front().frame;
                number = encoder.queue.front().index;
            }
            std::vector<AVPacket*> packets;
            const int status = encode(encoder.codec, frame, packets);
            {
                std::lock_guard guard(lock);
                encoder.queue.pop_front();
                encoded[number] = std::move(packets);
                if (status < 0 && encoderStatus == 0)
                    encoderStatus = status;
            }
            av_frame_free(&frame);
            noteHeld(-frameBytes());
            changed.notify_all();
        }
    }

    void startEncoders()
    {
        for (auto& encoder : encoders) {
            SegmentEncoder* each = encoder.get();
            encoder->thread = std::thread([this, each] { encodeLoop(*each); });
        }
    }

    // Lets the encoders finish their queues and waits for them.
    void stopEncoders()
    {
        {
            std::lock_guard guard(lock);
            closing = true;
        }
        changed.notify_all();
        for (auto& encoder : encoders)
            if (encoder->thread.joinable())
                encoder->thread.join();
    }

    void startSyncer()
    {
        syncStop = false;
        syncWanted = false;
        syncErrno = 0;
        syncer = std::thread([this] { syncLoop(); });
    }

    void syncLoop()
    {
        nameThisThread("pelmor-sync");
        std::unique_lock guard(syncLock);
        for (;;) {
            syncChanged.wait(guard, [&] { return syncWanted || syncStop; });
            if (!syncWanted)
                return;
            syncWanted = false;
            guard.unlock();
            const int result = ::fdatasync(sink.fd);
            const int reason = result != 0 ? errno : 0;
            guard.lock();
            if (reason != 0 && syncErrno == 0)
                syncErrno = reason;
        }
    }

    void stopSyncer()
    {
        {
            std::lock_guard guard(syncLock);
            syncStop = true;
            syncWanted = false;
        }
        syncChanged.notify_all();
        if (syncer.joinable())
            syncer.join();
    }

    // Marks the file failed by `reason` (an errno) and keeps the first one.
    bool failFile(int reason, const std::string& what)
    {
        broken = true;
        fileErrno = fileErrno ? fileErrno : reason;
        return fail(what + ": " + std::strerror(reason));
    }

    // Writes the packets of every frame encoded so far, in frame order.
    int muxReady()
    {
        for (;;) {
            std::vector<AVPacket*> packets;
            {
                std::lock_guard guard(lock);
                auto next = encoded.find(nextToMux);
                if (next == encoded.end())
                    return 0;
                packets = std::move(next->second);
                encoded.erase(next);
            }
            ++nextToMux;
            const int status = writePackets(packets);
            if (status < 0)
                return status;
            ++muxed;
        }
    }

    // Hands packets to the muxer and frees them.
    int writePackets(std::vector<AVPacket*>& packets)
    {
        int status = 0;
        for (AVPacket* packet : packets) {
            largestPacket = std::max<long long>(largestPacket, packet->size);
            if (status >= 0) {
                av_packet_rescale_ts(packet, encoders.front()->codec->time_base, stream->time_base);
                packet->stream_index = stream->index;
                status = av_write_frame(format, packet);
            }
        }
        freePackets(packets);
        return status;
    }

    // Hands the muxer's buffer to the file; false once a write has failed.
    bool flushFile()
    {
        avio_flush(io);
        if (io->error < 0 || sink.error)
            return failFile(sink.error ? sink.error : EIO, "cannot write " + path.string());
        return true;
    }

    bool syncFile()
    {
        if (!flushFile())
            return false;
        if (::fdatasync(sink.fd) != 0)
            return failFile(errno, "cannot sync " + path.string());
        return true;
    }

    // A failure of the muxer or an encoder (status < 0): the file's own
    // errno when a write failed, else the library's reason.
    bool failStatus(int status, const std::string& what)
    {
        if (sink.error)
            return failFile(sink.error, what + " " + path.string());
        broken = true;
        return fail(what + " " + path.string() + ": " + avError(status));
    }

    // Empty chunks up to `pts` (the AVI muxer fills the places between the
    // last chunk and this one, then writes this one).
    int writeEmptyUpTo(long long pts)
    {
        AVPacket* empty = av_packet_alloc();
        if (!empty)
            return AVERROR(ENOMEM);
        empty->pts = pts;
        empty->dts = pts;
        empty->stream_index = stream->index;
        const int status = av_write_frame(format, empty);
        av_packet_free(&empty);
        return status;
    }
};

AviWriter::AviWriter(RecordingJournal* journal) : AviWriter(journal, Tuning{}) {}

AviWriter::AviWriter(RecordingJournal* journal, Tuning tuning) : m_impl(std::make_unique<Impl>())
{
    m_impl->journal = journal;
    m_impl->tuning = tuning;
}

AviWriter::~AviWriter()
{
    release();
}

AviWriter::Plan AviWriter::plan(double fps, cv::Size size)
{
    Plan plan;
    plan.width = size.width & -2;
    plan.height = size.height & -2;
    // The rate as n / 10^k, the first k at which it is within 1/1000.
    int rate = static_cast<int>(fps + 0.5);
    int base = 1;
    while (std::fabs(static_cast<double>(rate) / base - fps) > 0.001 && base < 1000000) {
        base *= 10;
        rate = static_cast<int>(fps * base + 0.5);
    }
    plan.timeBaseNum = base;
    plan.timeBaseDen = rate;
    // fps x width x height, and half of it added twice over, as the file has
    // always been encoded; at most INT_MAX.
    const double pixelRate =
        std::min(fps * plan.width * plan.height, static_cast<double>(INT_MAX) / 2);
    const long long rounded = static_cast<long long>(pixelRate + 0.5);
    long long bitRate = rounded + rounded / 2;
    bitRate = std::min<long long>(bitRate, INT_MAX);
    bitRate += static_cast<long long>(pixelRate / 2);
    plan.bitRate = std::min<long long>(bitRate, INT_MAX);
    return plan;
}

void AviWriter::quietLibraryLog()
{
    av_log_set_level(AV_LOG_ERROR); // idempotent
}

bool AviWriter::open(const fs::path& path, double fps, cv::Size size)
{
    quietLibraryLog();
    release();
    Impl& d = *m_impl;
    d.error.clear();
    d.frames = 0;
    d.nextPts = 0;
    d.lastPts = -1;
    d.muxed = 0;
    d.skipped = 0;
    d.largestPacket = 0;
    d.broken = false;
    d.fileErrno = 0;
    if (!(fps > 0.0) || !std::isfinite(fps))
        return d.fail("unusable frame rate");
    const Plan plan = AviWriter::plan(fps, size);
    d.averageFrameBytes = static_cast<long long>(static_cast<double>(plan.bitRate) / 8.0 / fps);
    if (plan.width <= 0 || plan.height <= 0)
        return d.fail("unusable frame size");
    if (plan.timeBaseDen <= 0 || plan.timeBaseDen > 65535)
        return d.fail("frame rate out of range for MPEG-4");
    d.path = path;
    d.inputSize = size;
    d.size = cv::Size(plan.width, plan.height);

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    const AVOutputFormat* avi = av_guess_format("avi", nullptr, nullptr);
    if (!encoder || !avi)
        return d.fail("the MPEG-4 encoder or the AVI muxer is missing");

    if (d.journal) {
        const std::string journalError = d.journal->add(path);
        if (!journalError.empty())
            d.error = "recording journal: " + journalError; // the recording goes on
    }
    auto abandon = [&](const std::string& what) {
        d.freeAll();
        std::error_code ignored;
        fs::remove(path, ignored);
        if (d.journal)
            d.journal->remove(path);
        return d.fail(what);
    };

    d.sink = {};
    d.sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (d.sink.fd < 0) {
        const std::string reason = std::strerror(errno);
        if (d.journal)
            d.journal->remove(path);
        return d.fail("cannot create " + path.string() + ": " + reason);
    }
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    d.io = ioBuffer ? avio_alloc_context(ioBuffer, kIoBufferBytes, 1, &d.sink, nullptr,
                                         &FileSink::writePacket, &FileSink::seek)
                    : nullptr;
    if (!d.io) {
        av_free(ioBuffer);
        return abandon("out of memory");
    }
    if (avformat_alloc_output_context2(&d.format, avi, nullptr, path.c_str()) < 0 || !d.format)
        return abandon("cannot set up the AVI muxer");
    d.format->pb = d.io;
    d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    d.format->max_delay = static_cast<int>(0.7 * AV_TIME_BASE);

    d.stream = avformat_new_stream(d.format, nullptr);
    const int luma = plan.width * plan.height;
    d.pool = av_buffer_pool_init(luma * 3 / 2 + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
    if (!d.stream || !d.pool)
        return abandon("out of memory");
    d.stream->avg_frame_rate = AVRational{plan.timeBaseDen, plan.timeBaseNum};
    d.stream->time_base = AVRational{plan.timeBaseNum, plan.timeBaseDen};

    // Every encoder gets the same settings, so their runs of frames form one
    // stream: each run starts with a key frame carrying the stream's headers.
    d.closing = false;
    d.encoderStatus = 0;
    d.nextToMux = 0;
    const int encoderCount = d.tuning.encoders > 0
                                 ? d.tuning.encoders
                                 : encodersForCores(std::thread::hardware_concurrency());
    for (int i = 0; i < encoderCount; ++i) {
        auto each = std::make_unique<SegmentEncoder>();
        each->codec = avcodec_alloc_context3(encoder);
        AVCodecContext* c = each->codec;
        d.encoders.push_back(std::move(each));
        if (!c)
            return abandon("out of memory");
        c->codec_tag = MKTAG('D', 'I', 'V', 'X');
        c->bit_rate = plan.bitRate;
        c->bit_rate_tolerance = static_cast<int>(plan.bitRate);
        c->qmin = kQMin;
        c->width = plan.width;
        c->height = plan.height;
        c->time_base = d.stream->time_base;
        c->gop_size = kKeyFrameInterval;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->thread_count = 1;
        const int status = avcodec_open2(c, encoder, nullptr);
        if (status < 0)
            return abandon("cannot open the MPEG-4 encoder: " + avError(status));
    }

    int status = avcodec_parameters_from_context(d.stream->codecpar, d.encoders.front()->codec);
    if (status < 0)
        return abandon("cannot describe the stream: " + avError(status));
    status = avformat_write_header(d.format, nullptr);
    if (status < 0 || d.sink.error)
        return abandon("cannot write the header of " + path.string() + ": " +
                       (d.sink.error ? std::strerror(d.sink.error) : avError(status)));
    try {
        d.startEncoders();
        d.startSyncer();
    } catch (const std::system_error& error) {
        return abandon(std::string("cannot start the encoder threads: ") + error.what());
    }
    d.open = true;
    return true;
}

bool AviWriter::isOpened() const
{
    return m_impl->open;
}

bool AviWriter::write(const VideoFrame& in)
{
    Impl& d = *m_impl;
    if (!d.open)
        return d.fail("the file is not open");
    if (d.broken)
        return false; // the first failure stays in lastError()
    if (!in.usable() || in.size() != d.inputSize)
        return d.fail("frame of another size or type");
    AVFrame* frame = nullptr;
    if (in.layout == PixelLayout::I420) {
        frame = Impl::wrapI420(in); // an I420 frame is always of an even size
    } else {
        frame = d.newFrame();
        if (frame)
            d.convert(in.image(cv::Rect(0, 0, d.size.width, d.size.height)), frame);
    }
    if (!frame)
        return d.fail("out of memory");
    frame->pts = d.nextPts;
    d.lastPts = d.nextPts++;
    // Each run starts with a key frame, whichever encoder takes it.
    if (d.frames % kKeyFrameInterval == 0)
        frame->pict_type = AV_PICTURE_TYPE_I;
    SegmentEncoder& encoder =
        *d.encoders[static_cast<std::size_t>(d.frames / kKeyFrameInterval) % d.encoders.size()];
    int status = 0;
    {
        std::unique_lock guard(d.lock);
        d.changed.wait(guard, [&] { return encoder.queue.size() < kKeyFrameInterval; });
        encoder.queue.push_back({frame, d.frames});
        d.noteHeld(d.frameBytes());
        status = d.encoderStatus;
    }
    d.changed.notify_all();
    ++d.frames;
    if (status < 0)
        return d.failStatus(status, "the encoder failed on");
    status = d.muxReady();
    if (status < 0 || d.sink.error)
        return d.failStatus(status, "cannot write a frame to");
    return true;
}

bool AviWriter::skip(long long count)
{
    Impl& d = *m_impl;
    if (!d.open || d.broken || count <= 0)
        return d.open && !d.broken;
    if (d.frames == 0)
        return true; // nothing to repeat yet
    d.nextPts += count;
    d.skipped += count;
    return true;
}

bool AviWriter::sync()
{
    Impl& d = *m_impl;
    if (!d.open || d.broken)
        return false;
    // Everything written so far: the encoders finish their queues first.
    {
        std::unique_lock guard(d.lock);
        d.changed.wait(guard, [&] {
            return std::all_of(d.encoders.begin(), d.encoders.end(),
                               [](const auto& encoder) { return encoder->queue.empty(); });
        });
    }
    if (!syncMuxed())
        return false;
    return d.syncFile();
}

bool AviWriter::syncMuxed()
{
    Impl& d = *m_impl;
    if (!d.open || d.broken)
        return false;
    // What the encoders have finished; what they still hold goes with the
    // next sync, so the encoders never wait for this one.
    int status = 0;
    {
        std::lock_guard guard(d.lock);
        status = d.encoderStatus;
    }
    if (status < 0)
        return d.failStatus(status, "the encoder failed on");
    status = d.muxReady();
    if (status < 0 || d.sink.error)
        return d.failStatus(status, "cannot write a frame to");
    if (!d.flushFile())
        return false;
    int syncErrno = 0;
    {
        std::lock_guard guard(d.syncLock);
        syncErrno = d.syncErrno;
        d.syncWanted = true;
    }
    d.syncChanged.notify_all();
    if (syncErrno != 0)
        return d.failFile(syncErrno, "cannot sync " + d.path.string());
    return true;
}

bool AviWriter::release()
{
    Impl& d = *m_impl;
    if (!d.open)
        return false;
    // The encoders finish their queues; whatever they still hold after the
    // last frame (nothing, without B-frames) follows in time order.
    d.stopSyncer();
    d.stopEncoders();
    int status = d.muxReady();
    std::vector<AVPacket*> tail;
    for (auto& encoder : d.encoders) {
        const int flushed = Impl::encode(encoder->codec, nullptr, tail);
        status = status < 0 ? status : flushed;
    }
    {
        std::lock_guard guard(d.lock);
        status = status < 0 ? status : d.encoderStatus;
    }
    std::stable_sort(tail.begin(), tail.end(),
                     [](const AVPacket* a, const AVPacket* b) { return a->pts < b->pts; });
    const int tailStatus = d.writePackets(tail);
    status = status < 0 ? status : tailStatus;
    // Frames dropped after the last one keep their places too.
    if (status >= 0 && d.lastPts >= 0 && d.nextPts - 1 > d.lastPts)
        status = d.writeEmptyUpTo(d.nextPts - 1);
    {
        std::lock_guard guard(d.syncLock);
        if (d.syncErrno != 0 && !d.broken)
            d.failFile(d.syncErrno, "cannot sync " + d.path.string());
    }
    // An encoder's failure leaves the frames muxed so far whole: they get
    // their index. After a failed write the file has a torn chunk; it stays
    // in the journal for the repair instead.
    const bool fileWhole = d.fileErrno == 0 && !d.sink.error;
    const int trailer = fileWhole ? av_write_trailer(d.format) : AVERROR(EIO);
    bool complete = fileWhole && trailer >= 0 && d.syncFile();
    // close() releases the descriptor even when it reports an error: it is
    // never closed a second time.
    const int fd = d.sink.fd;
    d.sink.fd = -1;
    if (::close(fd) != 0 && complete) {
        complete = false;
        d.failFile(errno, "cannot close " + d.path.string());
    }
    if (!complete && d.error.empty())
        d.fail("cannot complete " + d.path.string() + ": " +
               avError(trailer < 0 ? trailer : status));
    if (!complete && !d.broken && d.sink.error)
        d.failFile(d.sink.error, "cannot write " + d.path.string());
    d.freeAll();
    // A file that could not be completed stays in the journal: the next
    // start repairs it.
    if (complete && d.journal)
        d.journal->remove(d.path);
    return complete;
}

std::string AviWriter::lastError() const
{
    return m_impl->error;
}

int AviWriter::fileError() const
{
    return m_impl->fileErrno;
}

bool AviWriter::failed() const
{
    return m_impl->broken;
}

long long AviWriter::framesWritten() const
{
    return m_impl->muxed;
}

long long AviWriter::framesSkipped() const
{
    return m_impl->skipped;
}

long long AviWriter::bytesWritten() const
{
    const Impl& d = *m_impl;
    return d.io ? static_cast<long long>(avio_tell(d.io)) : 0;
}

long long AviWriter::projectedBytes(int moreFrames) const
{
    const Impl& d = *m_impl;
    const long long pending = d.frames - d.muxed + std::max(0, moreFrames);
    const long long perFrame = std::max(d.largestPacket, 2 * d.averageFrameBytes);
    const long long chunks = d.frames + d.skipped + std::max(0, moreFrames);
    // bytesWritten() holds the muxer's buffer already.
    return bytesWritten() + pending * perFrame + chunks * kIndexBytesPerChunk + kClosingRoomBytes;
}

int AviWriter::encoderCount() const
{
    return static_cast<int>(m_impl->encoders.size());
}

int AviWriter::encodersForCores(unsigned cores)
{
    return std::clamp(static_cast<int>(std::min(cores, 64u)), 2, 8);
}
