// SPDX-License-Identifier: MIT
// `route_snapshot metrics [--against FILE] [--output PATH]`: the live routing
// state as Prometheus metrics in the text exposition format, for
// node_exporter's textfile collector. The text is built from plain counts
// (route_metrics::state), so that it can be checked without a kernel; the
// command reads the kernel and the files and writes the text.
#ifndef ROUTE_SNAPSHOT_ROUTE_METRICS_H
#define ROUTE_SNAPSHOT_ROUTE_METRICS_H

#include "live/routes.h"

#include <cstddef>
#include <cstdint>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace route_metrics {

// The labels of one route_snapshot_routes series, as numbers.
struct route_group {
    uint32_t table = 0;
    uint8_t protocol = 0;
    uint8_t type = 0;
    friend auto operator<=>(const route_group&, const route_group&) = default;
};

struct route_count {
    route_group group;
    uint64_t routes = 0;
};

// What one section of the baseline differs by: items only live (added), only
// in the file (removed), and under the same key with other contents (changed).
struct section_drift {
    std::string_view section;  // "routes", "nexthops", "rules"
    uint64_t added = 0;
    uint64_t removed = 0;
    uint64_t changed = 0;
};

// Everything the text holds. A failed read has read_ok false, and the counts
// and drift are then left out of the text.
struct state {
    bool read_ok = false;
    double read_seconds = 0;
    std::vector<route_count> routes;  // any order; printed sorted by labels
    // Per table (by number, in order), the unicast routes to 0.0.0.0/0;
    // the main table always, with 0 when it has none.
    std::vector<std::pair<uint32_t, uint64_t>> default_routes;
    uint64_t nexthop_objects = 0;
    uint64_t rules = 0;
    std::vector<section_drift> drift;      // one per section the baseline holds
    std::optional<double> baseline_mtime;  // the baseline's modification time
    std::optional<bool> baseline_usable;   // with a baseline: whether it could be read
    std::optional<double> last_success;    // now, or the previous text's value
    // Whether an apply's undo file waits for `rollback` (an apply that died
    // left it), and when it was written.
    std::optional<bool> undo_waiting;
    std::optional<double> undo_written;
};

// The exposition text: a HELP and a TYPE line for every metric it holds,
// then its samples. Label values named as `ip` names them, escaped as the
// format asks (backslash, double quote, line feed) and made valid UTF-8.
std::string exposition(const state& s);

// A label value as the format wants it: valid UTF-8 (a bad byte becomes
// U+FFFD), with backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view raw);

// The value of route_snapshot_last_success_timestamp_seconds in a text this command
// wrote before, or nothing when it holds none (or is not such a text).
std::optional<double> last_success_in(std::string_view text);

struct options {
    std::optional<std::string> against;      // the baseline snapshot
    std::optional<std::string> output;       // the file to replace, else standard output
    live_routes::diagnostics log = nullptr;  // -v: the layer's account of each dump
    // The modification time of an apply's undo file that waits for
    // `rollback`, or nothing when none waits.
    std::optional<double> undo_written;
};

// The whole command. `against`: the baseline snapshot; `output`: the file
// to replace atomically (mode 0644), else standard output. Returns the exit
// status: 0; 1 when the live state or the baseline could not be read (the
// text is still written, without what is missing: a failed read gives
// route_snapshot_read_success 0) or when the text could not be written.
int command(const options& o);

}  // namespace route_metrics

#endif
