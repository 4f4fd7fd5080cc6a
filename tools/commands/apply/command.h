// SPDX-License-Identifier: MIT
// `route_snapshot apply`, `rollback` and `confirm`: making the live routing
// state equal to a snapshot where the scope owns it, verified, and rolled
// back on failure or without confirmation.
//
// Exit statuses:
//   0  applied and verified (and confirmed where asked); a dry run with
//      nothing to change; a rollback that completed
//   1  a change or the verification failed, or no confirmation came, and
//      the state was rolled back; a dry run that would change something;
//      `rollback` with nothing to roll back; `confirm` with no apply waiting
//   2  usage errors, a file that cannot be used, a refusal to start (lock
//      held, undo file left, the folder unsafe)
//   3  the rollback could not complete; the undo file is kept
#ifndef ROUTE_SNAPSHOT_APPLY_COMMAND_H
#define ROUTE_SNAPSHOT_APPLY_COMMAND_H

#include "cli/options.h"

namespace apply_command {

// The statuses above, by what they mean.
inline constexpr int EXIT_APPLIED = 0;
inline constexpr int EXIT_ROLLED_BACK = 1;      // also: interrupted before any change
inline constexpr int EXIT_WOULD_CHANGE = 1;     // a dry run that would change something
inline constexpr int EXIT_NOTHING_WAITING = 1;  // no undo file to roll back, no apply to confirm
inline constexpr int EXIT_TROUBLE = 2;
inline constexpr int EXIT_ROLLBACK_INCOMPLETE = 3;

// For the tests: called, when set, between the changes and their
// verification. The installed tool leaves it null; the build the apply
// tests run sets it (tests/route_snapshot/apply_pause.cpp).
extern void (*between_changes_and_verification)();

// Runs `apply`, `rollback` or `confirm` with the arguments the parser
// checked (cli/table.cpp).
int run(const cli::arguments& a);

}  // namespace apply_command

#endif
