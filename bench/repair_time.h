#pragma once
// repair_time_10gib: the in-place repair of a 10 GiB recording that a crash
// tore inside its last frame, from a cold page cache (as after a power cut),
// against reading the file's last 64 MiB in the same run.
//
// Threads: one thread.

#include <filesystem>

int runRepairTime(const std::filesystem::path& folder, double gib);
