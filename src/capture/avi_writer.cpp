#include "capture/avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "capture/avi_file.h"
#include "capture/encoder_pool.h"
#include "sources/frame_conversion.h"

namespace fs = std::filesystem;

struct AviWriter::Impl {
    RecordingJournal* journal = nullptr;
    Tuning tuning;

    fs::path path;
    cv::Size inputSize; // as opened, before an odd column or row is dropped
    cv::Size size;      // the even size the file carries
    std::unique_ptr<AviFile> file;
    std::unique_ptr<EncoderPool> encoders;
    frame_conversion::BgrToI420 bgrToI420;
    int encoderCount = 0;
    long long frames = 0;   // frames handed to the encoders
    long long nextPts = 0;  // the next frame's place in the file's timeline
    long long lastPts = -1; // the place of the last frame handed to an encoder
    long long muxed = 0;    // frames whose packets reached the muxer
    long long skipped = 0;  // empty chunks for dropped frames
    bool open = false;
    bool broken = false; // a write, sync, close or encoder failed
    int fileErrno = 0;
    std::string error;
    std::string journalError;

    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }

    // Marks the file failed by `reason` (an errno) and keeps the first one.
    bool failFile(int reason, const std::string& what)
    {
        broken = true;
        fileErrno = fileErrno ? fileErrno : reason;
        return fail(what + ": " + std::strerror(reason));
    }

    // A failure of the muxer or an encoder (status < 0): the file's own
    // errno when a write failed, else the library's reason.
    bool failStatus(int status, const std::string& what)
    {
        if (file->writeError())
            return failFile(file->writeError(), what + " " + path.string());
        broken = true;
        return fail(what + " " + path.string() + ": " + avErrorText(status));
    }

    // Writes the packets of every frame encoded so far, in frame order.
    int muxReady()
    {
        AvPackets packets;
        while (encoders->takeNext(packets)) {
            const int status = file->writePackets(packets);
            if (status < 0)
                return status;
            ++muxed;
        }
        return 0;
    }

    // Hands the muxer's buffer to the file; false once a write has failed.
    bool flushFile()
    {
        const int failed = file->flush();
        return failed == 0 || failFile(failed, "cannot write " + path.string());
    }

    bool syncFile()
    {
        if (!flushFile())
            return false;
        const int failed = file->syncNow();
        return failed == 0 || failFile(failed, "cannot sync " + path.string());
    }

    // The steps of release(): a failure of any makes the file incomplete;
    // the first failure is the one lastError() names.
    void noteEndStep(int status, const std::string& what)
    {
        if (status >= 0 || broken)
            return;
        failStatus(status, what);
    }

    void noteFileFailure(int reason, const std::string& what)
    {
        if (broken)
            fileErrno = fileErrno ? fileErrno : reason;
        else
            failFile(reason, what);
    }

    // The sync thread is joined before the encoders, as in release().
    void closeFile()
    {
        file.reset();
        encoders.reset();
        open = false;
    }
};

AviWriter::AviWriter(RecordingJournal* journal) : AviWriter(journal, Tuning{}) {}

AviWriter::AviWriter(RecordingJournal* journal, Tuning tuning) : m_impl(std::make_unique<Impl>())
{
    m_impl->journal = journal;
    m_impl->tuning = std::move(tuning);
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
    d.journalError.clear();
    d.frames = 0;
    d.nextPts = 0;
    d.lastPts = -1;
    d.muxed = 0;
    d.skipped = 0;
    d.broken = false;
    d.fileErrno = 0;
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
    if (!avcodec_find_encoder(AV_CODEC_ID_MPEG4) || !av_guess_format("avi", nullptr, nullptr))
        return d.fail("the MPEG-4 encoder or the AVI muxer is missing");

    // Every encoder gets the same settings, so their runs of frames form one
    // stream: each run starts with a key frame carrying the stream's headers.
    EncoderPool::Settings settings;
    settings.encoders = d.tuning.encoders > 0
                            ? d.tuning.encoders
                            : encodersForCores(std::thread::hardware_concurrency());
    settings.width = plan.width;
    settings.height = plan.height;
    settings.timeBase = AVRational{plan.timeBaseNum, plan.timeBaseDen};
    settings.bitRate = plan.bitRate;
    settings.heldBytes = d.tuning.heldBytes;
    settings.beforeEncode = d.tuning.beforeEncode;
    d.encoders = std::make_unique<EncoderPool>(std::move(settings));
    std::string failure = d.encoders->start();
    if (!failure.empty()) {
        d.closeFile();
        return d.fail(failure);
    }
    d.encoderCount = d.encoders->encoderCount();

    d.file = std::make_unique<AviFile>(d.journal, d.tuning.beforeMux);
    const auto averageFrameBytes =
        static_cast<long long>(static_cast<double>(plan.bitRate) / 8.0 / fps);
    failure = d.file->create(path, d.encoders->codec(), averageFrameBytes);
    d.journalError = d.file->journalError();
    if (!d.journalError.empty())
        d.error = "recording journal: " + d.journalError; // the recording goes on
    if (!failure.empty()) {
        d.closeFile();
        return d.fail(failure);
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
    AvFramePtr frame;
    if (in.layout == PixelLayout::I420) {
        frame = EncoderPool::wrapI420(in); // an I420 frame is always of an even size
    } else {
        frame = d.encoders->newFrame();
        if (frame)
            d.bgrToI420.convert(in.image(cv::Rect(0, 0, d.size.width, d.size.height)),
                                frame->data[0]);
    }
    if (!frame)
        return d.fail("out of memory");
    frame->pts = d.nextPts;
    d.lastPts = d.nextPts++;
    int status = d.encoders->push(std::move(frame));
    ++d.frames;
    if (status < 0)
        return d.failStatus(status, "the encoder failed on");
    status = d.muxReady();
    if (status < 0 || d.file->writeError())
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
    d.encoders->waitUntilIdle();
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
    int status = d.encoders->status();
    if (status < 0)
        return d.failStatus(status, "the encoder failed on");
    status = d.muxReady();
    if (status < 0 || d.file->writeError())
        return d.failStatus(status, "cannot write a frame to");
    if (!d.flushFile())
        return false;
    const int syncErrno = d.file->syncInBackground();
    if (syncErrno != 0)
        return d.failFile(syncErrno, "cannot sync " + d.path.string());
    return true;
}

bool AviWriter::release()
{
    Impl& d = *m_impl;
    if (!d.open)
        return false;
    // The sync thread first, then the encoders finish their queues; what
    // they still hold after the last frame (nothing, without B-frames)
    // follows in time order. After a failure no further frame reaches the
    // file.
    const int syncErrno = d.file->stopSyncing();
    AvPackets tail;
    const int flushed = d.encoders->finish(tail);
    if (!d.broken)
        d.noteEndStep(d.muxReady(), "cannot write a frame to");
    d.noteEndStep(flushed, "the encoder failed on");
    if (!d.broken)
        d.noteEndStep(d.file->writePackets(tail), "cannot write the encoders' last packets to");
    // Frames dropped after the last one keep their places too.
    if (!d.broken && d.lastPts >= 0 && d.nextPts - 1 > d.lastPts)
        d.noteEndStep(d.file->writeEmptyUpTo(d.nextPts - 1),
                      "cannot keep the places of the last dropped frames in");
    if (syncErrno != 0)
        d.noteFileFailure(syncErrno, "cannot sync " + d.path.string());
    // The index goes in whenever the bytes before it are whole, even after
    // a failure of the encoders or the muxer: the frames muxed so far stay
    // playable. After a failed write the file has a torn chunk; the repair
    // cuts it and writes the index instead.
    if (d.fileErrno == 0 && !d.file->writeError()) {
        const int index = d.file->writeIndex();
        if (d.file->writeError())
            d.noteFileFailure(d.file->writeError(), "cannot write " + d.path.string());
        else
            d.noteEndStep(index, "cannot complete");
        if (index >= 0) {
            if (const int failed = d.file->flush())
                d.noteFileFailure(failed, "cannot write " + d.path.string());
            else if (const int unsynced = d.file->syncNow())
                d.noteFileFailure(unsynced, "cannot sync " + d.path.string());
        }
    }
    // Only a file holding every frame, with its index on disk, leaves the
    // journal; any other stays for the repair at the next start.
    if (const int failed = d.file->close(!d.broken))
        d.noteFileFailure(failed, "cannot close " + d.path.string());
    const bool complete = !d.broken;
    d.closeFile();
    return complete;
}

std::string AviWriter::lastError() const
{
    return m_impl->error;
}

std::string AviWriter::journalError() const
{
    return m_impl->journalError;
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
    return d.file ? d.file->bytesWritten() : 0;
}

long long AviWriter::projectedBytes(int moreFrames) const
{
    const Impl& d = *m_impl;
    if (!d.file)
        return 0;
    const long long more = std::max(0, moreFrames);
    return d.file->projectedBytes(d.frames - d.muxed + more, d.frames + d.skipped + more);
}

int AviWriter::encoderCount() const
{
    return m_impl->encoders ? m_impl->encoderCount : 0;
}

int AviWriter::encodersForCores(unsigned cores)
{
    return std::clamp(static_cast<int>(std::min(cores, 64u)), 2, 8);
}
