// SPDX-License-Identifier: MIT
// A route's attributes in the order the kernel dumps them.
//   - A request is compared with the kernel's own dump byte for byte, so a
//     route read from a file whose attributes stand in another order (made
//     by hand or by another tool) would never equal the route it installs.
//   - The route's own attributes, each nexthop's in RTA_MULTIPATH and the
//     metrics in RTA_METRICS are put in the kernel's order; attributes the
//     kernel does not dump keep their order, after those it does.
//   - Values are left as they are, and so are repeated attributes, which
//     the file's checks refuse.
// A run that cannot be read whole (an attribute that runs outside it, stray
// bytes, the last one's padding missing) is left as it is, for those checks
// to judge.
#ifndef ROUTE_SNAPSHOT_ROUTE_CANONICAL_H
#define ROUTE_SNAPSHOT_ROUTE_CANONICAL_H

#include "snapshot/file.h"

#include <span>

namespace route_canonical {

// Puts the attributes of `payload` (rtmsg and attributes, IPv4 or IPv6) in
// the kernel's order, in place: the length does not change. False when they
// already were, which costs one walk over them.
bool canonicalize(std::span<unsigned char> payload);

// canonicalize for every record of `routes`.
void canonicalize(snapshot_file::route_records& routes);

}  // namespace route_canonical

#endif
