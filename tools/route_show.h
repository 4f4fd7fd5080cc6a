// SPDX-License-Identifier: MIT
// The listings of `route_snapshot show`, made from the library's records in
// place: aligned text columns, or one JSON object per record.
#ifndef ROUTE_SNAPSHOT_ROUTE_SHOW_H
#define ROUTE_SNAPSHOT_ROUTE_SHOW_H

#include "rode_routing_table_utils.h"
#include "route_payload.h"

#include <string>

namespace route_show {

// The columns DESTINATION GATEWAY INTERFACE SOURCE TABLE PROTO METRIC
// DETAILS, one route a line, each column as wide as its widest cell; a
// multipath route's nexthops follow it, one a line, indented:
//   "  nexthop via 10.0.0.2 dev eth0 weight 1".
// GATEWAY is the IPv4 gateway, or "inet6 ADDR" for an RTA_VIA gateway.
// DETAILS holds, in ip's words, what else tells the route apart: tos, nhid,
// a scope other than the usual one (link without a gateway, global with
// one), flags, realms, metrics (mtu, advmss, ...) and "encap". Interface
// names are escaped with escape_control. The route's own interface is the
// record's text; `names` names the nexthops' interfaces.
std::string text_listing(const route_entry* routes, int count, const route_payload::name_resolver& names);

// A JSON array, one object a line. Each object holds the record's texts and
// payload length under their field names, then prefix_len, table, protocol,
// scope, type, metric, tos and flags, and, where the route has them, nhid,
// via and nexthops; the README describes the schema. Text that is not UTF-8
// has its bad bytes replaced by U+FFFD.
std::string json_listing(const route_entry* routes, int count, const route_payload::name_resolver& names);

// The text of a NUL-padded 16-byte record field.
std::string_view field_text(const char (&field)[16]);

}  // namespace route_show

#endif
