// SPDX-License-Identifier: MIT
// A decoded route in the words of `ip route`: the one source of the wording
// that show, diff and restore print (destinations, gateways, interfaces,
// nexthops, flags, metrics and whole routes).
#ifndef ROUTE_SNAPSHOT_ROUTE_WORDS_H
#define ROUTE_SNAPSHOT_ROUTE_WORDS_H

#include "kinds/interfaces.h"
#include "kinds/route/payload.h"

#include <cstdint>
#include <functional>
#include <linux/rtnetlink.h>
#include <string>
#include <string_view>
#include <vector>

namespace route_words {

using route_payload::address;
using route_payload::nexthop;
using route_payload::route_info;
using route_payload::route_metric;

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

// Appends " NAME" for each set bit that ip names.
void append_flag_words(std::string& out, uint32_t flags);

// "mtu 1400", "mtu lock 1400", "rtt 10ms", "congctl cubic", in ip's words;
// `locked` is the RTAX_LOCK mask of the same route. "" for RTAX_LOCK itself.
// The congestion control's name is raw: escape it for a terminal.
std::string metric_text(const route_metric& m, uint32_t locked);

// The metric's name as ip writes it: "mtu", "rtt", "congctl", ...,
// "metric19" for one ip does not name.
std::string metric_name(uint16_t type);

// The number ip -j gives a metric: rtt in ms (the kernel's 1/8 ms), rttvar
// in ms (1/4 ms), every other as the kernel holds it.
uint32_t metric_number(const route_metric& m);

// Every metric of the route in payload order, space separated, as above.
std::string metrics_text(const route_info& route);

// "10.0.0.1", "fe80::1"; "" for an absent address.
std::string address_text(const address& a);
void append_address(std::string& out, const address& a);
// The same written at `text`, which has room for INET6_ADDRSTRLEN bytes
// (an IPv4 address's last digits may be followed by a few bytes of no
// meaning within that room); returns the end of what was written.
char* write_address(char* text, const address& a);

// "inet", "inet6", or the family number.
std::string family_name(uint8_t family);

// "10.0.0.0/24", or "default" for a prefix of length 0 to the zero address.
std::string destination_text(const route_info& route);
void append_destination(std::string& out, const route_info& route);

// An IPv6 route's source prefix, "2001:db8::/64" (`ip -6 route`'s `from`);
// "" for a route without one.
std::string source_text(const route_info& route);
void append_source(std::string& out, const route_info& route);

// RTA_PREF as ip names it: "low", "medium", "high", or the number.
std::string pref_name(uint8_t pref);

// The whole seconds left of an expiring route, as ip prints them.
int32_t expires_seconds(const route_info& route);

// The gateway alone: "10.0.0.1", "inet6 fe80::1", or nothing.
void append_gateway(std::string& out, const address& gateway, const address& via);

// The interface's name, escaped with escape_control when `escape`, or
// "if<index>" when `names` has none.
void append_interface(std::string& out, const interfaces::names& names, uint32_t ifindex, bool escape);

// "realm 7", or "realms 3/4" where a source realm is set, names from
// rt_realms (no leading space). Nothing for 0, as the kernel then sends no
// RTA_FLOW.
void append_realms(std::string& out, uint32_t realms);

// "encap ip id 5 src 0.0.0.0 dst 198.51.100.1 ttl 3 tos 0 key", "encap
// mpls 100/200", "encap seg6 hex ..." (lwt_encap::words; no leading space).
void append_encap(std::string& out, uint16_t type, const std::vector<unsigned char>& data);

// "nexthop encap ip ... via 10.0.0.2 dev eth0 weight 1 onlink realms 3/4"
// (no leading space); the encap where ip prints it, first.
void append_nexthop(std::string& out, const nexthop& nh, const interfaces::names& names, bool escape);

// True when the route has the scope `ip route add` gives it unless told
// otherwise: host for local and nat, link for broadcast, multicast and
// anycast and for a unicast route without a gateway, global for the rest;
// global for every IPv6 route, which has no scope of its own.
bool usual_scope(const route_info& route);

// The whole route in `ip route` word order:
//   "default via 10.0.0.254 dev eth0 table 100 proto static metric 50",
//   "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.1",
//   "blackhole 10.9.0.0/24", "local 10.0.0.1 dev eth0 table local proto kernel scope host src 10.0.0.1",
//   "10.1.0.0/24 tos 0x10 nhid 7 via 10.0.0.2 dev eth0",
//   "10.2.0.0/24 via inet6 fe80::1 dev eth0 realms 3/4 mtu lock 1400",
//   "10.3.0.0/24 encap ip id 5 src 0.0.0.0 dst 198.51.100.1 ttl 3 tos 0 dev eth0",
//   "198.51.100.0/24 nexthop via 10.0.0.2 dev eth0 weight 1 nexthop ...",
//   "2001:db8:10::/48 from 2001:db8:99::/64 via 2001:db8:1::fe dev eth0 metric 1024 expires 299sec mtu 1400
//    pref high".
// The type comes first where it is not unicast, as ip prints it; the
// defaults ip leaves out are left out (table main, proto boot, scope
// global, type unicast). Interface names are escaped with escape_control
// unless `escape_names` is false (for JSON, which has its own escaping).
std::string describe(const route_info& route, const interfaces::names& names, bool escape_names = true);
// The same words appended to `out`, with no string of their own: the form
// for a listing of many routes. The texts of types, tables, protocols,
// scopes, dsfields and of an escaped interface name are made once while they
// repeat from route to route.
void append_route(std::string& out, const route_info& route, const interfaces::names& names, bool escape_names = true);

}  // namespace route_words

#endif
