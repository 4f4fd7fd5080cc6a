// SPDX-License-Identifier: MIT
// Reading a saved route payload (rtmsg followed by rtattrs) in the tool itself:
// every field that show, diff and restore look at, the names `ip` gives to
// tables, protocols, scopes, types, dsfields, flags and metrics, and a
// one-line description in the words of `ip route`.
//
//   rtmsg (12) | rtattr (4) data... pad | rtattr ...
//   RTA_MULTIPATH data: rtnexthop (8) rtattrs... | rtnexthop (8) rtattrs... | ...
#ifndef ROUTE_SNAPSHOT_ROUTE_PAYLOAD_H
#define ROUTE_SNAPSHOT_ROUTE_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <linux/rtnetlink.h>
#include <string>
#include <string_view>
#include <vector>

namespace route_payload {

// An address attribute: RTA_DST, RTA_GATEWAY and RTA_PREFSRC are IPv4; RTA_VIA
// names its own family. `family` is 0 (AF_UNSPEC) when the attribute is absent
// or too short for its family.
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
    uint32_t realms = 0;  // RTA_FLOW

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
    uint8_t type = 0;
    uint32_t flags = 0;  // rtm_flags
    uint32_t table = 0;  // RTA_TABLE, or rtm_table without it

    bool has_metric = false;
    uint32_t metric = 0;  // RTA_PRIORITY; 0 when absent, as the kernel counts it

    address dst;  // absent for 0.0.0.0/0
    address gateway;
    address via;
    address prefsrc;
    uint32_t oif = 0;  // 0: no RTA_OIF

    bool has_nhid = false;
    uint32_t nhid = 0;       // RTA_NH_ID
    uint32_t realms = 0;     // RTA_FLOW
    bool has_encap = false;  // RTA_ENCAP (a lightweight tunnel), not decoded further

    std::vector<nexthop> nexthops;      // RTA_MULTIPATH, in payload order
    std::vector<route_metric> metrics;  // RTA_METRICS, in payload order
};

// Decodes every attribute listed above. Unknown attributes are passed over;
// the first malformed one ends the walk (see route_info::well_formed).
route_info decode(const unsigned char* payload, size_t len);

// Names as `ip` prints them: its built-in names, then those of
// /etc/iproute2/rt_tables, rt_protos, rt_scopes and rt_dsfield (and their .d
// folders where ip reads them), else the number (tables, protocols, scopes,
// types in decimal, dsfields as 0x%02x).
std::string table_name(uint32_t table);
std::string protocol_name(uint8_t protocol);
std::string scope_name(uint8_t scope);
std::string type_name(uint8_t type);
std::string tos_name(uint8_t tos);

// The rtm_flags / rtnh_flags bits that ip names, in its order.
struct flag_name {
    uint32_t bit;
    std::string_view name;
};
inline constexpr flag_name FLAG_NAMES[] = {
    {RTNH_F_DEAD, "dead"},
    {RTNH_F_ONLINK, "onlink"},
    {RTNH_F_PERVASIVE, "pervasive"},
    {RTNH_F_OFFLOAD, "offload"},
    {RTNH_F_TRAP, "trap"},
    {RTM_F_NOTIFY, "notify"},
    {RTNH_F_LINKDOWN, "linkdown"},
    {RTNH_F_UNRESOLVED, "unresolved"},
    {RTM_F_OFFLOAD, "rt_offload"},
    {RTM_F_TRAP, "rt_trap"},
    {RTM_F_OFFLOAD_FAILED, "rt_offload_failed"},
};

// The names of the set bits, in ip's order ("dead", "onlink", ...,
// "linkdown", ...). Bits ip has no name for are left out.
std::vector<std::string_view> flag_names(uint32_t flags);

// Appends " NAME" for each set bit that ip names.
void append_flag_words(std::string& out, uint32_t flags);

// The flags that only the kernel sets on a route it reports (dead, linkdown,
// offload, trap, ...); a route handed back to it never carries them as a
// request, so they are no difference between a saved and a live route.
inline constexpr uint32_t KERNEL_ONLY_FLAGS = RTNH_F_DEAD | RTNH_F_OFFLOAD | RTNH_F_LINKDOWN | RTNH_F_UNRESOLVED |
                                              RTNH_F_TRAP | RTM_F_OFFLOAD | RTM_F_TRAP | RTM_F_OFFLOAD_FAILED;

// "mtu 1400", "mtu lock 1400", "rtt 10ms", "congctl cubic", in ip's words;
// `locked` is the RTAX_LOCK mask of the same route. "" for RTAX_LOCK itself.
std::string metric_text(const route_metric& m, uint32_t locked);

// Every metric of the route in payload order, space separated, as above.
std::string metrics_text(const route_info& route);

// "10.0.0.1", "fe80::1"; "" for an absent address.
std::string address_text(const address& a);
void append_address(std::string& out, const address& a);

// "inet", "inet6", or the family number.
std::string family_name(uint8_t family);

// "10.0.0.0/24", or "default" for 0.0.0.0/0.
std::string destination_text(const route_info& route);

// Bytes below 0x20 and 0x7f as \xHH (two lower-case hex digits); every
// other byte as it is. For names printed to a terminal.
std::string escape_control(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// True when installing the route depends on another route: it names a
// gateway (RTA_GATEWAY or RTA_VIA), a nexthop of its RTA_MULTIPATH names
// one, or it refers to a nexthop object (RTA_NH_ID). Malformed attributes
// end the walk; what was read up to them counts.
bool needs_gateway(const unsigned char* payload, size_t len);

// The raw interface name of an index, or "" when the caller knows none.
using name_resolver = std::function<std::string(uint32_t ifindex)>;

// The name of the interface with this index on this host now, or "".
std::string live_interface_name(uint32_t ifindex);

// live_interface_name that asks the system once per index.
name_resolver cached_live_interface_names();

// The whole route in `ip route` word order:
//   "default via 10.0.0.254 dev eth0 table 100 proto static metric 50",
//   "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.1",
//   "10.1.0.0/24 tos 0x10 nhid 7 via 10.0.0.2 dev eth0",
//   "10.2.0.0/24 via inet6 fe80::1 dev eth0 mtu lock 1400",
//   "198.51.100.0/24 nexthop via 10.0.0.2 dev eth0 weight 1 nexthop ...".
// The defaults ip leaves out are left out (table main, proto boot, scope
// global, type unicast). Interface names come from `names` and are escaped
// with escape_control unless `escape_names` is false (for JSON, which has
// its own escaping); an index it has no name for shows as "if<index>".
std::string describe(const route_info& route, const name_resolver& names, bool escape_names = true);

// describe(decode(payload, len), live_interface_name); "(not a route)" for a
// payload shorter than an rtmsg.
std::string describe(const unsigned char* payload, size_t len);

}  // namespace route_payload

#endif
