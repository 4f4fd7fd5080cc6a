// SPDX-License-Identifier: MIT
// `route_snapshot watch`: every change to the routing state as it happens,
// one line each, with when and who made it; with --against FILE whether it
// moved the host into or out of agreement with FILE; --metrics PATH keeps a
// textfile for the node exporter; --reapply puts FILE back after a drift,
// with a settle time and a hold-down.
//
// Exit statuses: 0 ended by SIGTERM or SIGINT; 1 the state could not be
// read or the output could not be written; 2 a usage error or a FILE that
// cannot be used.
#ifndef ROUTE_SNAPSHOT_WATCH_COMMAND_H
#define ROUTE_SNAPSHOT_WATCH_COMMAND_H

#include "cli/options.h"

#include <chrono>
#include <string>
#include <string_view>

namespace watch_command {

// A watch with --metrics writes its file again this often while nothing
// changes.
inline constexpr std::chrono::seconds METRICS_REFRESH{60};

// For the tests: the refresh the watch uses. The installed tool keeps
// METRICS_REFRESH; the build the tests run may shorten it
// (tests/route_snapshot/watch_refresh.cpp).
extern std::chrono::milliseconds metrics_refresh;

int run(const cli::arguments& a);

// The option checks of the command table: "" or the reason.
std::string resync_check(std::string_view value);
std::string settle_check(std::string_view value);
std::string hold_down_check(std::string_view value);

}  // namespace watch_command

#endif
