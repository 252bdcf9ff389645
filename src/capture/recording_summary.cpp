/*
 * Collects what went wrong in one recording and turns it into a single warning sentence. The note
 * methods keep the first stop reason and running totals of lost frames and skipped numbers.
 * sentence() reads them without changing anything, so it can be called at any point and again
 * after more notes. The wording for a loss depends on whether it stands alone or is joined to
 * others. writeFailureText() keeps no state: it only words a failed write, and its result can
 * serve as a stop reason.
 */
#include "capture/recording_summary.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The enum value is the index into m_losses, so a new cause needs a value below kCauses, and
// kCauses must grow with it.
std::size_t slot(FrameLoss cause)
{
    return static_cast<std::size_t>(cause);
}

// A loss told alone, as the operator has always read it.
std::string aloneText(FrameLoss cause, long long frames)
{
    const std::string n = std::to_string(frames);
    switch (cause) {
    case FrameLoss::ReaderLost:
        return "Recording: " + n + " frames lost";
    case FrameLoss::DamagedFromCamera:
        return "Recording: " + n + " damaged frames from the camera dropped";
    case FrameLoss::EncoderBehind:
        return "Recording incomplete: " + n + " frames dropped (the encoder fell behind)";
    case FrameLoss::LostAtDevice:
        return "Recording: " + n + " frames lost at the camera (never delivered)";
    }
    return {};
}

// A loss as one part of a longer sentence.
std::string partText(FrameLoss cause, long long frames)
{
    const std::string n = std::to_string(frames);
    switch (cause) {
    case FrameLoss::ReaderLost:
        return n + " frames lost (the capture loop fell behind the source)";
    case FrameLoss::DamagedFromCamera:
        return n + " damaged frames from the camera dropped";
    case FrameLoss::EncoderBehind:
        return n + " frames dropped (the encoder fell behind)";
    case FrameLoss::LostAtDevice:
        return n + " frames lost at the camera (never delivered)";
    }
    return {};
}

std::string numberingSkipText(long long frames)
{
    return "the camera's numbering skipped " + std::to_string(frames) + " frames";
}

} // namespace

void RecordingSummary::noteStopReason(const std::string& text)
{
    // An empty text leaves the place free for a later reason.
    if (m_stopReason.empty())
        m_stopReason = text;
}

void RecordingSummary::noteLoss(FrameLoss cause, long long frames)
{
    // Zero or negative counts are ignored, so a total never shrinks and a total above zero means
    // the cause occurred.
    if (frames > 0)
        m_losses[slot(cause)] += frames;
}

void RecordingSummary::noteNumberingSkip(long long frames)
{
    if (frames > 0)
        m_numberingSkipped += frames;
}

long long RecordingSummary::losses(FrameLoss cause) const
{
    return m_losses[slot(cause)];
}

bool RecordingSummary::empty() const
{
    // Composing the sentence keeps this test in step with what would be shown.
    return sentence().empty();
}

int RecordingSummary::parts() const
{
    int count = m_stopReason.empty() ? 0 : 1;
    for (long long each : m_losses)
        count += each > 0 ? 1 : 0;
    return count + (m_numberingSkipped > 0 ? 1 : 0);
}

std::string RecordingSummary::sentence() const
{
    // A cause missing from this list would still be counted by parts() but never told.
    std::vector<FrameLoss> lost;
    // In the order a frame travels: the device, the reader, the encoder.
    for (FrameLoss cause : {FrameLoss::LostAtDevice, FrameLoss::ReaderLost,
                            FrameLoss::DamagedFromCamera, FrameLoss::EncoderBehind})
        if (losses(cause) > 0)
            lost.push_back(cause);
    std::vector<std::string> parts;
    for (FrameLoss cause : lost)
        parts.push_back(partText(cause, losses(cause)));
    // The numbering is the device's: told right after the frames it lost.
    if (m_numberingSkipped > 0) {
        // The device's loss, when there is one, is the first part, so index 1 is the place right
        // after it.
        const bool afterDevice = losses(FrameLoss::LostAtDevice) > 0;
        parts.insert(parts.begin() + (afterDevice ? 1 : 0), numberingSkipText(m_numberingSkipped));
    }
    if (parts.empty())
        return m_stopReason;
    if (m_stopReason.empty() && parts.size() == 1)
        // Skipped numbers alone cost the file no frame: no "incomplete".
        return lost.empty() ? "Recording: " + parts.front()
                            : aloneText(lost.front(), losses(lost.front()));

    // With reason R, 3 frames lost at the device and 5 at the encoder, this gives "R; 3 frames
    // lost at the camera (never delivered) and 5 frames dropped (the encoder fell behind)".
    std::string text = m_stopReason.empty() ? "Recording incomplete: " : m_stopReason + "; ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    return text;
}

std::string writeFailureText(int error, const std::string& detail, bool destinationGone)
{
    // Tested first, so a full disk is named even when destinationGone is set.
    if (error == ENOSPC || error == EDQUOT)
        return "Recording stopped: the disk is full";
    // destinationGone counts even when error is 0.
    if (destinationGone || error == ENODEV || error == ENXIO || error == ENOENT ||
        error == ESTALE || error == ENOTCONN)
        return "Recording stopped: the destination is no longer available";
    if (error != 0) {
        char buffer[256];
        // GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
        return std::string("Recording stopped: write error (") +
               strerror_r(error, buffer, sizeof buffer) + ")";
    }
    return "Recording stopped: write error (" + (detail.empty() ? "the encoder failed" : detail) +
           ")";
}
