// SPDX-License-Identifier: MIT
// What the commands share: the failure status, the address families a
// command takes, -v's diagnostics, a failed read of the live state said on
// standard error, and output in blocks.
#ifndef ROUTE_SNAPSHOT_COMMANDS_COMMON_H
#define ROUTE_SNAPSHOT_COMMANDS_COMMON_H

#include "live/routes.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace command_common {

inline constexpr int EXIT_FAILED = 1;

// The address families a command takes: both unless -4 or -6 picks one
// (both given, both).
struct families {
    bool inet = true;
    bool inet6 = true;
};

// -v: the netlink layer's account of each dump on standard error, one line
// each, escaped.
void log_diagnostic(const std::string& line);
// Turns -v on for every later diagnostics().
void set_verbose(bool on);
// log_diagnostic with -v, else null.
live_routes::diagnostics diagnostics();

// "route_snapshot: cannot read the routing table: WHY" on standard error;
// returns EXIT_FAILED.
int report_read_failure(const live_routes::session& s);

// Output in blocks, so that a listing of any length streams at the pace of
// the dump.
struct block_output {
    static constexpr size_t BLOCK = 1 << 20;
    std::string text;

    block_output() { text.reserve(BLOCK + size_t{64} * 1024); }
    ~block_output() { flush(); }
    block_output(const block_output&) = delete;
    block_output& operator=(const block_output&) = delete;
    void flush()
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        text.clear();
    }
    void maybe_flush()
    {
        if (text.size() >= BLOCK)
            flush();
    }
};

}  // namespace command_common

#endif
