// SPDX-License-Identifier: MIT
// Reading a saved route payload (rtmsg followed by rtattrs) in the tool itself:
// whether the route needs a gateway to be reachable first, and a one-line
// description in the words of `ip route`.
//
//   rtmsg (12) | rtattr (4) data... pad | rtattr ...
//   RTA_MULTIPATH data: rtnexthop (8) rtattrs... | rtnexthop (8) rtattrs... | ...
#ifndef ROUTE_SNAPSHOT_ROUTE_PAYLOAD_H
#define ROUTE_SNAPSHOT_ROUTE_PAYLOAD_H

#include <cstddef>
#include <string>

namespace route_payload {

// True when installing the route depends on another route: it names a
// gateway (RTA_GATEWAY or RTA_VIA), a nexthop of its RTA_MULTIPATH names
// one, or it refers to a nexthop object (RTA_NH_ID). Malformed attributes
// end the walk; what was read up to them counts.
bool needs_gateway(const unsigned char* payload, size_t len);

// "default via 10.0.0.254 dev eth0 table 100 metric 50",
// "10.0.0.0/24 dev eth0 src 10.0.0.1", "198.51.100.0/24 nexthop via ... dev ...".
// The table is named unless it is main; interfaces without a name show as
// "if<index>".
std::string describe(const unsigned char* payload, size_t len);

}  // namespace route_payload

#endif
