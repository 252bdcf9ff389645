#pragma once
// Which video source the start window preselects: the first source whose name
// holds one of the capture cards' name fragments, tried fragment by fragment;
// and where the operator's choice stands when the list is taken again.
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

// The operator's choice in a new list: its old position while that position
// holds the same name (two sources of one name are two devices), else the
// first position of that name. -1 when nothing was chosen (chosenPosition
// -1: an empty list or typed text) or the name is gone; the preselection
// then applies.
int keptSourcePosition(const std::vector<std::string>& names, const std::string& chosenName,
                       int chosenPosition);
