// SPDX-License-Identifier: MIT
// The one form of route_snapshot's usage errors, for every command.
#ifndef ROUTE_SNAPSHOT_USAGE_ERROR_H
#define ROUTE_SNAPSHOT_USAGE_ERROR_H

#include <cstdio>
#include <string>

namespace route_usage {

inline constexpr int EXIT_USAGE = 2;

// One line that says what is wrong, then where the usage is, as ip does:
// "route_snapshot: WHY\nTry 'route_snapshot --help'.\n" on standard error.
// Returns EXIT_USAGE.
inline int usage_error(const std::string& why)
{
    std::fprintf(stderr, "route_snapshot: %s\nTry 'route_snapshot --help'.\n", why.c_str());
    return EXIT_USAGE;
}

}  // namespace route_usage

#endif
