// SPDX-License-Identifier: MIT
// Who made a change: the process behind a notification's sender port.
// A change's notification carries in nlmsg_pid the port id of the netlink
// socket whose request made it (0 for the kernel itself). NETLINK_SOCK_DIAG
// lists the routing sockets with their port ids and inodes; /proc/PID/fd
// tells which process holds the inode.
#ifndef ROUTE_SNAPSHOT_LIVE_WHO_H
#define ROUTE_SNAPSHOT_LIVE_WHO_H

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace live_who {

// "pid 1234 (bird)", "the kernel", "pid 1234 (gone)" (a port the kernel
// bound on its own, which it numbers by the process id, whose socket is
// gone) or "port 2147483649 (gone)" (any other port without a socket).
class resolver {
public:
    // The answer for `port`, looked up once and kept for a while. A lookup
    // is bounded: the process that owns the port is looked for first (an
    // automatically bound port is its process id), then, for a short time
    // at most, among every process; a port not found in time reads as gone.
    std::string who(uint32_t port);

private:
    struct answer {
        std::string text;
        std::chrono::steady_clock::time_point when;
    };
    std::unordered_map<uint32_t, answer> known_;
};

// The inode of the routing netlink socket bound to `port` in this network
// namespace, 0 when there is none (or the listing failed).
uint64_t socket_inode(uint32_t port);

}  // namespace live_who

#endif
