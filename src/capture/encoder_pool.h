#pragma once
// The MPEG-4 encoders of a recording, side by side. Each takes whole runs of
// kRunFrames frames (a key frame and the frames that depend on it): with n
// encoders, encoder i takes the runs i, i + n, i + 2n, ..., so no encoder
// needs another's pictures. Every encoder has the same settings and each run
// starts with a key frame carrying the stream's headers, and the packets
// come back in frame order, so the muxer writes one stream as a single
// encoder would.
//
// Memory: an encoder holds at most one run. The caller waits while the
// encoder of its next frame has a whole run queued, and the bytes of the
// frames the encoders hold are added to a counter the caller may give and
// taken away once each frame is encoded.
//
// Threads: one caller thread (the recording writer's) calls every member.
// The encoder threads are members: start() starts them, finish() or the
// destructor lets each finish its queue and joins them in the order they
// were started. They run at a lower priority (nice 5) than the capture
// thread and touch only their own codec and queue and, under the pool's
// lock, the finished packets and the first failure. The counter of held
// bytes is changed by the caller's thread and the encoder threads.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "ports/video_frame.h"

struct AvFrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvPacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using AvPackets = std::vector<AvPacketPtr>;

// FFmpeg's text for a negative AVERROR.
std::string avErrorText(int code);

class EncoderPool {
  public:
    // Frames in a run: the key-frame interval of the program's files.
    static constexpr int kRunFrames = 12;

    struct Settings {
        int encoders = 2;
        int width = 0; // even
        int height = 0;
        AVRational timeBase{1, 30}; // of the frames' pts and the packets'
        long long bitRate = 0;
        // Where the bytes of the frames the encoders hold are counted; null
        // when nobody counts them.
        std::atomic<long long>* heldBytes = nullptr;
        // Tests only, empty in the program: called on the thread that
        // encodes, before encoder `encoder` takes the frame numbered `frame`
        // (from 0 in the order pushed; -1 for its flush at the end). A
        // negative AVERROR fails that step as a failing codec would.
        std::function<int(int encoder, long long frame)> beforeEncode = {};
    };

    explicit EncoderPool(Settings settings);
    ~EncoderPool(); // lets the encoders finish their queues and joins them
    EncoderPool(const EncoderPool&) = delete;
    EncoderPool& operator=(const EncoderPool&) = delete;

    // Opens the encoders and starts their threads. Empty text on success,
    // else the reason (and no thread runs).
    std::string start();
    int encoderCount() const { return static_cast<int>(m_encoders.size()); }
    // The first encoder, as every encoder is set up: what the muxer's
    // stream is described from. Valid after a successful start().
    const AVCodecContext& codec() const;
    // The bytes of one frame as the encoders hold it (YUV 4:2:0).
    long long frameBytes() const;

    // A frame of the encoders' size from a pool of buffers that are reused:
    // its planes Y, U and V lie one after the other, rows without padding.
    // Null when out of memory.
    AvFramePtr newFrame();
    // An I420 frame handed to the encoder as it is: its planes are the
    // encoder's input, shared (they never change), and let go once encoded.
    // Null when out of memory.
    static AvFramePtr wrapI420(const VideoFrame& frame);

    // Queues `frame` (its pts set by the caller) for the encoder whose run it
    // belongs to, the first of each run made a key frame; waits while that
    // encoder has a whole run queued. Returns the first failure of an
    // encoder so far (a negative AVERROR), else 0.
    int push(AvFramePtr frame);
    // The packets of the next frame in order, once its encoder has finished
    // it (none for a frame the encoder failed on); false while it has not.
    bool takeNext(AvPackets& packets);
    // Waits until every encoder has finished its queue.
    void waitUntilIdle();
    // The first failure of an encoder (a negative AVERROR), else 0.
    int status() const;
    // How often push() had to wait for an encoder's room: the encoders fell
    // behind the frames.
    long long waitsForRoom() const;

    // Lets the encoders finish their queues, joins their threads, then
    // flushes each encoder: whatever it still holds after its last frame
    // (nothing, without B-frames) goes to `tail`, in time order. Returns
    // the first failure of an encoder, its flush included, else 0. The
    // finished frames stay for takeNext(). A second call flushes nothing.
    int finish(AvPackets& tail);

  private:
    struct Encoder;

    void encodeLoop(Encoder& encoder, int number);
    void stopThreads();
    void noteHeld(long long bytes);
    int beforeEncode(int encoder, long long frame) const;

    const Settings m_settings;
    std::vector<std::unique_ptr<Encoder>> m_encoders;
    AVBufferPool* m_buffers = nullptr; // newFrame()'s buffers
    long long m_pushed = 0;            // the caller's thread alone
    long long m_nextToTake = 0;        // the caller's thread alone
    bool m_finished = false;           // the caller's thread alone

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    std::map<long long, AvPackets> m_encoded; // finished frames by number
    bool m_closing = false;
    int m_status = 0; // the first failure of an encoder
    long long m_waits = 0;
};
