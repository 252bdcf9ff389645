#pragma once
// The states and events that the capture commands, the capture engine and the
// session window pass between them. Each keeps the number it had before it
// had a name.

// The record button: what a press of Record or Stop does next.
enum class RecordState : int {
    Idle = 0,      // Record starts a recording
    Recording = 1, // Stop ends it
    Finishing = 2, // the writer is closing the file; presses are ignored
};

// What the full-screen view's status line reports last.
enum class StatusEvent : int {
    PictureTaken = 1,
    RecordingStarted = 2,
    RecordingStopped = 3,
};

// A row of the capture list.
enum class CaptureKind : int {
    Picture = 0,
    Recording = 1,
};
