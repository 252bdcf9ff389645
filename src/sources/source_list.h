#pragma once
// listSources: the names of the video sources for the start window's source
// drop-down, taken at start-up, whenever the start window shows again, and
// whenever capture devices come or go while it shows.

#include <string>
#include <vector>

class Diagnostics;
class VideoSources;

// Calls getDeviceList; any failure gives the empty list. An empty list writes
// "No device is connected". The list is returned unchanged.
std::vector<std::string> listSources(VideoSources& sources, Diagnostics& diagnostics);

// The one-line form in which the list is written: ['name one', 'name two'],
// [] when empty. A quote or backslash in a name is escaped with a backslash.
std::string formatSourceList(const std::vector<std::string>& names);
