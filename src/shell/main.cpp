// pelmor-viewer: the program on this machine's capture devices.

#include <memory>

#include "capture/camera_sources.h"
#include "shell/app/program.h"

int main(int argc, char** argv)
{
    return runProgram(argc, argv, std::make_unique<CameraSources>());
}
