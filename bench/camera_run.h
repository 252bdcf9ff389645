#pragma once
// The camera figures, measured on the emulated V4L2 device that scripts/bench
// preloads (LD_PRELOAD=libv4l2emu.so, V4L2EMU=...): see camera_run.cpp.

#include <filesystem>
#include <string>

// camera_pass_cost_<label> and camera_reader_cpu_<label>: `seconds` of the
// real reader on the emulated device, each frame read and made into the live
// view's image as the capture loop does.
int runCameraPassCost(const std::string& label, double seconds);

// camera_lost_frames_<label> (1080p60, 1080p30): a recording of `seconds`
// through the whole capture engine on the emulated device, a picture every
// 2 s; where every frame the device made went. `deviceLog` is the
// emulator's log.
int runCameraRecording(const std::filesystem::path& folder, double seconds,
                       const std::filesystem::path& deviceLog, const std::string& label);
