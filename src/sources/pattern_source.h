#pragma once
// The test-pattern source: a FrameSource that needs no hardware. It delivers
// frames of a fixed size at a fixed nominal rate, with a moving bar, a clock
// and the frame's sequence number, both as text and in the machine-readable
// band of sequence_band.h.
//
// Sequence numbers count the frames handed out by read(): 0, 1, 2, ... with
// none skipped, also when the reader is slower than the source and frames are
// dropped unseen. A gap or a repeat in a recording therefore always means a
// fault of the program, never of the source.
//
// Pacing:
// - RealTime: a producer thread renders frames at the nominal rate and keeps
//   only the latest; read() waits for a newer one, as a camera does.
// - Lockstep: no thread; every read() renders the next frame at once, so
//   tests get the same frames whatever the speed of the machine.
//
// Threads: start(), read() and stop() are called by one thread (the capture
// thread). stopDelivering() and the deliveryStopper() handle may be called
// from any thread. The producer thread touches only the shared Core, under
// its mutex, and wakes read() through its condition variable.

#include <functional>
#include <memory>
#include <thread>

#include "ports/video_sources.h"

class TestPatternSource final : public FrameSource {
  public:
    enum class Pacing { RealTime, Lockstep };

    TestPatternSource(int width, int height, double fps, Pacing pacing = Pacing::RealTime);
    ~TestPatternSource() override;

    TestPatternSource(const TestPatternSource&) = delete;
    TestPatternSource& operator=(const TestPatternSource&) = delete;

    // False for a size or rate that is not positive.
    bool start() override;
    std::optional<VideoFrame> read(int timeoutMs) override;
    double width() const override;
    double height() const override;
    double nominalRate() const override;
    void stop() override;

    // Models a source that disappears (a cable pulled): from now on read()
    // returns nothing, at once and for good.
    void stopDelivering();
    // The same, for a holder that does not own the source: a no-op once the
    // source is gone.
    std::function<void()> deliveryStopper() const;

  private:
    struct Core;
    std::shared_ptr<Core> m_core;
    std::thread m_producer;
};
