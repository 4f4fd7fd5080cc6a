// SPDX-License-Identifier: MIT
// Linked into the build of route_snapshot that the tests run: a watch's
// metrics refresh of ROUTE_SNAPSHOT_TEST_METRICS_REFRESH milliseconds, so a
// test of a quiet watch need not wait a minute.
#include "commands/watch/command.h"

#include <chrono>
#include <cstdlib>

namespace {

// Set before main runs.
struct hook {
    hook()
    {
        if (const char* ms = std::getenv("ROUTE_SNAPSHOT_TEST_METRICS_REFRESH"))
            watch_command::metrics_refresh = std::chrono::milliseconds(std::atol(ms));
    }
} const installed;

}  // namespace
