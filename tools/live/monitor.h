// SPDX-License-Identifier: MIT
// The kernel's notifications of the routing state as they happen: a socket
// joined to the route, rule and nexthop groups, the link and address
// groups, read a datagram at a time without blocking; the links with their
// flags; and the readiness message to a service manager.
#ifndef ROUTE_SNAPSHOT_LIVE_MONITOR_H
#define ROUTE_SNAPSHOT_LIVE_MONITOR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace live_monitor {

// The socket that hears every change. With `ipv6` the IPv6 route, rule and
// address groups are joined as well. `receive_buffer` > 0 sets the
// receive queue's size (tests force an overrun with a small one); 0 asks
// for a large one. Returns the descriptor (non-blocking, close-on-exec), or
// -1 with `error` set.
int open_events(bool ipv6, int receive_buffer, std::string& error);

// One datagram of notifications.
struct datagram {
    std::vector<unsigned char> bytes;  // reused from read to read
    size_t len = 0;
};

enum class read_status { got, empty, overrun, failed };

// Reads the next datagram without waiting: `got` (in `d`), `empty` when
// none is queued, `overrun` when the kernel dropped notifications for want
// of room (ENOBUFS: the socket is usable again and every change may have
// been missed since), `failed` with errno set.
read_status read_next(int fd, datagram& d);

// An interface as the watch keeps it.
struct link {
    std::string name;
    unsigned flags = 0;  // ifi_flags (IFF_UP, ...)
};
using link_table = std::map<uint32_t, link>;

// The name and flags of one RTM_NEWLINK / RTM_DELLINK payload (ifinfomsg
// and attributes); false when it is too short to be one.
bool decode_link(const unsigned char* payload, size_t len, uint32_t& index, link& out);

// Every link, through the socket `fd` (one not joined to any group). ""
// or what failed.
std::string read_links(int fd, link_table& out);

// Tells the service manager that the service is ready when it asked for it
// ($NOTIFY_SOCKET set: a path, or "@" for an abstract name): one datagram
// "READY=1". "" when sent or not asked for, else what failed.
std::string notify_ready();

}  // namespace live_monitor

#endif
