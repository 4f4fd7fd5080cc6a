// SPDX-License-Identifier: MIT
// `route_snapshot diff FILE`: a saved table against the live one. No I/O and
// no library calls: both sides come in decoded.
#ifndef ROUTE_SNAPSHOT_ROUTE_DIFF_H
#define ROUTE_SNAPSHOT_ROUTE_DIFF_H

#include "route_payload.h"
#include "snapshot_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace route_diff {

// A route of either side with the raw names of the interfaces it names
// (RTA_OIF and each nexthop's), as far as that side knows them.
struct named_route {
    route_payload::route_info info;
    std::vector<snapshot_file::saved_interface> interfaces;
};

struct difference {
    std::string what;  // "gateway", "device", "source", "protocol", "scope", "nexthops", "metrics", ...
    std::string file;  // the value in FILE, "" for none
    std::string live;  // the value in the live table, "" for none
};

struct change {
    char kind = '=';                      // '-' only in FILE, '+' only live, '~' same key, other contents
    route_payload::route_info key_route;  // the route whose key this is (FILE's for '-' and '~')
    std::string route;  // '-' and '+': the whole route; '~': its key ("10.0.0.0/24 table 100 metric 5")
    std::vector<difference> differences;  // '~' only
};

// The kernel's key of an IPv4 route: table, destination, prefix length, tos
// and metric.
std::string key_text(const route_payload::route_info& route);

// Every change, FILE's routes in file order ('-' and '~'), then the live
// routes that FILE lacks in live order ('+'). Routes match by key; under one
// key (routes added with `ip route append`) equal routes pair off first,
// then the rest in order. Contents compare interfaces by name when
// `by_name` (FILE holds names), else by index, and ignore the flags only
// the kernel sets (route_payload::KERNEL_ONLY_FLAGS). Texts hold raw names.
std::vector<change> compare(const std::vector<named_route>& file, const std::vector<named_route>& live, bool by_name);

// One line a change: "- ROUTE", "+ ROUTE", "~ KEY: gateway A -> B, device
// v0 -> v1"; "(none)" for a value that is absent. Names escaped with
// route_payload::escape_control.
std::string text(const std::vector<change>& changes);

// A JSON array of objects, one a line: {"change": "-", "dst": ..., "table":
// ..., "tos": ..., "metric": ..., "route": ..., and for '~' "differences":
// [{"what": ..., "file": ..., "live": ...}]}.
std::string json(const std::vector<change>& changes);

}  // namespace route_diff

#endif
