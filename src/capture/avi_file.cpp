/*
 * Writes one video stream to an AVI file through FFmpeg's muxer, whose output reaches the
 * descriptor m_fd by way of writeToFile() and seekInFile(). create() writes the header, puts an id
 * in it, enters the file in the journal and starts a thread that syncs on request. Packets then go
 * through writePackets(). To finish, writeIndex(), syncNow() and close() must run in that order,
 * because close() takes the file out of the journal only once the index is synced. The muxing
 * methods return negative FFmpeg codes on failure, while flush(), the sync methods and close()
 * return positive errno values.
 */
#include "capture/avi_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "base/recording_journal.h"
#include "base/thread_name.h"
#include "capture/recording_identity.h"

namespace fs = std::filesystem;

namespace {

// Bytes gathered before a write to the file; the muxer's output is the same
// whatever the size, only the number of system calls changes.
constexpr int kIoBufferBytes = 1 << 20;
// An index entry costs 16 bytes in the legacy index and 8 in the extended
// one; the headers' padding and each part's index header fit well in the
// fixed room.
constexpr long long kIndexBytesPerChunk = 32;
constexpr long long kClosingRoomBytes = 64 << 10;

} // namespace

AviFile::AviFile(RecordingJournal* journal, std::function<int(long long pts)> beforeMux)
    : m_journal(journal), m_beforeMux(std::move(beforeMux))
{
}

AviFile::~AviFile()
{
    stopSyncing();
    freeMuxer();
}

// Returns empty text on success, else the reason. Call it again only after close(): assigning a
// new thread over one still running would end the program.
std::string AviFile::create(const fs::path& path, const AVCodecContext& codec,
                            long long averageFrameBytes)
{
    m_path = path;
    m_journalError.clear();
    m_writeError = 0;
    m_codecTimeBase = codec.time_base;
    m_averageFrameBytes = averageFrameBytes;
    m_largestPacket = 0;
    m_indexWritten = false;
    m_indexSynced = false;
    const AVOutputFormat* avi = av_guess_format("avi", nullptr, nullptr);
    if (!avi)
        return "the AVI muxer is missing";

    // Read and write: the file's id goes into the header the muxer wrote.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Returns without abandon(), which would delete whatever is at a path that could not be
    // opened.
    if (m_fd < 0)
        return "cannot create " + path.string() + ": " + std::strerror(errno);
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    m_io = ioBuffer ? avio_alloc_context(ioBuffer, kIoBufferBytes, 1, this, nullptr,
                                         &AviFile::writeToFile, &AviFile::seekInFile)
                    : nullptr;
    if (!m_io) {
        // Covers both failures: without a context nothing else owns the buffer, and freeing null
        // does nothing.
        av_free(ioBuffer);
        return abandon("out of memory");
    }
    if (avformat_alloc_output_context2(&m_format, avi, nullptr, path.c_str()) < 0 || !m_format)
        return abandon("cannot set up the AVI muxer");
    m_format->pb = m_io;
    // Tells the library that the caller supplies and frees the I/O context.
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_format->max_delay = static_cast<int>(0.7 * AV_TIME_BASE);

    m_stream = avformat_new_stream(m_format, nullptr);
    if (!m_stream)
        return abandon("out of memory");
    // The frame rate is the inverse of the time base: 1/25 gives 25 frames a second.
    m_stream->avg_frame_rate = av_inv_q(codec.time_base);
    m_stream->time_base = codec.time_base;
    int status = avcodec_parameters_from_context(m_stream->codecpar, &codec);
    if (status < 0)
        return abandon("cannot describe the stream: " + avErrorText(status));
    status = avformat_write_header(m_format, nullptr);
    // Pushes the header out of the buffer, so that write errors show up now and identify() finds
    // the header in the file.
    if (status >= 0)
        avio_flush(m_io);
    if (status < 0 || m_writeError)
        return abandon("cannot write the header of " + path.string() + ": " +
                       (m_writeError ? std::strerror(m_writeError) : avErrorText(status)));
    if (const std::string why = identify(); !why.empty())
        return abandon("cannot write the header of " + path.string() + ": " + why);
    try {
        m_syncStop = false;
        m_syncWanted = false;
        m_syncErrno = 0;
        m_syncer = std::thread([this] { syncLoop(); });
    } catch (const std::system_error& error) {
        return abandon(std::string("cannot start the sync thread: ") + error.what());
    }
    return {};
}

// A journal that cannot be written does not fail the recording; the reason is only kept in
// m_journalError. Device and inode come from the open descriptor, so they describe this file even
// if the path changes.
std::string AviFile::identify()
{
    std::string id;
    try {
        id = recording_identity::newRecordingId();
    } catch (const std::system_error& error) {
        return error.what();
    }
    if (std::string why = recording_identity::writeIntoHeader(m_fd, id); !why.empty())
        return why;
    // The header and its id are on the disk before the journal names the
    // file: the repair after a crash always finds the id it was told.
    struct stat info {};
    if (::fdatasync(m_fd) != 0 || ::fstat(m_fd, &info) != 0)
        return std::strerror(errno);
    if (m_journal)
        m_journalError = m_journal->add(m_path, {id, static_cast<std::uint64_t>(info.st_dev),
                                                 static_cast<std::uint64_t>(info.st_ino)});
    return {};
}

// Undoes a partly finished create() and passes the reason through. The file goes before its
// journal entry, so a crash in between leaves an entry without a file rather than an unlisted
// file.
std::string AviFile::abandon(const std::string& why)
{
    freeMuxer();
    std::error_code ignored;
    fs::remove(m_path, ignored);
    if (m_journal)
        m_journal->remove(m_path);
    return why;
}

// Works at any stage of set-up and may run twice, since each part is checked and cleared. The sync
// thread must be stopped first, because it uses m_fd without a lock.
void AviFile::freeMuxer()
{
    if (m_format) {
        m_format->pb = nullptr;
        avformat_free_context(m_format);
        m_format = nullptr;
    }
    if (m_io) {
        // Freed through the context, as the library may have replaced the buffer that create()
        // allocated.
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // The stream belonged to the format context and went with it.
    m_stream = nullptr;
}

int AviFile::writeToFile(void* opaque, uint8_t* data, int size)
{
    auto* file = static_cast<AviFile*>(opaque);
    int left = size;
    while (left > 0) {
        const ssize_t n = ::write(file->m_fd, data, static_cast<std::size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The first error is kept, as it is the likeliest cause of those that follow. The
            // muxer may not pass it on, so create() and flush() look at m_writeError themselves.
            file->m_writeError = file->m_writeError ? file->m_writeError : errno;
            return AVERROR(errno);
        }
        data += n;
        left -= static_cast<int>(n);
    }
    return size;
}

int64_t AviFile::seekInFile(void* opaque, int64_t offset, int whence)
{
    auto* file = static_cast<AviFile*>(opaque);
    // A question about the size, which must not move the file position.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(file->m_fd, &info) == 0 ? static_cast<int64_t>(info.st_size)
                                               : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag and unknown to lseek(), so it is masked out.
    const off_t at = ::lseek(file->m_fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    if (at < 0) {
        file->m_writeError = file->m_writeError ? file->m_writeError : errno;
        return AVERROR(errno);
    }
    return at;
}

// Takes over the packets: the list is empty afterwards, even on failure. After the first error
// nothing more is muxed, but the remaining sizes still count towards m_largestPacket.
int AviFile::writePackets(AvPackets& packets)
{
    int status = 0;
    for (AvPacketPtr& packet : packets) {
        m_largestPacket = std::max<long long>(m_largestPacket, packet->size);
        if (status < 0)
            continue;
        // The muxer may choose another time base when it writes the header, so times are converted
        // from the codec's. m_beforeMux gets the converted time and can refuse the packet with a
        // negative value.
        av_packet_rescale_ts(packet.get(), m_codecTimeBase, m_stream->time_base);
        if (m_beforeMux)
            status = m_beforeMux(packet->pts);
        if (status >= 0) {
            packet->stream_index = m_stream->index;
            status = av_write_frame(m_format, packet.get());
        }
    }
    packets.clear();
    return status;
}

// Muxes a packet that has a time but no data. Unlike in writePackets(), pts is not converted, so
// it must already be in the stream's time base.
int AviFile::writeEmptyUpTo(long long pts)
{
    if (m_beforeMux) {
        const int refused = m_beforeMux(pts);
        if (refused < 0)
            return refused;
    }
    AvPacketPtr empty(av_packet_alloc());
    if (!empty)
        return AVERROR(ENOMEM);
    empty->pts = pts;
    empty->dts = pts;
    empty->stream_index = m_stream->index;
    return av_write_frame(m_format, empty.get());
}

int AviFile::flush()
{
    avio_flush(m_io);
    // avio_flush() returns nothing, so the error is read from the context. m_writeError is
    // preferred because it holds the real errno.
    if (m_io->error < 0 || m_writeError)
        return m_writeError ? m_writeError : EIO;
    return 0;
}

int AviFile::syncNow()
{
    if (const int failed = flush())
        return failed;
    if (::fdatasync(m_fd) != 0)
        return errno;
    // True only if writeIndex() succeeded before this sync; a sync made earlier does not count for
    // the index.
    m_indexSynced = m_indexWritten;
    return 0;
}

// Does not wait: the result is the first error of earlier syncs, not of this request. Requests
// made before the thread wakes merge into one sync. Bytes still in the muxer's buffer are not
// covered.
int AviFile::syncInBackground()
{
    int failed = 0;
    {
        std::lock_guard guard(m_syncLock);
        failed = m_syncErrno;
        m_syncWanted = true;
    }
    m_syncChanged.notify_all();
    return failed;
}

// Drops a waiting request but waits for a sync in progress. Repeated calls do no harm, as the
// thread is joined only once.
int AviFile::stopSyncing()
{
    {
        std::lock_guard guard(m_syncLock);
        m_syncStop = true;
        m_syncWanted = false;
    }
    m_syncChanged.notify_all();
    if (m_syncer.joinable())
        m_syncer.join();
    std::lock_guard guard(m_syncLock);
    return m_syncErrno;
}

void AviFile::syncLoop()
{
    nameThisThread("pelmor-sync");
    std::unique_lock guard(m_syncLock);
    for (;;) {
        m_syncChanged.wait(guard, [&] { return m_syncWanted || m_syncStop; });
        if (!m_syncWanted)
            return;
        m_syncWanted = false;
        // Unlocked during the sync, which can take long, so that syncInBackground() does not block
        // the writer.
        guard.unlock();
        const int result = ::fdatasync(m_fd);
        const int reason = result != 0 ? errno : 0;
        guard.lock();
        // Kept for later calls, because the system may report a failed write-back only once and
        // let the next sync succeed.
        if (reason != 0 && m_syncErrno == 0)
            m_syncErrno = reason;
    }
}

// The index may still be in the muxer's buffer afterwards; syncNow() flushes it and puts it on
// disk.
int AviFile::writeIndex()
{
    const int status = av_write_trailer(m_format);
    m_indexWritten = status >= 0;
    return status;
}

int AviFile::close(bool everyFrameWritten)
{
    stopSyncing();
    // If frames are missing or the index is not synced, the journal entry stays and marks the file
    // as unfinished.
    const bool complete = everyFrameWritten && m_indexSynced;
    int failed = 0;
    // close() releases the descriptor even when it reports an error: it is
    // never closed a second time.
    if (m_fd >= 0) {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            failed = errno;
    }
    freeMuxer();
    if (complete && failed == 0 && m_journal)
        m_journal->remove(m_path);
    return failed;
}

long long AviFile::bytesWritten() const
{
    return m_io ? static_cast<long long>(avio_tell(m_io)) : 0;
}

// Estimates the final size on the high side; twice the average covers the time before large
// packets have been seen. With an average of 100000, a largest packet of 150000, 10 frames and 12
// chunks, it adds 2000000 + 384 + 65536 bytes to those written.
long long AviFile::projectedBytes(long long framesToCome, long long chunks) const
{
    const long long perFrame = std::max(m_largestPacket, 2 * m_averageFrameBytes);
    // bytesWritten() holds the muxer's buffer already.
    return bytesWritten() + framesToCome * perFrame + chunks * kIndexBytesPerChunk +
           kClosingRoomBytes;
}
