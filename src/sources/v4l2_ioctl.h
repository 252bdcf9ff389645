#pragma once
// One V4L2 request on an open node, made again when a signal interrupted it
// (the device list and the camera reader both ask nodes on threads that
// receive signals). Any thread.

// 0 on success, else the errno of the failure (EIO when the call set none).
int v4l2Ioctl(int fd, unsigned long request, void* argument);
