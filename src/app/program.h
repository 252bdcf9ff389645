#pragma once
// The program's entry and lifecycle: every object that lives for the whole
// run, created once in start-up order and handed to those who use them.
// pelmor-viewer and pelmor-viewer-demo differ only in their video sources.
//
// Start-up, on the main thread (which becomes the GUI thread):
//   1. the control subscriber is connected, then the publisher bound
//      (a taken endpoint ends the start: another instance runs);
//   2. the settings file is created or normalised;
//   3. the video sources are listed and written as one line;
//   4. the start window is built, filled and shown; a 1 ms timer is set
//      for the session window; the event loop runs.
// From then on the start window lists the sources again whenever it shows
// again and whenever capture devices come or go while it shows.
// The process ends only through Quit (SessionController::quit): from
// the button or the close box, or from outside (a signal, a lost display).

#include <functional>
#include <memory>

class VideoSources;

struct ProgramHooks {
    // Runs once the start window is shown, before the event loop starts
    // (the demo build installs its fault trigger here).
    std::function<void()> afterStartUp;
};

// Runs the program; returns the exit status of a start that failed (the
// process ends through Quit otherwise).
int runProgram(int argc, char** argv, std::unique_ptr<VideoSources> sources,
               ProgramHooks hooks = {});
