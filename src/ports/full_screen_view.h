#pragma once
// The full-screen view as the capture loop sees it: a frameless top-level
// window titled "fullcreen", full screen and on top. The capture loop asks
// for it; the Qt side creates, shows and closes it on the GUI thread (posted)
// and queues the keys typed into it. Tests pass a fake.

#include <opencv2/core/mat.hpp>

class FullScreenView {
  public:
    virtual ~FullScreenView() = default;

    // Opens the window if it is not open (raise, activate, empty the key
    // queue); nothing happens when it is open already.
    virtual void open() = 0;
    // Shows a BGR image scaled to the screen, aspect ratio kept; only the
    // newest image waits for the GUI thread.
    virtual void show(const cv::Mat& bgrImage) = 0;
    // Waits up to timeoutMs for a key typed into the window; -1 when none.
    // Key codes: a letter its character code, Fn (0x70 + n - 1) << 16, Esc 27.
    virtual int waitKey(int timeoutMs) = 0;
    // Closes the window if it is open.
    virtual void close() = 0;
};
