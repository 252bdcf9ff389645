#pragma once
// Which video source the start window preselects: the first source whose name
// holds one of the capture cards' name fragments, tried fragment by fragment.
//
// Threads: pure functions and constants.

#include <string>
#include <vector>

// The preferred-source fragments, in the order they are tried.
inline const std::vector<std::string> cardCatch = {"Pelmor", "Zelvio", "QM7710cap",
                                                   "Orbwise capture"};

// The preselected position for a non-empty list, and the fragment that
// matched (empty when none did, position 0 then).
struct CameraChoice {
    int position = 0;
    std::string fragment;
};
CameraChoice preferredSource(const std::vector<std::string>& names);
