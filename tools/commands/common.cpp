// SPDX-License-Identifier: MIT
// See commands/common.h.
#include "commands/common.h"

#include "text/escape.h"

namespace command_common {

namespace {

// Read at the moment diagnostics() is called, so a session that took its log before set_verbose
// ran keeps what it was given.
bool verbose = false;

}  // namespace

void log_diagnostic(const std::string& line)
{
    // The line goes through %s as an argument, so a percent sign in it is printed literally.
    std::fprintf(stderr, "route_snapshot: %s\n", text_escape::escape_control(line).c_str());
}

void set_verbose(bool on)
{
    verbose = on;
}

live_routes::diagnostics diagnostics()
{
    return verbose ? log_diagnostic : nullptr;
}

int report_read_failure(const live_routes::session& s)
{
    std::fprintf(stderr, "route_snapshot: cannot read the routing table: %s\n",
                 text_escape::escape_control(s.error).c_str());
    return EXIT_FAILED;
}

}  // namespace command_common
