// SPDX-License-Identifier: MIT
// One field that differs between a saved item (a nexthop object, a rule)
// and the live one, in diff's words.
#ifndef ROUTE_SNAPSHOT_FIELD_DIFFERENCE_H
#define ROUTE_SNAPSHOT_FIELD_DIFFERENCE_H

#include <string>
#include <vector>

struct field_difference {
    std::string what;  // "gateway", "device", "group", "table", "fwmark", ...
    std::string file;  // the value in FILE, "" for none
    std::string live;  // the live value, "" for none
};

// "gateway 192.0.2.1 -> 192.0.2.9, device v0 -> v1"; "(none)" for an
// absent value. The texts are used as they are (escaped by their maker).
std::string differences_text(const std::vector<field_difference>& differences);

#endif
