#pragma once
// repair_time_10gib: the in-place repair of a 10 GiB recording that a crash
// tore inside its last frame, from a cold page cache (as after a power cut),
// against reading the file's last 64 MiB in the same run. With `smooth`
// (repair_time_10gib_smooth), frames of the smooth test pattern, a few
// kilobytes each: the last part holds a hundred thousand chunks.
//
// Threads: one thread.

#include <filesystem>

int runRepairTime(const std::filesystem::path& folder, double gib, bool smooth);
