// SPDX-License-Identifier: MIT
// The hardened socket: close-on-exec, bound, connected to the kernel alone,
// and emptied of whatever another process queued before the connect.
#include "netlink.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace rtnl {
namespace {

// More datagrams than a default receive queue can hold.
constexpr int MAX_DISCARDED = 4096;

// Takes off and drops every datagram queued on the socket, without waiting.
void discard_queued(int fd)
{
    const int saved = errno;
    for (int i = 0; i < MAX_DISCARDED; ++i) {
        // An overrun is reported once, by a receive that takes nothing.
        if (recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR && errno != ENOBUFS)
            break;  // EAGAIN: the queue is empty
    }
    errno = saved;
}

// Closes the socket of a failed step and fills *failure; errno stays that
// of the step.
int fail(open_failure* failure, open_step step, int fd)
{
    const int error = errno;
    if (fd >= 0)
        close_socket(fd);
    if (failure != nullptr)
        *failure = {step, error, fd};
    errno = error;
    return -1;
}

}  // namespace

int open_socket(open_failure* failure)
{
    // Close-on-exec: a program that the host starts, from its log callback
    // say, never inherits the socket.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return fail(failure, open_step::socket, -1);

    // nl_pid 0: the kernel picks the port id; nl_groups 0: no multicast.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
        return fail(failure, open_step::bind, fd);

    // Connected to the kernel (port id 0), the socket takes datagrams from
    // the kernel alone: the kernel refuses any other sender with
    // ECONNREFUSED, whatever its privileges.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (connect(fd, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(failure, open_step::connect, fd);

    // Only what another process sent between the bind and the connect can
    // be queued now, since the kernel sends nothing before a request: it
    // goes, so that it can neither fill the queue until the kernel's answer
    // is dropped nor stand in front of that answer.
    discard_queued(fd);
    return fd;
}

void close_socket(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

ssize_t send_to_kernel(int fd, const void* data, size_t len)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec iov{const_cast<void*>(data), len};
    msghdr msg{};
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof kernel;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sendmsg(fd, &msg, 0);
}

}  // namespace rtnl
