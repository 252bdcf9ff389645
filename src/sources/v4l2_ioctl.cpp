/*
 * Repeats an ioctl while signals interrupt it and turns a failure into an errno value.
 */
#include "sources/v4l2_ioctl.h"

#include <cerrno>

#include <sys/ioctl.h>

int v4l2Ioctl(int fd, unsigned long request, void* argument)
{
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? (errno != 0 ? errno : EIO) : 0;
}
