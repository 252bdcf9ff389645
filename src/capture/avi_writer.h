#pragma once
// The recording's video file: AVI with MPEG-4 Part 2 video tagged DIVX, the
// same file the program has always written (the bit rate of twice
// fps x width x height, a key frame every 12 frames, qmin 3, YUV 4:2:0, the
// time base of the frame rate in steps of 1/10^k). A camera's frames arrive
// in I420, which the encoders take as they are, without a copy; BGR frames
// (the test pattern) are converted straight into the encoder's frame
// buffer (frame_conversion::BgrToI420). The encoders work side by side,
// each on whole runs of 12 frames, and their packets go into the file in
// frame order (EncoderPool); the file, its syncs and its journal entry are
// AviFile's.
//
// While a file is open its path stands in the recording journal (when one is
// given); the entry goes once the file is complete and on disk, so a file
// that the journal still names after a crash, or after an end that could not
// complete it, lacks frames or its closing index and is repaired at the next
// start.
//
// A frame the program had to drop keeps its place as an empty chunk
// (skip()), which players show as the previous picture, so the file plays
// for as long as the recording was made.
//
// Threads: one thread at a time. The capture thread opens a writer, then
// hands it over to the recording writer thread, which alone writes, syncs
// and releases it. Two kinds of threads live inside: the encoders
// (EncoderPool's, at nice 5) and the sync thread (AviFile's, running
// fdatasync so the calling thread never waits for the disk in syncMuxed()).
// The calling thread converts a BGR frame and queues each frame for its
// encoder (waiting while that encoder has a whole run queued), and muxes the
// packets the encoders have finished. release() and the destructor stop
// the sync thread first, then let the encoders finish their queues and
// join them in the order they were started, and only then write the file's
// end.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "ports/video_frame.h"

class RecordingJournal;

class AviWriter {
  public:
    // Encoder settings that do not change the format, only the speed.
    struct Tuning {
        // Encoders side by side; 1 encodes every frame in one, 0 one per
        // core of the machine (encodersForCores).
        int encoders = 0;
        // Where the bytes of the frames the encoders hold are added and
        // taken away again, so that they count against the recording's
        // memory cap; null when nobody counts them. Updated by the writing
        // thread and the encoder threads.
        std::atomic<long long>* heldBytes = nullptr;
        // Tests only, empty in the program: failures made on purpose, to
        // check that a file is never called complete when it is not.
        // Called before encoder `encoder` takes frame `frame` (from 0; -1
        // for its flush at the end), and before the muxer takes a frame's
        // packets or an empty chunk at `pts`; a negative AVERROR fails that
        // step.
        std::function<int(int encoder, long long frame)> beforeEncode = {};
        std::function<int(long long pts)> beforeMux = {};
    };
    // The encoders a machine with `cores` cores gets: one each, at least 2
    // (a single core still overlaps the encoding with the muxing) and at
    // most 8 (beyond that the muxing thread is the limit).
    static int encodersForCores(unsigned cores);

    explicit AviWriter(RecordingJournal* journal = nullptr);
    AviWriter(RecordingJournal* journal, Tuning tuning);
    ~AviWriter(); // releases an open file
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Creates the file and writes its header. False, with no file left
    // behind, when the rate or size is unusable or the file cannot be
    // written. An odd width or height loses its last column or row.
    bool open(const std::filesystem::path& path, double fps, cv::Size size);
    bool isOpened() const;
    // Encodes one frame of the opened size (a BGR frame's size before the
    // odd column or row was dropped). False when the frame does not fit,
    // the file could not be written or an encoder failed; after a failed
    // write or encoder (failed()) no later frame reaches the file.
    bool write(const VideoFrame& frame);
    // Keeps the place of `count` frames that were dropped: empty chunks,
    // in order with the frames around them. Drops before the first frame
    // are not kept (the recording starts with its first picture).
    bool skip(long long count);
    // Lets the encoders finish what they hold and pushes everything written
    // so far to the disk (fdatasync), so a crash or power cut loses nothing
    // before this point. It waits for the encoders and the disk.
    bool sync();
    // The periodic sync of a recording: muxes what the encoders have
    // finished, hands it to the file and lets the sync thread push it to the
    // disk; it waits neither for the encoders nor for the disk. A failure of
    // an earlier background sync is reported here, so a crash or power cut
    // loses at most what came after the sync before last.
    bool syncMuxed();
    // Lets the encoders finish, writes the last packets, the places of the
    // frames dropped after the last one and the index, syncs and closes the
    // file. True when the file is complete: every frame handed over is in
    // it with the index, on disk. Otherwise false, with lastError() saying
    // what failed, failed() set, and the file left in the journal for the
    // repair; its index is still written where the disk allows. A second
    // call does nothing.
    bool release();

    // The last failure, for the diagnostics; empty when there was none.
    std::string lastError() const;
    // Why the journal entry of the file open() created could not be written
    // (the recording goes on without it); empty when it was written or no
    // journal is used.
    std::string journalError() const;
    // The errno of the first failed write, sync or close of the file; 0
    // when the file has not failed (an encoder failure leaves it 0).
    int fileError() const;
    // Whether a write, sync, close or encoder has failed: the file takes
    // no more frames.
    bool failed() const;
    // Frames whose packets reached the muxer without a failure.
    long long framesWritten() const;
    // Empty chunks written for dropped frames.
    long long framesSkipped() const;
    // The file's size so far, with what the muxer still buffers.
    long long bytesWritten() const;
    // The size the file would reach were it completed after `moreFrames`
    // more frames: what is written, the frames the encoders still hold and
    // the further ones at the largest packet so far (twice the average
    // before the first), and the index of every chunk.
    // A file that must stay below a size limit is continued in another
    // before this passes it.
    long long projectedBytes(int moreFrames) const;
    int encoderCount() const;

    // What open() gives the encoder for a rate and a size: the numbers the
    // file carries, for tests.
    struct Plan {
        int width = 0;
        int height = 0;
        int timeBaseNum = 0; // seconds per tick: timeBaseNum / timeBaseDen
        int timeBaseDen = 0;
        long long bitRate = 0;
    };
    static Plan plan(double fps, cv::Size size);

    // FFmpeg's own messages below errors (its notes on the time base and
    // the like) stay off standard error, where only failures belong. The
    // library's log level is process-wide; any thread.
    static void quietLibraryLog();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
