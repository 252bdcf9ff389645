#include "control/session_commands.h"

#include <utility>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/local_time.h"
#include "base/log_lines.h"
#include "control/control_channel.h"
#include "control/session_requests.h"
#include "ports/session_view.h"

SessionCommands::SessionCommands(ControlChannel& channel, SessionRequests& requests,
                                 SessionView& view, RecordingControl& recorder,
                                 FootPedalSetting& footPedal, Clock& clock,
                                 Diagnostics& diagnostics)
    : m_channel(channel), m_requests(requests), m_view(view), m_recorder(recorder), m_clock(clock),
      m_diagnostics(diagnostics), m_footPedal(footPedal)
{
}

void SessionCommands::openSession()
{
    std::lock_guard gate(m_gateLock);
    m_sessionOpen = true;
}

void SessionCommands::closeSession()
{
    // Waits for a command under way on another thread to finish its send.
    std::lock_guard gate(m_gateLock);
    m_sessionOpen = false;
}

bool SessionCommands::sessionOpen() const
{
    std::lock_guard gate(m_gateLock);
    return m_sessionOpen;
}

void SessionCommands::fullScreen()
{
    std::lock_guard gate(m_gateLock);
    if (!m_sessionOpen)
        return;
    // The diagnostic lines keep their established names ("video_support.*"), which
    // log readers match; they are not this program's identifiers.
    m_diagnostics.line(log_lines::kFullScreen);
    m_requests.fullScreen.set();
    m_channel.send("fullscreenyes");
}

void SessionCommands::takePicture()
{
    std::lock_guard gate(m_gateLock);
    if (!m_sessionOpen)
        return;
    noteStatus(StatusEvent::PictureTaken);
    m_diagnostics.line(log_lines::kTakePicture);
    m_requests.takePicture.set();
    m_channel.send("takepicyes");
    // New rows go in at the top; the list treats 1.2 as its end.
    m_view.moveListTo(1.2);
    m_diagnostics.flush();
}

void SessionCommands::takePictureFromKey()
{
    std::lock_guard gate(m_gateLock);
    if (!m_sessionOpen)
        return;
    m_diagnostics.line(log_lines::kTakePicture);
    m_requests.takePicture.set();
    m_channel.send("takepicyes");
    m_diagnostics.flush();
}

void SessionCommands::toggleRecording()
{
    switch (m_recorder.state()) {
    case RecordState::Idle:
        record();
        break;
    case RecordState::Recording:
        stop();
        break;
    case RecordState::Finishing: // presses wait until the file is closed
        break;
    }
}

void SessionCommands::record()
{
    // Held from the test of the state to the last step, so two starts that
    // arrive at once from different threads cannot both pass the test.
    // Nothing below waits for the GUI thread (the view posts).
    std::lock_guard guard(m_recordLock);
    std::lock_guard gate(m_gateLock);
    if (!m_sessionOpen || m_recorder.state() != RecordState::Idle)
        return;
    noteStatus(StatusEvent::RecordingStarted);
    m_diagnostics.line(log_lines::kRecord);
    // The recording runs before its message goes out; its writer opens the
    // file once the capture loop hands it the first frame.
    if (!m_recorder.start())
        return;
    m_channel.send("recordyes");
    m_view.moveListTo(1);
    m_diagnostics.flush();
}

void SessionCommands::stop()
{
    std::lock_guard guard(m_recordLock);
    std::lock_guard gate(m_gateLock);
    // Stop passes the gate: between sessions the writer of the last one's
    // recording may still be writing (the recorder stays Recording until it
    // ends), and the pedal's stop key and the writer's time limit still end
    // it as they always have, with "recordno" for the peer. The recorder
    // takes one stop per recording, so "recordno" goes out once whatever
    // asked for it.
    if (!m_recorder.requestStop())
        return;
    noteStatus(StatusEvent::RecordingStopped);
    m_diagnostics.line(std::string(log_lines::kStopPrefix) +
                       localTimeText(m_clock.wallTime(), kClockStampFormat));
    m_channel.send("recordno");
    m_diagnostics.flush();
}

void SessionCommands::noteStatus(StatusEvent event)
{
    const std::string now = localTimeText(m_clock.wallTime(), kClockStampFormat);
    std::lock_guard guard(m_statusLock);
    m_pictureTaken = 0;
    m_stopping = 0;
    switch (event) {
    case StatusEvent::PictureTaken:
        // During a recording the line keeps saying so, with its start time.
        if (m_recording == 0) {
            m_pictureTaken = 1;
            m_statusTime = now;
        }
        break;
    case StatusEvent::RecordingStarted:
        m_recording = 1;
        m_statusTime = now;
        break;
    case StatusEvent::RecordingStopped:
        m_recording = 0;
        m_stopping = 1;
        m_statusTime = now;
        break;
    }
}

void SessionCommands::resetStatus()
{
    std::lock_guard guard(m_statusLock);
    m_pictureTaken = 0;
    m_recording = 0;
    m_stopping = 0;
}

std::string SessionCommands::statusLine() const
{
    std::lock_guard guard(m_statusLock);
    if (m_pictureTaken == 1)
        return m_statusTime + "  Picture Taken.";
    if (m_recording == 1)
        return m_statusTime + "  Recording...";
    if (m_stopping == 1)
        return m_statusTime + "  Recording Stopped.";
    return " ";
}

FootPedalType SessionCommands::getFootPedalType() const
{
    return m_footPedal.get();
}

void SessionCommands::setFootPedalType(FootPedalType type)
{
    m_footPedal.set(std::move(type));
}
