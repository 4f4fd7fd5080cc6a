// SPDX-License-Identifier: MIT
// What the kernel makes again by itself. Adding an IPv4 address makes its
// routes (protocol kernel): the connected route of its prefix in main, its
// local route and its broadcast routes in local; removing the address takes
// them away. Adding an IPv6 address makes its local route in local (metric
// 0), its prefix route in main (metric 256), and on a link that forwards the
// anycast route of its prefix's first address. Nothing else comes back on its own: not the default rules
// (priorities 0, 32766, 32767; IPv6 has no 32767) once flushed, not a route
// an agent added with protocol kernel, not a connected route deleted while
// its address stayed. So an item that is missing is left to the kernel only
// when it is a route of an address the host does not hold now.
#ifndef ROUTE_SNAPSHOT_KERNEL_MADE_H
#define ROUTE_SNAPSHOT_KERNEL_MADE_H

#include "kinds/route/payload.h"

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kernel_made {

// The addresses the host holds now, each with its interface.
struct host_addresses {
    std::vector<std::pair<uint32_t, uint32_t>> held;  // interface index, address (its 4 bytes as one), sorted

    // An IPv6 address and its prefix length.
    struct inet6 {
        uint32_t index = 0;
        std::array<unsigned char, 16> bytes{};
        uint8_t prefix_len = 0;
        auto operator<=>(const inet6&) const = default;
    };
    std::vector<inet6> held6;  // sorted

    // True when `address` is on interface `index`.
    bool holds(uint32_t index, const route_payload::address& address) const;
    // True when an IPv6 address on interface `index` has the prefix whose
    // first address (the rest of its bits 0) is `first`, of `prefix_len`
    // (0: of any length).
    bool holds_prefix(uint32_t index, const route_payload::address& first, uint8_t prefix_len = 0) const;
};

// The addresses of a dump of RTM_NEWADDR payloads (ifaddrmsg and
// attributes) of either family: IFA_LOCAL, or IFA_ADDRESS without it.
host_addresses addresses_of(const std::vector<std::vector<unsigned char>>& payloads);

// True when `route` is of the kind the kernel makes from an address:
// protocol kernel, an interface, no gateway, nexthops or nexthop object;
// IPv4: a source address, and of type local, broadcast, or unicast of scope
// link; IPv6: a local or anycast route of one address, of metric 0, or
// the prefix route of an address (unicast in main, metric 256, no lifetime).
bool of_an_address(const route_payload::route_info& route);

// The address a route of an address belongs to: its destination for the
// local route of one address (and an IPv6 anycast route, the first address
// of the prefix whose addresses make it), else its source.
const route_payload::address& address_of(const route_payload::route_info& route);

// True when the kernel will make `route` again by itself: a route of an
// address (of_an_address) whose address the host does not hold on the
// route's interface now. `index` is that interface's index on this host now,
// 0 when it has none.
bool comes_back_with_its_address(const route_payload::route_info& route, uint32_t index, const host_addresses& host);

// The reason said with such a route: "it comes back with 10.0.0.1 on v0",
// "it comes back with an address of the prefix 2001:db8:3:: on v0".
std::string reason(const route_payload::route_info& route, std::string_view interface);

// True for the local route of an IPv6 link-local address (local fe80::.../128
// in table local): the kernel makes it from each link's MAC address, so it
// differs between hosts and after a link is made again, and diff leaves it
// out. Read from the payload alone, as a comparison streams the routes.
bool of_a_link_local_address(std::span<const unsigned char> payload);

// True for a place of the routes the kernel makes for each IPv6 link that
// is up: fe80::/64 metric 256 in main, multicast ff00::/8 in local. Their
// order follows the order the links came up in, and means nothing, since
// a link-local or multicast destination is reached on a link named with it.
bool one_per_link(const route_payload::place_key& place);

// True for a route the kernel makes for each IPv6 link that is up (in a
// place of one_per_link, protocol kernel): it comes back with its link, and
// restore leaves it to the kernel.
bool made_for_its_link(std::span<const unsigned char> payload);

}  // namespace kernel_made

#endif
