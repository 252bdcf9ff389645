#pragma once
// The session window as the capture engine and the controller's thread-safe
// commands see it. Every call may come from any thread; the Qt side carries
// each window change out on the GUI thread (posted) and never makes the
// caller wait for it. Tests pass a fake.

#include <string>

#include <opencv2/core/mat.hpp>

#include "ports/capture_states.h"

class SessionView {
  public:
    virtual ~SessionView() = default;

    // Live view: an RGB frame, 1067 x 600. Coalesced: only the newest frame
    // waits for the GUI thread.
    virtual void update(const cv::Mat& rgbFrame) = 0;

    // Capture list hand-over: the 189 x 193 RGB thumbnail, the file's full
    // path, the kind of capture and the number of the session
    // it belongs to. Delivered in order, none dropped; a hand-over whose
    // session has ended by the time it arrives is dropped by the list.
    virtual void addCapture(const cv::Mat& rgbThumbnail, const std::string& path, CaptureKind kind,
                            int session) = 0;

    // Record button: the state is stored at once on the calling thread as one
    // atomic value; the image change is posted to the GUI thread.
    virtual void setRecordButton(RecordState state) = 0;
    virtual RecordState recordButtonState() const = 0;

    // Moves the capture list's vertical view to a fraction (1 and above: the
    // end, where the oldest rows are). Posted to the GUI thread.
    virtual void moveListTo(double fraction) = 0;

    // The warning line of the session window's header; empty text clears it.
    virtual void setWarning(const std::string& text) = 0;
};
