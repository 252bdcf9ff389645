// pelmor-viewer: the program on this machine's capture devices.

#include <memory>

#include "app/program.h"
#include "sources/camera_sources.h"

int main(int argc, char** argv)
{
    return runProgram(argc, argv, std::make_unique<CameraSources>());
}
