// SPDX-License-Identifier: MIT
// Reading a route payload (rtmsg followed by rtattrs, as the kernel dumps it
// and a snapshot file keeps it) through the project's netlink layer: every
// field that show, diff and restore look at, and the strict check of a
// payload that comes from a file.
//
//   rtmsg (12) | rtattr (4) data... pad | rtattr ...
//   RTA_MULTIPATH data: rtnexthop (8) rtattrs... | rtnexthop (8) rtattrs... | ...
//
// The names of these numbers are in kinds/names.h, their wording in ip's
// words in kinds/route/words.h.
#ifndef ROUTE_SNAPSHOT_ROUTE_PAYLOAD_H
#define ROUTE_SNAPSHOT_ROUTE_PAYLOAD_H

#include <compare>
#include <cstddef>
#include <cstdint>
#include <linux/rtnetlink.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace route_payload {

// An address attribute: RTA_DST, RTA_GATEWAY and RTA_PREFSRC are of the
// route's family; RTA_VIA names its own. `family` is 0 (AF_UNSPEC) when the
// attribute is absent or too short for its family.
struct address {
    uint8_t family = 0;
    unsigned char bytes[16] = {};

    bool present() const { return family != 0; }
    friend bool operator==(const address&, const address&) = default;
};

// One rtnexthop of RTA_MULTIPATH.
struct nexthop {
    uint32_t ifindex = 0;
    address gateway;  // RTA_GATEWAY
    address via;      // RTA_VIA (an IPv6 gateway of an IPv4 route)
    uint8_t flags = 0;
    unsigned weight = 1;  // rtnh_hops + 1
    uint32_t realms = 0;  // RTA_FLOW: the source realm in the high 16 bits, the destination in the low
    bool has_encap = false;
    uint16_t encap_type = 0;           // RTA_ENCAP_TYPE (LWTUNNEL_ENCAP_*)
    std::vector<unsigned char> encap;  // RTA_ENCAP's data, as lwt_encap reads it

    friend bool operator==(const nexthop&, const nexthop&) = default;
};

// One attribute of RTA_METRICS (type RTAX_*). RTAX_CC_ALGO carries its name
// in `text`; every other metric is the u32 `value`. RTAX_LOCK is kept as a
// metric too: its value is the bit mask (1 << RTAX_*) of the locked ones.
struct route_metric {
    uint16_t type = 0;
    uint32_t value = 0;
    std::string text;

    friend bool operator==(const route_metric&, const route_metric&) = default;
};

struct route_info {
    // False when the payload is shorter than an rtmsg or an attribute is
    // malformed; the fields then hold what was read before the fault.
    bool well_formed = false;

    uint8_t family = 0;
    uint8_t prefix_len = 0;  // rtm_dst_len
    uint8_t src_len = 0;
    uint8_t tos = 0;
    uint8_t protocol = 0;
    uint8_t scope = 0;
    uint8_t type = 0;    // rtm_type: RTN_UNICAST, RTN_BLACKHOLE, RTN_LOCAL, ...
    uint32_t flags = 0;  // rtm_flags
    uint32_t table = 0;  // RTA_TABLE, or rtm_table without it

    bool has_metric = false;
    uint32_t metric = 0;  // RTA_PRIORITY; 0 when absent, as the kernel counts it

    address dst;  // absent for a default route
    address src;  // RTA_SRC: an IPv6 route's source prefix (`from`), of length src_len
    address gateway;
    address via;
    address prefsrc;
    uint32_t oif = 0;  // 0: no RTA_OIF

    bool has_nhid = false;
    uint32_t nhid = 0;                 // RTA_NH_ID
    uint32_t realms = 0;               // RTA_FLOW, as a nexthop's
    bool has_encap = false;            // RTA_ENCAP (a lightweight tunnel)
    uint16_t encap_type = 0;           // RTA_ENCAP_TYPE (LWTUNNEL_ENCAP_*)
    std::vector<unsigned char> encap;  // RTA_ENCAP's data, as lwt_encap reads it

    bool has_pref = false;
    uint8_t pref = 0;  // RTA_PREF: ICMPV6_ROUTER_PREF_LOW (3), MEDIUM (0), HIGH (1)

    // The seconds left of a route that expires (an IPv6 route learnt from a
    // router advertisement, or added with `expires`): RTA_CACHEINFO's
    // rta_expires, which the kernel gives in clock ticks (USER_HZ, 100 a
    // second); 0 for a route that does not expire, below 0 for one overdue
    // that the kernel has not taken away yet.
    int32_t expires = 0;

    std::vector<nexthop> nexthops;      // RTA_MULTIPATH, in payload order
    std::vector<route_metric> metrics;  // RTA_METRICS, in payload order
};

// Decodes every attribute listed above, types read as the kernel reads them
// (flag bits masked off), the first of a repeated attribute kept. Unknown
// attributes are passed over; a malformed one ends the walk (see
// route_info::well_formed). The second form reuses `out`'s vectors.
route_info decode(const unsigned char* payload, size_t len);
void decode(const unsigned char* payload, size_t len, route_info& route);

// A route through a nexthop object (has_nhid) as its own attributes and the
// id: what the kernel dumps on it from the object (gateway, device,
// nexthops, encap, the onlink flag) cleared. Any other route is left as it is.
void keep_own_part(route_info& route);

// The kernel's key of a route, its place: table, destination and prefix
// length, tos and metric, and for IPv6 the source prefix (`from`) in place
// of a tos. Several routes can share a place (`ip route append`); the kernel
// keeps them in order. Family-neutral: the addresses hold up to 16 bytes.
struct place_key {
    uint32_t table = 0;
    uint32_t metric = 0;
    uint8_t family = 0;
    uint8_t dst_len = 0;
    uint8_t tos = 0;
    uint8_t src_len = 0;
    unsigned char dst[16] = {};
    unsigned char src[16] = {};

    auto operator<=>(const place_key&) const = default;
    bool operator==(const place_key&) const = default;
};

// The place of a payload, read as the kernel reads it: RTA_TABLE else
// rtm_table, the first RTA_DST and RTA_SRC, RTA_PRIORITY else 0. All zero for a payload
// shorter than an rtmsg.
place_key place_of(std::span<const unsigned char> payload);

// A hash of a place, for tables keyed by place.
uint32_t hash(const place_key& k);

// "" when the kernel would read this payload as the tool prints it, else
// what would differ, naming the attribute:
//   "RTA_GATEWAY appears twice", "a second RTA_MULTIPATH",
//   "RTA_DST carries the flag bits 0x8000 (type 0x8001)",
//   "nexthop 2 of RTA_MULTIPATH runs outside it",
//   "RTA_OIF of nexthop 1 appears twice", "RTA_GATEWAY has 2 bytes, not 4", ...
// Checked: the route's attributes, each nexthop's, RTA_METRICS' and that
// RTA_ENCAP's attributes stay within it.
std::string check(const unsigned char* payload, size_t len);

// "RTA_GATEWAY", "RTA_MULTIPATH", ..., or "attribute 77".
std::string attribute_name(uint16_t type);

// Calls `each(const rtnexthop&, attributes, attributes_len)` for each
// rtnexthop of RTA_MULTIPATH's data, in order; false when one runs outside
// the data (the walk stops there).
template <typename F>
bool for_each_nexthop(const unsigned char* data, size_t len, F each);

// The kernel's USER_HZ, the unit of RTA_CACHEINFO's times.
inline constexpr uint32_t CLOCK_TICKS = 100;

// The rtm_flags / rtnh_flags bits that only the kernel sets on a route it
// reports (dead, linkdown, offload, trap, ...), and those it drops from a
// request and never reports (notify, pervasive): a route handed back to it
// never carries them as a request, so they are no difference between a
// saved and a live route.
inline constexpr uint32_t KERNEL_ONLY_FLAGS = RTNH_F_DEAD | RTNH_F_OFFLOAD | RTNH_F_LINKDOWN | RTNH_F_UNRESOLVED |
                                              RTNH_F_TRAP | RTM_F_OFFLOAD | RTM_F_TRAP | RTM_F_OFFLOAD_FAILED |
                                              RTM_F_NOTIFY | RTNH_F_PERVASIVE;

template <typename F>
bool for_each_nexthop(const unsigned char* data, size_t len, F each)
{
    while (len >= sizeof(rtnexthop)) {
        rtnexthop nh;
        __builtin_memcpy(&nh, data, sizeof nh);
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > len)
            return false;
        each(nh, data + sizeof(rtnexthop), size_t{nh.rtnh_len} - sizeof(rtnexthop));
        const size_t step = RTNH_ALIGN(nh.rtnh_len);
        if (step >= len)
            return true;
        data += step;
        len -= step;
    }
    return len == 0;
}

// True when installing the route depends on another route: it names a
// gateway (RTA_GATEWAY or RTA_VIA), a nexthop of its RTA_MULTIPATH names
// one, or it refers to a nexthop object (RTA_NH_ID). Read in place, since a
// route may carry thousands of nexthops; malformed attributes end the walk,
// and what was read up to them counts.
bool needs_gateway(std::span<const unsigned char> payload);

}  // namespace route_payload

#endif
