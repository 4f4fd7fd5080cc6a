// SPDX-License-Identifier: MIT
// A whole dump of the live kernel's nexthop objects, policy rules or addresses through
// the netlink layer, each message's payload kept as it came.
#ifndef ROUTE_SNAPSHOT_LIVE_DUMP_H
#define ROUTE_SNAPSHOT_LIVE_DUMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace live_dump {

struct result {
    std::string error;                                 // "" when the dump was whole; then `payloads` holds it
    std::vector<std::vector<unsigned char>> payloads;  // family header and attributes, in the kernel's order
};

// Where the dumps' account goes (-v): one line each, without its end; null
// (the default) for none.
using diagnostics = void (*)(const std::string& line);
void set_diagnostics(diagnostics log);

// Dumps `type` (RTM_GETNEXTHOP, RTM_GETRULE) with a family header of
// `header_len` bytes whose family is `family`. A dump the kernel marks as
// interrupted (the state changed while it was read) is read again, as
// live/retry.h says.
result dump(uint16_t type, uint8_t family, size_t header_len);

// Every nexthop object, of every family.
result nexthops();

// Every policy rule of `family`.
result rules(uint8_t family);

// Every address of `family`, of every interface.
result addresses(uint8_t family);

}  // namespace live_dump

#endif
