#pragma once
// What the operator's commands ask of the running session's capture loop:
// a picture, the full-screen view, the end of the session, the end of the
// program. A command sets its request here first and then publishes its
// message for peers; the capture loop reads the requests on every pass and
// resets them at the end of its session, so nothing asked in one session
// reaches the next. Whether a recording runs is not a request: the recorder
// owns it (ports/recording_control.h).
//
// Threads: set on the GUI thread (buttons, keys, End Session, Quit) and on
// the capture thread (full-screen keys); read and reset by the capture
// thread. Each request is one atomic value; none is ordered with another.

#include <atomic>

class Request {
  public:
    void set() { m_on.store(true); }
    void reset() { m_on.store(false); }
    bool isOn() const { return m_on.load(); }

  private:
    std::atomic<bool> m_on{false};
};

struct SessionRequests {
    Request takePicture;
    Request fullScreen;
    Request endSession;
    Request quit;

    // The capture loop's reset at the end of a session.
    void resetAll()
    {
        takePicture.reset();
        fullScreen.reset();
        endSession.reset();
        quit.reset();
    }
    bool allOff() const
    {
        return !takePicture.isOn() && !fullScreen.isOn() && !endSession.isOn() && !quit.isOn();
    }
};
