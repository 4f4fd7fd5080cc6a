// SPDX-License-Identifier: MIT
// The restore of a checked snapshot file: each route's request copy (see
// route_rewrite.h), the install order and its passes: routes without a
// gateway first, then the rest; failed routes are tried again as long as a
// pass installs something. The host's interfaces and the installer are passed
// in, so that all of it can be exercised without the kernel.
#ifndef ROUTE_SNAPSHOT_ROUTE_RESTORE_H
#define ROUTE_SNAPSHOT_ROUTE_RESTORE_H

#include "route_payload.h"
#include "route_rewrite.h"
#include "snapshot_file.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace route_restore {

using payload = std::vector<unsigned char>;

// The library's status name for a negative status (-1 to -7), or
// "status N" for any other value.
std::string status_name(int status);

// Indices of `payloads` in install order: those without a gateway first,
// then the others, each group in file order.
std::vector<size_t> install_order(const std::vector<payload>& payloads);

// This host's interfaces as they are now.
struct host_interfaces {
    route_rewrite::index_lookup index_of;  // name -> index, 0 for none
    route_payload::name_resolver name_of;  // index -> name, "" for none
};

// add_route's result for one payload: 0 installed, a positive errno, or a
// negative status.
using installer = std::function<int(const payload&)>;

struct totals {
    size_t added = 0;
    size_t present = 0;
    size_t failed = 0;
};

// Installs the request copy of every record in install order and writes one
// line per route to `out` once its outcome is final: "<route>: added",
// "<route>: already present" (EEXIST) or "<route>: failed: <why>", where why
// is "no interface NAME" for a saved name no interface has now (that route
// is not sent), "nexthop object N does not exist" for EINVAL or ENOENT on a
// route with a nexthop id, else the error text or status name. <route> is
// the copy as sent, named whole (see route_payload::describe). A pass after
// the first retries only the routes that failed, and only while the previous
// pass installed at least one route.
totals restore(const snapshot_file::decoded& file, const host_interfaces& host, const installer& install,
               std::FILE* out);

// Writes what restore would send, in its order, one line a route:
// "would add <route>", with each interface shown as "NAME (index N, saved as
// M)" (or "NAME (index N)" when the index is unchanged), or "would not add
// <route>: no interface NAME".
void dry_run(const snapshot_file::decoded& file, const host_interfaces& host, std::FILE* out);

}  // namespace route_restore

#endif
