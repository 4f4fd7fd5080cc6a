// SPDX-License-Identifier: MIT
// The notification socket, the links and the readiness message; see live/monitor.h.
#include "live/monitor.h"

#include "live/retry.h"
#include "netlink/netlink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace live_monitor {

namespace {

// The queue a busy host needs: a burst of thousands of changes (a link with
// many routes, a daemon's full table) arrives faster than it is read.
constexpr int LARGE_QUEUE = 32 * 1024 * 1024;
// One datagram of notifications holds one message; a route of many
// nexthops can take up to 64 KiB.
constexpr size_t DATAGRAM = size_t{256} * 1024;

// Links and nexthop objects belong to no single address family, so their groups stand in this
// list, which is joined whether or not IPv6 is wanted.
constexpr unsigned IPV4_GROUPS[] = {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV4_RULE,
                                    RTNLGRP_NEXTHOP};
constexpr unsigned IPV6_GROUPS[] = {RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV6_RULE};

}  // namespace

// The socket stays with its owner object until the last step, so an early return leaves no
// descriptor with the caller, only the error text.
int open_events(bool ipv6, int receive_buffer, std::string& error)
{
    rtnl::open_failure failure;
    rtnl::socket_owner s(rtnl::open_socket(&failure));
    if (s.fd < 0) {
        error = std::string("cannot open a routing netlink socket: ") + std::strerror(failure.error);
        return -1;
    }
    // The membership option takes one group number, not a bit mask, so each group needs its own
    // call.
    const auto join = [&](unsigned group) {
        if (setsockopt(s.fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0)
            return true;
        error = "cannot join the routing netlink group " + std::to_string(group) + ": " + std::strerror(errno);
        return false;
    };
    for (const unsigned g : IPV4_GROUPS)
        if (!join(g))
            return -1;
    if (ipv6)
        for (const unsigned g : IPV6_GROUPS)
            if (!join(g))
                return -1;
    // SO_RCVBUFFORCE passes the host's limit where the process may; else the
    // queue grows as far as that limit allows.
    const int size = receive_buffer > 0 ? receive_buffer : LARGE_QUEUE;
    // A size the caller asked for skips the forced option and goes straight to SO_RCVBUF. The
    // result of that call is not checked: a smaller queue still works, it just fills sooner, and
    // read_next reports that as an overrun.
    if (receive_buffer > 0 || setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop the others.
    const int flags = fcntl(s.fd, F_GETFL);
    if (flags < 0 || fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = std::string("cannot make the notification socket non-blocking: ") + std::strerror(errno);
        return -1;
    }
    // From here on the caller owns the descriptor and has to close it.
    return s.release();
}

// The buffer keeps its full size between reads, so d.len, not d.bytes.size(), tells how many bytes
// belong to this datagram. Bytes past it may be left from an earlier one.
read_status read_next(int fd, datagram& d)
{
    if (d.bytes.size() < DATAGRAM)
        d.bytes.resize(DATAGRAM);
    for (;;) {
        const ssize_t n = recv(fd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT);
        if (n >= 0) {
            d.len = static_cast<size_t>(n);
            return read_status::got;
        }
        // A signal arrived before any data; nothing was taken from the queue, so the read is
        // simply made again.
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return read_status::empty;
        // No call comes between recv and this return, so errno still holds the cause when the
        // caller sees failed.
        return errno == ENOBUFS ? read_status::overrun : read_status::failed;
    }
}

// A payload that is too short leaves index and out untouched.
bool decode_link(const unsigned char* payload, size_t len, uint32_t& index, link& out)
{
    if (len < sizeof(ifinfomsg))
        return false;
    ifinfomsg info;
    // Copied out because a byte pointer promises no alignment for the struct.
    std::memcpy(&info, payload, sizeof info);
    index = static_cast<uint32_t>(info.ifi_index);
    out.flags = info.ifi_flags;
    const rtnl::attribute_index ix =
        rtnl::index_attributes(rtnl::payload_attributes(payload, len, NLMSG_ALIGN(sizeof info)));
    const char* name = nullptr;
    size_t name_len = 0;
    // The name is cleared when the attribute is absent, so a link object used again does not keep
    // the name of the one before.
    if (rtnl::read_string(ix, IFLA_IFNAME, &name, &name_len))
        out.name.assign(name, name_len);
    else
        out.name.clear();
    return true;
}

std::string read_links(int fd, link_table& out)
{
    out.clear();
    rtnl::dump_request request = rtnl::make_dump_request(RTM_GETLINK, AF_UNSPEC);
    // An interrupted dump is read again: a link came or went meanwhile.
    rtnl::dump_result r;
    if (live_retry::while_interrupted([&] {
            // Each attempt starts from an empty table; a link removed since the last attempt would
            // otherwise stay in it.
            out.clear();
            r = rtnl::dump(fd, &request.header, request.header.nlmsg_len, rtnl::dump_options{}, [&](const nlmsghdr* h) {
                uint32_t index = 0;
                link l;
                if (h->nlmsg_type == RTM_NEWLINK && decode_link(static_cast<const unsigned char*>(NLMSG_DATA(h)),
                                                                h->nlmsg_len - NLMSG_HDRLEN, index, l))
                    out[index] = std::move(l);
                return 0;
            });
            return r.status == rtnl::dump_status::interrupted;
        }))
        return "the dump of the links was interrupted every time";
    // On this path the table may hold the links read before the failure, so the caller must look
    // at the returned text before using it.
    if (r.status != rtnl::dump_status::done)
        return std::string("the dump of the links failed") +
               (r.error != 0 ? std::string(": ") + std::strerror(r.error) : std::string());
    return "";
}

std::string notify_ready()
{
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || where[0] == '\0')
        return "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t len = std::strlen(where);
    // The length must stay below the size of sun_path, which leaves a path at least one of the
    // zero bytes set above as its end. With the 108 bytes Linux has, the longest name is 107.
    if (len >= sizeof address.sun_path || (where[0] != '/' && where[0] != '@'))
        return std::string("NOTIFY_SOCKET is no socket address: ") + where;
    std::memcpy(address.sun_path, where, len);
    if (where[0] == '@')
        address.sun_path[0] = '\0';  // an abstract name
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("cannot tell the service manager: ") + std::strerror(errno);
    constexpr char READY[] = "READY=1";
    // The address length counts the name without a closing zero, because in an abstract name every
    // counted byte is part of the name. "@abc" becomes a zero byte and "abc", so 2 + 4 = 6 bytes.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const ssize_t sent =
        sendto(fd, READY, sizeof READY - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    // Saved first, since close may overwrite the errno of a failed send.
    const int saved = errno;
    close(fd);
    return sent < 0 ? std::string("cannot tell the service manager: ") + std::strerror(saved) : "";
}

}  // namespace live_monitor
