#pragma once
// One V4L2 capture node streamed through memory-mapped driver buffers: the
// calls the camera reader makes, each returning the driver's errno (0 for
// success) so that the reader can tell the operator why a device fails.
//
// Threads: one thread (the reader's grab thread) owns a V4l2Stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sources/capture_format.h"

class V4l2Stream {
  public:
    // What the device took: format, size, line length, field order, rate.
    struct Format {
        uint32_t fourcc = 0;
        int width = 0;
        int height = 0;
        int bytesPerLine = 0;
        uint32_t field = 0;
        capture_format::Interval interval{};
    };
    // One filled buffer, valid until it is queued again.
    struct Frame {
        uint32_t index = 0;
        const uint8_t* data = nullptr;
        std::size_t bytesUsed = 0;
        bool errorFlag = false; // V4L2_BUF_FLAG_ERROR: the device says it is damaged
        uint32_t sequence = 0;
    };
    enum class Wait { Ready, TimedOut, Failed };

    V4l2Stream() = default;
    ~V4l2Stream();
    V4l2Stream(const V4l2Stream&) = delete;
    V4l2Stream& operator=(const V4l2Stream&) = delete;

    int open(const std::string& path);
    bool isOpen() const { return m_fd >= 0; }
    // Every format, size and rate the node offers (usable or not), with
    // the sizes of stepwise ranges the rule can pick for `requested`.
    std::vector<capture_format::Offer> offers(CaptureSize requested) const;
    // The formats the node lists, by their codes.
    std::vector<uint32_t> formats() const;
    // S_FMT progressive, then S_PARM with the exact interval (when given);
    // `took` is what G_FMT and G_PARM read back.
    int configure(const capture_format::Mode& mode, Format& took);
    // What the device has now, without asking for anything.
    int current(Format& took) const;
    // REQBUFS, mmap, QBUF of every buffer, STREAMON.
    int startStreaming(int buffers);
    // STREAMOFF and the buffers given back.
    void stopStreaming();
    // Waits up to timeoutMs for a filled buffer.
    Wait wait(int timeoutMs) const;
    // EAGAIN when no buffer is filled yet.
    int dequeue(Frame& frame);
    int requeue(uint32_t index);
    void close();

  private:
    struct Mapping {
        void* start = nullptr;
        std::size_t length = 0;
    };
    void unmapBuffers();

    int m_fd = -1;
    bool m_streaming = false;
    std::vector<Mapping> m_buffers;
};
