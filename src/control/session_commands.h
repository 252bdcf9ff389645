#pragma once
// The session controller's thread-safe side: the capture commands (Full
// screen, Take picture, Record, Stop), the status variables behind the
// full-screen view's status line and the foot pedal type. Whether a
// recording runs is the recorder's (RecordingControl). The window side
// (Start Session, End Session, Quit) is SessionController.
//
// Each command first changes the state that owns it (a request the capture
// loop reads, or the recorder) and then publishes its message on the
// control channel for peers; the program never reads its messages back.
//
// Threads: takePicture, record and stop run on the GUI thread (buttons,
// keys), on the capture thread (full-screen keys, a stop for a size change
// or a silent source) and on the recording writer (time limit, failures).
// record and stop hold one record lock from their test of the recorder's
// state to their last step, so "recordyes" and "recordno" go out in the
// order of the recorder's changes; no window change is waited for while it
// is held (SessionView posts).
//
// The session gate: the commands publish only while a session is open, from
// openSession() (Start Session) to closeSession() (End Session confirmed, or
// the process ending). A command holds the gate's lock from its test to its
// last step, so once closeSession() has returned no command of that session
// can still reach the channel, whichever thread runs it. Stop alone passes
// the gate: a recording of an ended session that is still being written
// (the button Recording) is stopped between sessions too, "recordno"
// included. Lock order: the record lock before the gate's.

#include <functional>
#include <mutex>
#include <string>

#include "ports/capture_commands.h"
#include "ports/capture_states.h"
#include "ports/foot_pedal.h"
#include "ports/recording_control.h"

class Clock;
class ControlChannel;
class Diagnostics;
class SessionView;
struct SessionRequests;

class SessionCommands final : public CaptureCommands {
  public:
    SessionCommands(ControlChannel& channel, SessionRequests& requests, SessionView& view,
                    RecordingControl& recorder, FootPedalSetting& footPedal, Clock& clock,
                    Diagnostics& diagnostics);

    // The session gate; GUI thread. Closed until the first session opens it.
    void openSession();
    void closeSession();
    bool sessionOpen() const;

    // Commands; each but stop does nothing while the gate is closed.
    void fullScreen();
    void takePicture() override;
    void takePictureFromKey();
    void toggleRecording();
    void record() override;
    void recordFromKey() { record(); }
    void stop() override;
    void stopFromKey() { stop(); }

    // Status variables, under one lock.
    void noteStatus(StatusEvent event);
    void resetStatus();
    std::string statusLine() const override;

    // The foot pedal type of the run (the shared FootPedalSetting).
    FootPedalType getFootPedalType() const override;
    void setFootPedalType(FootPedalType type);

  private:
    ControlChannel& m_channel;
    SessionRequests& m_requests;
    SessionView& m_view;
    RecordingControl& m_recorder;
    Clock& m_clock;
    Diagnostics& m_diagnostics;

    std::mutex m_recordLock; // record, stop

    mutable std::mutex m_gateLock;
    bool m_sessionOpen = false;

    mutable std::mutex m_statusLock;
    int m_pictureTaken = 0;
    int m_recording = 0;
    int m_stopping = 0;
    std::string m_statusTime;

    FootPedalSetting& m_footPedal;
};
