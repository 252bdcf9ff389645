#include "capture/avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "base/recording_journal.h"

namespace fs = std::filesystem;

namespace {

// Bytes gathered before a write to the file; the muxer's output is the same
// whatever the size, only the number of system calls changes.
constexpr int kIoBufferBytes = 1 << 20;
constexpr int kKeyFrameInterval = 12;
constexpr int kQMin = 3;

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
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    cv::Mat half;   // the frame at half size, for the chroma
    cv::Mat chroma; // U and V interleaved, before they go to their planes
    long long frames = 0;
    bool open = false;
    std::string error;

    ~Impl() { freeAll(); }

    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }

    void freeAll()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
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

    // A frame whose planes the colour conversion writes into directly: one
    // buffer holding Y, then U, then V, exactly as cv::COLOR_BGR2YUV_I420
    // lays them out.
    bool makeFrameWritable()
    {
        if (frame->buf[0] && av_frame_is_writable(frame))
            return true;
        av_frame_unref(frame);
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = size.width;
        frame->height = size.height;
        const int luma = size.width * size.height;
        AVBufferRef* buffer = av_buffer_alloc(luma * 3 / 2 + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!buffer)
            return false;
        frame->buf[0] = buffer;
        frame->data[0] = buffer->data;
        frame->data[1] = buffer->data + luma;
        frame->data[2] = buffer->data + luma + luma / 4;
        frame->linesize[0] = size.width;
        frame->linesize[1] = size.width / 2;
        frame->linesize[2] = size.width / 2;
        return true;
    }

    // BGR to YUV 4:2:0 (BT.601, limited range) straight into the frame's
    // planes. cvtColor's I420 takes each chroma sample from one pixel; the
    // earlier writer's converter averaged, and on a noisy sensor the extra
    // chroma noise costs bits. So the chroma comes from the 2 x 2 mean.
    void convert(const cv::Mat& bgr)
    {
        const int w = size.width;
        const int h = size.height;
        cv::Mat planes(h * 3 / 2, w, CV_8UC1, frame->data[0]);
        cv::cvtColor(bgr, planes, cv::COLOR_BGR2YUV_I420);
        cv::resize(bgr, half, cv::Size(w / 2, h / 2), 0.0, 0.0, cv::INTER_AREA);
        static const cv::Matx<float, 2, 4> kChroma(0.439f, -0.291f, -0.148f, 128.0f, //
                                                   -0.071f, -0.368f, 0.439f, 128.0f);
        cv::transform(half, chroma, kChroma);
        cv::Mat u(h / 2, w / 2, CV_8UC1, frame->data[1]);
        cv::Mat v(h / 2, w / 2, CV_8UC1, frame->data[2]);
        cv::Mat outputs[] = {u, v};
        const int pairs[] = {0, 0, 1, 1};
        cv::mixChannels(&chroma, 1, outputs, 2, pairs, 2);
    }

    // Hands every packet the encoder has ready to the muxer.
    int drainPackets()
    {
        for (;;) {
            int status = avcodec_receive_packet(codec, packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return 0;
            if (status < 0)
                return status;
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            status = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (status < 0)
                return status;
        }
    }

    bool syncFile()
    {
        avio_flush(io);
        if (io->error < 0 || sink.error)
            return fail("cannot write " + path.string() + ": " +
                        std::strerror(sink.error ? sink.error : EIO));
        if (::fdatasync(sink.fd) != 0)
            return fail("cannot sync " + path.string() + ": " + std::strerror(errno));
        return true;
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
    if (!(fps > 0.0) || !std::isfinite(fps))
        return d.fail("unusable frame rate");
    const Plan plan = AviWriter::plan(fps, size);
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
    d.codec = avcodec_alloc_context3(encoder);
    d.frame = av_frame_alloc();
    d.packet = av_packet_alloc();
    if (!d.stream || !d.codec || !d.frame || !d.packet)
        return abandon("out of memory");

    AVCodecContext* c = d.codec;
    c->codec_tag = MKTAG('D', 'I', 'V', 'X');
    c->bit_rate = plan.bitRate;
    c->bit_rate_tolerance = static_cast<int>(plan.bitRate);
    c->qmin = kQMin;
    c->width = plan.width;
    c->height = plan.height;
    c->time_base = AVRational{plan.timeBaseNum, plan.timeBaseDen};
    c->gop_size = kKeyFrameInterval;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->thread_count = std::max(1, d.tuning.threads);
    c->thread_type = FF_THREAD_SLICE;
    d.stream->avg_frame_rate = AVRational{plan.timeBaseDen, plan.timeBaseNum};
    d.stream->time_base = c->time_base;

    int status = avcodec_open2(c, encoder, nullptr);
    if (status < 0)
        return abandon("cannot open the MPEG-4 encoder: " + avError(status));
    status = avcodec_parameters_from_context(d.stream->codecpar, c);
    if (status < 0)
        return abandon("cannot describe the stream: " + avError(status));
    status = avformat_write_header(d.format, nullptr);
    if (status < 0 || d.sink.error)
        return abandon("cannot write the header of " + path.string() + ": " +
                       (d.sink.error ? std::strerror(d.sink.error) : avError(status)));
    d.open = true;
    return true;
}

bool AviWriter::isOpened() const
{
    return m_impl->open;
}

bool AviWriter::write(const cv::Mat& bgrFrame)
{
    Impl& d = *m_impl;
    if (!d.open)
        return d.fail("the file is not open");
    if (bgrFrame.type() != CV_8UC3 || bgrFrame.cols != d.inputSize.width ||
        bgrFrame.rows != d.inputSize.height)
        return d.fail("frame of another size or type");
    if (!d.makeFrameWritable())
        return d.fail("out of memory");
    d.convert(bgrFrame(cv::Rect(0, 0, d.size.width, d.size.height)));
    d.frame->pts = d.frames;
    int status = avcodec_send_frame(d.codec, d.frame);
    if (status >= 0)
        status = d.drainPackets();
    ++d.frames;
    if (status < 0 || d.sink.error)
        return d.fail("cannot write a frame to " + d.path.string() + ": " +
                      (d.sink.error ? std::strerror(d.sink.error) : avError(status)));
    return true;
}

bool AviWriter::sync()
{
    Impl& d = *m_impl;
    return d.open ? d.syncFile() : false;
}

bool AviWriter::release()
{
    Impl& d = *m_impl;
    if (!d.open)
        return false;
    int status = avcodec_send_frame(d.codec, nullptr);
    if (status >= 0)
        status = d.drainPackets();
    const int trailer = av_write_trailer(d.format);
    bool complete = status >= 0 && trailer >= 0 && d.syncFile();
    if (complete && ::close(d.sink.fd) != 0) {
        complete = false;
        d.fail("cannot close " + d.path.string() + ": " + std::strerror(errno));
    }
    if (complete)
        d.sink.fd = -1;
    else if (d.error.empty())
        d.fail("cannot complete " + d.path.string() + ": " +
               avError(trailer < 0 ? trailer : status));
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

long long AviWriter::framesWritten() const
{
    return m_impl->frames;
}
