// SPDX-License-Identifier: MIT
// One field that differs between a saved item (a route, a nexthop object, a
// rule) and the live one, in diff's words, and how diff writes a list of
// them. The values are raw text (an interface name may hold any bytes): the
// text output escapes them for the terminal, the JSON output by JSON's rules.
#ifndef ROUTE_SNAPSHOT_FIELD_DIFFERENCE_H
#define ROUTE_SNAPSHOT_FIELD_DIFFERENCE_H

#include "text/json.h"

#include <string>
#include <vector>

struct field_difference {
    std::string what;  // "gateway", "device", "nexthop 2", "order", "group", "table", "fwmark", ...
    std::string file;  // the value in FILE, "" for none
    std::string live;  // the live value, "" for none
};

// "gateway 192.0.2.1 -> 192.0.2.9, device v0 -> v1"; "(none)" for an
// absent value. Raw, as the values are.
std::string differences_text(const std::vector<field_difference>& differences);

// The key "differences" and its array of {"what", "file", "live"}, each
// value with a FILE_hex / live_hex key beside it where it is not UTF-8 (see
// json_output::put_name).
void put_differences(json_output::writer& out, const std::vector<field_difference>& differences);

#endif
