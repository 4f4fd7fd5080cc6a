// SPDX-License-Identifier: MIT
// The listings of `route_snapshot show`, one route at a time, so that a
// table of any size streams: text in columns of fixed width, or one JSON
// object per route.
#ifndef ROUTE_SNAPSHOT_ROUTE_SHOW_H
#define ROUTE_SNAPSHOT_ROUTE_SHOW_H

#include "commands/apply/scope.h"
#include "commands/common.h"
#include "kinds/route/payload.h"
#include "kinds/route/words.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace route_show {

// The columns DESTINATION GATEWAY INTERFACE SOURCE TABLE PROTO METRIC
// DETAILS, of fixed widths (18, 15, 15, 15, 10, 10, 10), so that no line
// waits for the last: an IPv4 prefix is at most 18 characters, an address
// or an interface name at most 15. A longer cell (an IPv6 gateway) pushes
// the rest of its own line only.
void append_heading(std::string& out);

// The columns a code point takes on a terminal, and those that `text`
// (UTF-8, escaped already) takes: a byte outside a well-formed sequence
// counts as one replacement character.
size_t code_point_width(uint32_t c);
size_t display_width(std::string_view text);

// The DETAILS cell of `route` (below), appended to `out`.
void append_details(std::string& out, const route_payload::route_info& route);

// One route's line, then a multipath route's nexthops, one a line,
// indented: "  nexthop via 10.0.0.2 dev eth0 weight 1". GATEWAY is the
// gateway, or "inet6 ADDR" for an RTA_VIA gateway. DETAILS holds, in ip's
// words, what else tells the route apart: first the type where it is not
// unicast (blackhole, unreachable, local, broadcast, ...), then an IPv6
// source prefix ("from 2001:db8::/64"), tos, nhid, a
// scope other than the usual one (link without a gateway, global with one),
// flags, "realm 7" or "realms 3/4", metrics (mtu, advmss, ...) and the encap
// with its contents ("encap ip id 5 src 0.0.0.0 dst 192.0.2.1 ttl 3 tos 0"),
// the seconds left of a route that expires ("expires 299sec") and an IPv6
// route's preference where it is not medium ("pref high").
// Interface names are escaped with escape_control; the columns are padded by
// the width their text takes on a terminal, not by its bytes.
void append_text(std::string& out, const route_payload::route_info& route, const interfaces::names& names);

// One JSON object, without a line end: family ("inet", "inet6"), dest_ip,
// netmask_ip (a mask of the route's family), gw_ip,
// itf_name, src_ip (the texts the library's record has), payload_len, then
// prefix_len, table, protocol, scope, type, metric, tos and flags, and,
// where the route has them, from (an IPv6 source prefix), pref, expires
// (seconds left), nhid, via, flow, metrics, locked_metrics, encap,
// encap_args and nexthops (each with flow, encap and encap_args of its
// own); the README describes the schema. Text that is not UTF-8 has its bad
// bytes replaced by U+FFFD, and a name so repaired gets a key NAME_hex with
// its bytes beside it. A route through a nexthop object gets `nh_info`, the
// object's own JSON object (as `ip -d -j route show` has it), when given.
void append_json(std::string& out, const route_payload::route_info& route, size_t payload_len,
                 const interfaces::names& names, std::string_view nh_info = {});

// `route_snapshot show [routes | nexthops | rules | all]`: the live routes
// of the families taken (IPv4 first), the nexthop objects, the rules, or
// all three under headings (one JSON object of the three with `as_json`),
// each only what `selected` takes (commands/selection.h). Returns the exit
// status.
int command(const std::string& what, bool as_json, command_common::families f, const apply_scope::scope& selected);

}  // namespace route_show

#endif
