#pragma once
// The recording's AVI file on disk: the muxer over a descriptor of our own
// (so every write error is seen and the data can be pushed to the disk),
// the syncs, the size the file would reach, and the file's entry in the
// recording journal.
//
// The entry is written once the file's header and id are on the disk,
// before any frame, and taken out only when the file is closed complete: every frame and the index
// written, synced after the index, closed without an error. Any other end leaves the entry, so the
// repair at the next start finds the file.
//
// Threads: one caller thread (the recording writer's) calls every member.
// The sync thread is a member: create() starts it, stopSyncing(), close()
// or the destructor join it. It runs fdatasync on the descriptor when asked
// (syncInBackground()), so the caller never waits for the disk there; it
// touches only the descriptor and, under its lock, the request and the
// first failure.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "capture/encoder_pool.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;
class RecordingJournal;

class AviFile {
  public:
    // `journal` null: no journal is kept. `beforeMux`, for tests only (empty
    // in the program): called before the muxer takes a frame's packets or an
    // empty chunk at `pts` (in the file's time base); a negative AVERROR
    // refuses them as the muxer would.
    explicit AviFile(RecordingJournal* journal, std::function<int(long long pts)> beforeMux = {});
    // A file not closed is closed as it is, and stays in the journal.
    ~AviFile();
    AviFile(const AviFile&) = delete;
    AviFile& operator=(const AviFile&) = delete;

    // Creates the file with the header of the stream `codec` encodes (its
    // time base is the file's) and a new recording id in the header's
    // padding, syncs it, names it in the journal with that id, and starts
    // the sync thread. `averageFrameBytes`: the bit rate's share of one frame,
    // for the size projection. Empty text on success; else the reason, with
    // no file left behind and the journal entry taken out again.
    std::string create(const std::filesystem::path& path, const AVCodecContext& codec,
                       long long averageFrameBytes);
    // Why the journal entry could not be written at create(); empty when it
    // was or no journal is kept. The file is written all the same.
    const std::string& journalError() const { return m_journalError; }

    // One frame's packets, or the encoders' last packets, in the codec's
    // time base, to the muxer; freed. A negative AVERROR when the muxer
    // refuses them or a write fails (writeError() tells which).
    int writePackets(AvPackets& packets);
    // Empty chunks up to `pts` (the muxer fills the places between the last
    // chunk and this one, then writes this one): frames that were dropped,
    // which players show as the picture before.
    int writeEmptyUpTo(long long pts);

    // The errno of the first failed write or seek of the muxer; 0 while
    // none failed.
    int writeError() const { return m_writeError; }
    // Hands the muxer's buffer to the file: 0, or the errno of the failure.
    int flush();
    // flush() and fdatasync on the calling thread: 0, or the errno.
    int syncNow();
    // Asks the sync thread to push what was handed to the file to the disk,
    // and returns the errno of an earlier background sync that failed, 0
    // when none did.
    int syncInBackground();
    // Joins the sync thread; the errno of a background sync that failed, 0
    // when none did.
    int stopSyncing();

    // The muxer's end: the index and the header's counts. A negative
    // AVERROR on failure.
    int writeIndex();
    // Closes the file (the sync thread first). The journal entry goes when
    // `everyFrameWritten`, the index was written and synced after it, and
    // the close succeeds. Returns 0, or the errno of a failed close.
    int close(bool everyFrameWritten);

    // The file's size so far, with what the muxer still buffers.
    long long bytesWritten() const;
    // The size the file would reach were it completed after `framesToCome`
    // more frames, with `chunks` chunks in its index in all: what is
    // written, those frames at the largest packet so far (twice the
    // average before the first), the index, and room for the headers.
    long long projectedBytes(long long framesToCome, long long chunks) const;

  private:
    static int writeToFile(void* opaque, uint8_t* data, int size); // FFmpeg 5.1: not const
    static int64_t seekInFile(void* opaque, int64_t offset, int whence);
    // Gives the file its id and names it in the journal (the recording goes
    // on when the journal cannot be written: journalError() tells). Empty
    // text, or why the file cannot be used.
    std::string identify();
    std::string abandon(const std::string& why);
    void syncLoop();
    void freeMuxer();

    RecordingJournal* const m_journal;
    const std::function<int(long long)> m_beforeMux;
    std::filesystem::path m_path;
    std::string m_journalError;
    int m_fd = -1;
    int m_writeError = 0; // the first errno of a failed write or seek
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    AVStream* m_stream = nullptr;
    AVRational m_codecTimeBase{1, 1};
    long long m_averageFrameBytes = 0;
    long long m_largestPacket = 0;
    bool m_indexWritten = false;
    bool m_indexSynced = false;

    // The sync thread: fdatasync on request, off the caller's thread.
    std::thread m_syncer;
    std::mutex m_syncLock;
    std::condition_variable m_syncChanged;
    bool m_syncWanted = false; // guarded by m_syncLock
    bool m_syncStop = false;   // guarded by m_syncLock
    int m_syncErrno = 0;       // guarded by m_syncLock: the first failed fdatasync
};
