#pragma once
// What the capture thread and the recording writer share for a recording:
// the two frame buffers, the selector activeBuffer, the recording token and
// its stop request, how the recording starts (its folder and rate, handed
// over with its first frame), the count of buffered bytes and of dropped
// frames, and the recording's summary (what went wrong in it, told once at
// its end). Also the warning line, which both threads write and the
// full-screen view shows.
//
// The cap counts the frames in the buffers, those handed to the writer and
// not yet released, and those the writer's encoders still hold
// (encoderHeldBytes()): together they are what a recording keeps in memory.
//
// A frame that is dropped keeps its place in the buffers as an empty
// frame (no bytes), so the writer can keep its place in the file too and
// the recording plays for as long as it was made.
//
// The recording token ties the capture side to the writer of the current
// recording: the recorder opens it (a new generation) when Record starts a
// recording, asks it to stop, and its writer closes it when it ends; the
// capture side feeds only the generation that is open and not stopping.
// Frames of an ended recording are therefore never handed to the next one,
// and a put that raced the end of its recording is discarded instead of
// lingering.
//
// Threads: the capture thread describes the start and puts frames; the
// writer switches, takes and closes; the recorder (GUI, capture or writer
// thread) opens the token and asks it to stop. Everything is guarded by one
// lock, so the capture side's select-and-put and the writer's switch never
// interleave: once the writer has switched away from a buffer, no frame
// enters it until it is selected again, and the writing-out that follows
// empties it for good, in capture order.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <chrono>
#include <condition_variable>
#include <optional>

#include "capture/recording_summary.h"
#include "ports/video_frame.h"

class Clock;
class SessionView;

class RecordingBuffers {
  public:
    using Generation = std::uint64_t; // 0 stands for no recording

    // Frames beyond `capBytes` of buffered frames are dropped and counted.
    explicit RecordingBuffers(long long capBytes);

    RecordingBuffers(const RecordingBuffers&) = delete;
    RecordingBuffers& operator=(const RecordingBuffers&) = delete;

    // --- The recording token.

    // Opens the token of a new recording and returns its generation. Whatever
    // an earlier recording left (frames, a video writer) is discarded.
    Generation openToken();
    // The generation whose token is open; 0 when none is.
    Generation openGeneration() const;
    bool isOpen(Generation generation) const;
    // The end of a session: no recording of it may start or buffer any more.
    // Frames already buffered stay for the writer's final drain.
    void closeOpenToken();
    // Stop: the capture side feeds the recording no more frames; its writer
    // writes out what is buffered and ends. False when `generation` is not
    // open or a stop was asked already.
    bool requestStop(Generation generation);
    bool stopRequested(Generation generation) const;
    // The generation the capture side feeds: open and not stopping; 0 when
    // there is none.
    Generation feedingGeneration() const;

    // --- How a recording starts: what the capture loop knows and the
    // writer needs to open the recording's files.
    struct Start {
        std::filesystem::path folder; // the session's folder, absolute
        // The same folder as the operator chose it: what the capture list
        // shows and opens.
        std::filesystem::path shownFolder;
        std::string referenceNumber;
        int session = 0;
        double rate = 0.0; // the file's frame rate
        // The writer is woken once this many frames wait (a quarter second).
        int wakeFrames = 1;
        // The largest a file may grow; 0 to ask the folder's file system.
        long long largestFileBytes = 0;
        // The recording's first frame (shared with the buffers, not a
        // copy): the file's size and the capture list's thumbnail.
        VideoFrame firstFrame;
    };
    // The capture loop's start of `generation`, just before its first frame.
    // False, and nothing changes, when the generation is not the one fed.
    bool describeStart(Generation generation, Start start);
    // The writer takes the start once the first frame is there; empty
    // before.
    std::optional<Start> takeStart(Generation generation);
    // The writer has opened the recording's first file, or given up on it:
    // captures listed after this point follow the recording's row.
    void firstFileSettled(Generation generation);
    // The capture side's wait before it lists a picture: while the first
    // file of a recording that has its first frame is being opened, the
    // picture's row would overtake the recording's. Real time, bounded.
    void waitForFirstFile(std::chrono::milliseconds limit);

    // --- The capture side.

    enum class PutResult { Buffered, Dropped, Refused };
    // Puts the frame into the active buffer (m_buffer1 when activeBuffer is
    // 1, else m_buffer2). Refused when the token of `generation` is not
    // open; Dropped (counted, and its place kept) when the frame would pass
    // the byte cap. The frame is shared, not copied: the caller never
    // changes it afterwards.
    PutResult put(Generation generation, const VideoFrame& frame);
    // Frames of the recording that never arrived (lost at the reader, a
    // damaged camera frame): counted in the summary by `cause`, their places
    // kept before the next frame put. Nothing when the token is not open.
    void noteLoss(Generation generation, FrameLoss cause, long long frames);
    // Frames the camera's numbering skipped beyond what a recording keeps
    // places for: counted in the summary only.
    void noteNumberingSkip(Generation generation, long long frames);
    // Why the recording stops, for its summary (the first reason stays).
    void noteStopReason(Generation generation, const std::string& text);

    // --- The writer side.

    int activeBuffer() const;
    bool bothEmpty() const;
    // Whether `which` (1 or 2) is the active buffer and holds frames.
    bool activeHolds(int which) const;
    std::size_t size(int which) const;
    // The bytes the cap counts: buffered, handed over and held by encoders.
    long long bufferedBytes() const;
    long long dropped() const;

    // Steps 4 and 5 of the writer: when `which` is active and holds frames,
    // selects the other buffer and hands over every frame of `which`, oldest
    // first. Nothing when it is not active, is empty, or the generation is
    // not the latest.
    std::deque<VideoFrame> switchFrom(Generation generation, int which);
    // A frame handed over has been written (or discarded): its bytes no
    // longer count against the cap.
    void release(const VideoFrame& frame);
    // What the encoders of the current recording's writer hold: they add a
    // frame's bytes when they take it and remove them once it is encoded
    // (AviWriter::Tuning::heldBytes). Any thread.
    std::atomic<long long>& encoderHeldBytes() { return m_encoderHeld; }

    // The writer's end: closes the token so that nothing more is put, and
    // hands over what is left, in the order of the final drain (buffer 2 with
    // the selector unchanged, then buffer 1 with the selector set to 1), with
    // the number of frames dropped by the cap. Nothing for a generation that
    // a newer recording replaced.
    struct Ending {
        std::deque<VideoFrame> frames;
        long long dropped = 0;
        RecordingSummary summary;
    };
    Ending closeToken(Generation generation);

    // Pauses up to `seconds` on `clock`, ending early as soon as the active
    // buffer holds the wake count of frames (a quarter second of them), the
    // buffered frames reach half the byte cap, the start of `generation`
    // waits to be taken, or its stop is asked. True when woken early.
    bool pause(Generation generation, Clock& clock, double seconds);

  private:
    std::deque<VideoFrame>& queue(int which) { return which == 1 ? m_buffer1 : m_buffer2; }
    const std::deque<VideoFrame>& queue(int which) const
    {
        return which == 1 ? m_buffer1 : m_buffer2;
    }
    void discardLocked(std::deque<VideoFrame>& frames);
    bool wakeDueLocked() const;
    void settleFirstFileLocked();

    const long long m_capBytes;

    mutable std::mutex m_lock;
    // Guarded by m_lock:
    std::deque<VideoFrame> m_buffer1;
    std::deque<VideoFrame> m_buffer2;
    int m_activeBuffer = 1; // activeBuffer: never reset, carried from one recording to the next
    Generation m_generation = 0;   // the latest token issued
    bool m_open = false;           // whether the latest token is open
    bool m_stopping = false;       // whether the latest token's stop was asked
    std::optional<Start> m_start;  // the latest token's, until the writer takes it
    bool m_startDescribed = false; // once per token
    bool m_firstFilePending = false;
    std::condition_variable m_firstFileSettled;
    int m_wakeFrames = 25;
    long long m_bytes = 0; // frames in the buffers and handed over but not yet released
    long long m_dropped = 0;
    RecordingSummary m_summary;              // of the latest token's recording
    std::atomic<long long> m_encoderHeld{0}; // lock-free: the encoders update it
};

// The session window's warning line, as the capture thread and the writer set
// it; the capture thread draws its text on the full-screen view too.
class WarningLine {
  public:
    explicit WarningLine(SessionView& view) : m_view(view) {}

    void set(const std::string& text);
    std::string text() const;

  private:
    SessionView& m_view;
    mutable std::mutex m_lock;
    std::string m_text; // guarded by m_lock
};
