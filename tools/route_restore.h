// SPDX-License-Identifier: MIT
// The restore order and its passes: routes without a gateway first, then the
// rest; failed routes are tried again as long as a pass installs something.
// The installer is passed in, so that the order can be exercised without the
// kernel.
#ifndef ROUTE_SNAPSHOT_ROUTE_RESTORE_H
#define ROUTE_SNAPSHOT_ROUTE_RESTORE_H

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

// add_route's result for one payload: 0 installed, a positive errno, or a
// negative status.
using installer = std::function<int(const payload&)>;

struct totals {
    size_t added = 0;
    size_t present = 0;
    size_t failed = 0;
};

// Installs every payload in install order and writes one line per route to
// `out` once its outcome is final: "<route>: added", "<route>: already
// present" (EEXIST) or "<route>: failed: <error text or status name>".
// A pass after the first retries only the routes that failed, and only while
// the previous pass installed at least one route.
totals restore(const std::vector<payload>& payloads, const installer& install, std::FILE* out);

}  // namespace route_restore

#endif
