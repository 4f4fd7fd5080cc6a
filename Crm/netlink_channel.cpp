// SPDX-License-Identifier: MIT
// The library's side of the netlink channel: the socket-opening sequence
// with its log lines, and the exported retrying receive, both over the
// rtnetlink layer.
#include "internal.h"
#include "netlink/netlink.h"

#include <cerrno>
#include <cstring>

int open_route_socket()
{
    rtnl::open_failure failure;
    const int sock = rtnl::open_socket(&failure);
    if (sock >= 0)
        return sock;
    // errno still holds the failed step's error.
    switch (failure.step) {
    case rtnl::open_step::socket:
        log_formatted("Socket failed to open with sockfd: %d.\n Error: %s", sock, std::strerror(errno));
        return FAILED_TO_CREATE_SOCKET;
    case rtnl::open_step::bind:
        log_formatted("Socket bind failed. sockfd: %d.\nError: %s", failure.fd, std::strerror(errno));
        return SOCKET_BIND_FAILED;
    case rtnl::open_step::connect: break;
    }
    log_formatted("Socket connect failed. sockfd: %d.\nError: %s", failure.fd, std::strerror(errno));
    return SOCKET_BIND_FAILED;
}

extern "C" int rtnl_receive(int fd, msghdr* msg, int flags)
{
    return rtnl::receive(fd, msg, flags);
}
