#pragma once
// The camera figures, measured on the emulated V4L2 device that scripts/bench
// preloads (LD_PRELOAD=libv4l2emu.so, V4L2EMU=...): see camera_run.cpp.

#include <filesystem>
#include <string>

// camera_pass_cost_<label> and camera_reader_cpu_<label>: `seconds` of the
// real reader on the emulated device, each frame read and made into the live
// view's image as the capture loop does.
int runCameraPassCost(const std::string& label, double seconds);
