#pragma once
// What went wrong in one recording, told once at its end as one sentence in
// the warning line: why it stopped (the first reason given) and how many
// frames it lost, by cause. Each part of the program that loses frames adds
// its own count; none of them sets the warning line at the end on its own,
// so no message overwrites another.
//
// Threads: a plain value. The frame buffers keep the summary of the current
// recording under their lock (RecordingBuffers::noteLoss, noteStopReason);
// the recording writer takes it with the final drain and composes the
// sentence.

#include <array>
#include <string>

// The causes of a frame missing from a recording, in the order the
// sentence names them.
enum class FrameLoss : int {
    ReaderLost = 0,        // the capture loop fell behind the source
    DamagedFromCamera = 1, // the camera delivered a frame that could not be decoded
    EncoderBehind = 2,     // the frame buffers were full: the encoder fell behind
    LostAtDevice = 3,      // the device never delivered it (a gap in its frame numbers)
};

class RecordingSummary {
  public:
    // Keeps the first reason: a later one is a consequence of it.
    void noteStopReason(const std::string& text);
    void noteLoss(FrameLoss cause, long long frames);
    // Frame numbers the camera skipped beyond what it can have lost (a
    // counter that jumped): told in the sentence, but no frame of the file
    // stands for them.
    void noteNumberingSkip(long long frames);

    const std::string& stopReason() const { return m_stopReason; }
    long long losses(FrameLoss cause) const;
    long long numberingSkipped() const { return m_numberingSkipped; }
    bool empty() const;
    // How many things went wrong: the stop reason, each cause of loss and
    // the camera's skipped numbers.
    int parts() const;

    // The one sentence; empty when nothing went wrong. A stop reason alone
    // or a single loss reads as the program has always told it; together
    // they are joined, the reason first.
    std::string sentence() const;

  private:
    static constexpr std::size_t kCauses = 4;
    std::string m_stopReason;
    std::array<long long, kCauses> m_losses{};
    long long m_numberingSkipped = 0;
};

// The warning for a recording file that could not be written: `error` is
// the errno of the failed write, sync or close (0 for a failure of the
// encoder), `detail` what the writer reported, `destinationGone` whether the
// file's folder has vanished (a stick pulled out, a share unmounted, the
// folder removed) so that the reason lies there, whatever errno says.
std::string writeFailureText(int error, const std::string& detail, bool destinationGone);

// The warning of the recording time limit.
inline constexpr const char* kTimeLimitText =
    "Recording stopped at the 30-minute limit: press Record to continue";
