// SPDX-License-Identifier: MIT
// Routes added and dumped over raw routing netlink, for what `ip` cannot do:
// routes of hundreds of next hops (its request buffer stops near 250), tens of
// thousands of routes in a few sends, and the kernel's own answer to a dump
// with 32 KiB chunks from the first one on, as the oracle for routes that
// `ip` cannot print.
#ifndef RODE_TEST_RAW_NETLINK_H
#define RODE_TEST_RAW_NETLINK_H

#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rode_test {

// An acknowledged no-op: its answer, received into 32 KiB, makes every chunk
// of a later dump on the socket 32 KiB.
inline nlmsghdr noop_request(uint32_t seq)
{
    nlmsghdr noop{};
    noop.nlmsg_len = sizeof noop;
    noop.nlmsg_type = NLMSG_NOOP;
    noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    noop.nlmsg_seq = seq;
    return noop;
}

// The request for a dump of the IPv4 routes of every table.
struct dump_request {
    nlmsghdr header;
    rtmsg route;
};

inline dump_request ipv4_dump_request(uint32_t seq)
{
    dump_request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.route.rtm_family = AF_INET;
    return request;
}

// One route to add: its rtmsg and attributes, built up field by field.
struct route_request {
    rtmsg header{};
    std::vector<char> attributes;

    // A route of `type` to DESTINATION/PREFIX in `table` (RTA_TABLE).
    route_request(uint8_t type, const std::string& destination, uint8_t prefix, uint32_t table);

    void add(uint16_t type, const void* data, size_t len);
    void add_u32(uint16_t type, uint32_t value);
    void add_address(uint16_t type, const std::string& dotted);
    // RTA_MULTIPATH: one next hop through interface `ifindex` per gateway.
    void add_next_hops(const std::vector<std::string>& gateways, int ifindex);
    // RTA_METRICS with every metric that a route can carry, to make its
    // message long.
    void add_every_metric();

    // The rtmsg and attributes in one run: what add_route takes.
    std::vector<char> payload() const;
};

// `n` distinct /32 routes of `type` through lo in `table`, from 10.128.0.0
// upward after `skip` (10.128.0.0 + skip), in the order that the kernel
// dumps them.
std::vector<route_request> numbered_routes(int n, uint8_t type, uint32_t table, int skip = 0);
// The destination of numbered route `i`.
std::string numbered_destination(int i);

// Sends every route as an exclusive RTM_NEWROUTE, many to a datagram, and
// waits until the kernel has handled them all. Returns "" or the kernel's
// first refusal.
std::string add_routes(const std::vector<route_request>& routes);

// What the kernel dumps for an IPv4 route request on a socket that first
// made a 32 KiB receive: the payload of every route message, in order, and
// the number of datagrams. `error` is "" or why the dump failed.
struct kernel_dump {
    std::vector<std::vector<char>> payloads;
    size_t datagrams = 0;
    std::string error;
};
kernel_dump dump_ipv4_routes();

// The payloads of `dump` that are IPv4 unicast routes: those the library
// keeps as records.
std::vector<std::vector<char>> unicast_payloads(const kernel_dump& dump);

}  // namespace rode_test

#endif
