// SPDX-License-Identifier: MIT
// `route_snapshot diff FILE`: the routes of the families taken, the nexthop
// objects and the rules that only FILE has (-), that only the host has (+),
// and that differ in the same place (~), of the sections FILE holds.
#ifndef ROUTE_SNAPSHOT_COMMANDS_DIFF_H
#define ROUTE_SNAPSHOT_COMMANDS_DIFF_H

#include "commands/apply/scope.h"
#include "commands/common.h"

#include <string>

namespace diff_command {

// Returns the exit status, as diff(1)'s: 0 the same, 1 different, 2 trouble.
// Compares only what `asked` (--table, --proto) and FILE's own selection
// both take.
int run(const std::string& path, bool as_json, command_common::families f, const apply_scope::scope& asked);

}  // namespace diff_command

#endif
