// SPDX-License-Identifier: MIT
// Preloaded into route_snapshot by the metrics tests: every netlink socket
// is refused (EACCES, as a seccomp or LSM policy refuses it), so that the
// read of the routing state fails before anything is read, while files and
// every other socket work as usual.
#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int socket(int domain, int type, int protocol)
{
    if (domain == AF_NETLINK) {
        errno = EACCES;
        return -1;
    }
    using socket_fn = int (*)(int, int, int);
    static const auto next = reinterpret_cast<socket_fn>(dlsym(RTLD_NEXT, "socket"));
    return next(domain, type, protocol);
}
