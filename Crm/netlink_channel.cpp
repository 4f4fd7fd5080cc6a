// SPDX-License-Identifier: MIT
// The netlink channel: opening a routing socket, and receiving whole
// datagrams. Knows nothing about routes.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// More datagrams than a default receive queue can hold.
constexpr int MAX_DISCARDED = 4096;

// Takes off and drops every datagram queued on the socket, without waiting.
void discard_queued(int sock)
{
    const int saved = errno;
    for (int i = 0; i < MAX_DISCARDED; ++i) {
        // An overrun is reported once, by a receive that takes nothing.
        if (recv(sock, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR && errno != ENOBUFS)
            break;  // EAGAIN: the queue is empty
    }
    errno = saved;
}

}  // namespace

int open_route_socket()
{
    // Close-on-exec: a program that the host starts, from its log callback
    // say, never inherits the socket.
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) {
        log_formatted("Socket failed to open with sockfd: %d.\n Error: %s", sock, std::strerror(errno));
        return FAILED_TO_CREATE_SOCKET;
    }

    // nl_pid 0: the kernel picks the port id; nl_groups 0: no multicast.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        log_formatted("Socket bind failed. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        close_socket(sock);
        return SOCKET_BIND_FAILED;
    }

    // Connected to the kernel (port id 0), the socket takes datagrams from
    // the kernel alone: the kernel refuses any other sender with
    // ECONNREFUSED, whatever its privileges.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (connect(sock, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        log_formatted("Socket connect failed. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        close_socket(sock);
        return SOCKET_BIND_FAILED;
    }
    // Only what another process sent between the bind and the connect can
    // be queued now, since the kernel sends nothing before a request: it
    // goes, so that it can neither fill the queue until the kernel's answer
    // is dropped nor stand in front of that answer.
    discard_queued(sock);
    return sock;
}

void close_socket(int sock)
{
    const int saved = errno;
    close(sock);
    errno = saved;
}

void prepare_receive(msghdr& msg, iovec& iov, sockaddr_nl& sender)
{
    msg = msghdr{};
    iov = iovec{};
    sender = sockaddr_nl{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
}

extern "C" int rtnl_receive(int fd, msghdr* msg, int flags)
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

int rtnl_recvmsg(int fd, msghdr* msg, char** answer)
{
    iovec* iov = msg->msg_iov;
    iov->iov_base = nullptr;
    iov->iov_len = 0;

    // Peek with MSG_TRUNC: the datagram stays queued and the result is its
    // full length, so the buffer below fits it exactly and nothing is cut.
    const int len = rtnl_receive(fd, msg, MSG_PEEK | MSG_TRUNC);
    if (len < 0)
        return len;

    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(len)));
    if (buf == nullptr)
        return -ENOMEM;  // the datagram stays queued for a later call

    iov->iov_base = buf;
    iov->iov_len = static_cast<size_t>(len);
    const int received = rtnl_receive(fd, msg, 0);
    if (received < 0) {
        std::free(buf);
        return received;
    }
    *answer = buf;
    return received;
}
