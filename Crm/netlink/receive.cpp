// SPDX-License-Identifier: MIT
// Receiving datagrams: the retrying receive, and the exact-size receive of a
// whole datagram into a block of its own.
#include "netlink.h"
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace rtnl {

int receive(int fd, msghdr* msg, int flags)
{
    for (;;) {
        const ssize_t len = recvmsg(fd, msg, flags);
        if (len > 0)
            return static_cast<int>(len);
        if (len == 0)
            return -ENODATA;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -errno;
        // Would block (a non-blocking socket, or MSG_DONTWAIT): sleep until
        // a datagram is queued rather than spin on the receive.
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, -1) < 0 && errno != EINTR)
            return -errno;
    }
}

int receive_datagram(int fd, void* buffer, size_t size, uint32_t* sender, bool* truncated)
{
    sockaddr_nl from{};
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const int len = receive(fd, &msg, 0);
    if (len < 0)
        return len;
    *sender = from.nl_pid;
    *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return len;
}

int receive_exact(int fd, char** out, uint32_t* sender)
{
    sockaddr_nl from{};
    iovec iov{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;

    // Peek with MSG_TRUNC: the datagram stays queued and the result is its
    // full length, so the block below fits it exactly and nothing is cut.
    const int len = receive(fd, &msg, MSG_PEEK | MSG_TRUNC);
    if (len < 0)
        return len;

    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(len)));
    if (buf == nullptr)
        return -ENOMEM;  // the datagram stays queued for a later call

    iov.iov_base = buf;
    iov.iov_len = static_cast<size_t>(len);
    const int received = receive(fd, &msg, 0);
    if (received < 0) {
        const int saved = errno;
        std::free(buf);
        errno = saved;
        return received;
    }
    *out = buf;
    if (sender != nullptr)
        *sender = from.nl_pid;
    return received;
}

int error_field(const nlmsghdr* h)
{
    int error = 0;
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error))
        std::memcpy(&error, NLMSG_DATA(h), sizeof error);
    return error;
}

}  // namespace rtnl
