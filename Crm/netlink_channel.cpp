// SPDX-License-Identifier: MIT
// The netlink channel: opening a routing socket, and receiving whole
// datagrams. Knows nothing about routes.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

int open_route_socket()
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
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
    ssize_t len;
    do {
        len = recvmsg(fd, msg, flags);
    } while (len < 0 && (errno == EINTR || errno == EAGAIN));

    if (len < 0)
        return -errno;
    if (len == 0)
        return -ENODATA;
    return static_cast<int>(len);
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
