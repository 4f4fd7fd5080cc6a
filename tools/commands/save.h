// SPDX-License-Identifier: MIT
// `route_snapshot save FILE`: every route of the families taken, every
// nexthop object and the rules of those families, each in its section,
// into FILE, which is replaced as a whole; nothing is saved that a read of
// the file would refuse. With a selection (--table, --proto), only what it
// takes, and the file records the selection (commands/selection.h).
#ifndef ROUTE_SNAPSHOT_COMMANDS_SAVE_H
#define ROUTE_SNAPSHOT_COMMANDS_SAVE_H

#include "commands/apply/scope.h"
#include "commands/common.h"

#include <string>

namespace save_command {

// Returns the exit status: 0 saved, 1 failed (said on standard error).
int run(const std::string& path, command_common::families f, const apply_scope::scope& selected);

}  // namespace save_command

#endif
