// pelmor-viewer: the program on this machine's capture devices.

#include <cstdlib>
#include <memory>

#include "app/program.h"
#include "sources/camera_sources.h"

int main(int argc, char** argv)
{
    // OpenCV's V4L2 backend waits up to 10 s for a frame by default; a camera
    // that stops delivering is then noticed, and its reader stopped, only that
    // late. One second keeps End Session and a reconnect prompt. Set before
    // any thread starts, and only where the user has not chosen a value.
    ::setenv("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", "1", 0);
    return runProgram(argc, argv, std::make_unique<CameraSources>());
}
