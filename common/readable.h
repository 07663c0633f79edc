// Whether a descriptor has bytes waiting to be read, without reading them:
// unread input on a stream socket, the next message on a datagram socket
// (FIONREAD gives its size).  One ioctl, cheaper than a receive that would
// find nothing.
#pragma once

#include <sys/ioctl.h>

namespace lum {

inline bool has_bytes_to_read(int fd) noexcept
{
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

} // namespace lum
