#pragma once
// The fixed lines the program writes on standard output. Log readers and
// peers' scripts match them character for character, so each text stays
// exactly as written here, misspellings included; only the identifiers say
// what a line means. A constant ending in "Prefix" is
// followed on the same line by the value its comment names.
//
// Threads: constants only; any thread.

#include <string_view>

namespace log_lines {

// Start-up, every relisting of the sources and the start window's list when
// no capture device is found.
inline constexpr std::string_view kNoDeviceConnected = "No device is connected";
// The start window picked a source by a preferred name; followed by the name
// fragment that matched. "Found camera:" and then two blanks.
inline constexpr std::string_view kFoundCameraPrefix = "Found camera:  ";
// Browse was pressed; the next line is the folder chosen (empty if none).
inline constexpr std::string_view kBrowse = "startui_support.Browse2";
// Start Session; the next lines are the source's name, the reference number
// and its length in characters.
inline constexpr std::string_view kStartSession = "startui_support.startsession";

// The operator's commands in a session.
inline constexpr std::string_view kFullScreen = "video_support.fullscreen";
inline constexpr std::string_view kTakePicture = "video_support.takepicture";
inline constexpr std::string_view kRecord = "video_support.record";
// Stop; followed by the local time as HH:MM:SS.
inline constexpr std::string_view kStopPrefix = "video_support.stop ";
// End Session confirmed (also a session ended by a quit from outside).
inline constexpr std::string_view kEndSession = "video_support.startnewexam";
// Quit.
inline constexpr std::string_view kQuit = "video_support.saveandxit";
// At Quit, after kQuit.
inline constexpr std::string_view kQuitReceived = "signal break";

// The capture loop ended its session and releases the source.
inline constexpr std::string_view kSessionLoopEnded = "vidoe break2";
// After the session's 50th capture pass: the seconds those passes took, then
// their rate, each with two decimals.
inline constexpr std::string_view kElapsedTimePrefix = "[INFO] elasped time: ";
inline constexpr std::string_view kApproxFpsPrefix = "[INFO] approx. FPS: ";

// The recording writer, after each of its idle pauses (a second at most):
// there are no frames to write.
inline constexpr std::string_view kWriterIdle = "3";
// A recording went on into its next file; followed by that file's name.
inline constexpr std::string_view kRecordingNextFilePrefix = "record next ";
// A recording ended: this line, then the same followed by the local time as
// HH:MM:SS, then the recording's seconds with six decimals.
inline constexpr std::string_view kRecordingEnd = "record end1";
inline constexpr std::string_view kRecordingEndTimePrefix = "record end1 ";
// Frames the encoders could not keep up with in the recording just ended;
// followed by their count. Written only where there were some.
inline constexpr std::string_view kDroppedFramesPrefix = "dropped frames: ";

} // namespace log_lines
