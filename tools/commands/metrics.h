// SPDX-License-Identifier: MIT
// `route_snapshot metrics [--against FILE] [--output PATH] [-4|-6]`: the live routing
// state as Prometheus metrics in the text exposition format, for
// node_exporter's textfile collector. The text is built from plain counts
// (route_metrics::state), so that it can be checked without a kernel; the
// command reads the kernel and the files and writes the text.
#ifndef ROUTE_SNAPSHOT_ROUTE_METRICS_H
#define ROUTE_SNAPSHOT_ROUTE_METRICS_H

#include "commands/common.h"
#include "commands/apply/scope.h"
#include "live/routes.h"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace route_metrics {

// The labels of one route_snapshot_routes series, as numbers.
struct route_group {
    uint8_t family = AF_INET;
    uint32_t table = 0;
    uint8_t protocol = 0;
    uint8_t type = 0;
    friend auto operator<=>(const route_group&, const route_group&) = default;
};

struct route_count {
    route_group group;
    uint64_t routes = 0;
};

// The unicast default routes of one family in one table.
struct default_count {
    uint8_t family = AF_INET;
    uint32_t table = 0;
    uint64_t routes = 0;
};

struct rule_count {
    uint8_t family = AF_INET;
    uint64_t rules = 0;
};

// What one section of the baseline differs by: items only live (added), only
// in the file (removed), and under the same key with other contents (changed).
// The routes and rules sections are of one family each; the nexthop objects
// are one section of every family, whose series carry no family label.
struct section_drift {
    std::string_view section;  // "routes", "nexthops", "rules"
    uint8_t family = AF_UNSPEC;
    uint64_t added = 0;
    uint64_t removed = 0;
    uint64_t changed = 0;
};

// Everything the text holds. A failed read has read_ok false, and the counts
// and drift are then left out of the text.
struct state {
    bool read_ok = false;
    double read_seconds = 0;
    std::vector<route_count> routes;            // any order; printed sorted by labels
    std::vector<default_count> default_routes;  // printed in this order
    uint64_t nexthop_objects = 0;
    std::vector<rule_count> rules;         // one per family taken
    std::vector<section_drift> drift;      // one per section the baseline holds
    std::optional<double> baseline_mtime;  // the baseline's modification time
    std::optional<bool> baseline_usable;   // with a baseline: whether it could be read
    std::optional<double> last_success;    // now, or the previous text's value
    // Whether an apply's undo file waits for `rollback` (an apply that died
    // left it), and when it was written.
    std::optional<bool> undo_waiting;
    std::optional<double> undo_written;
};

// The route, default route and rule series of the families taken, counted
// an item at a time: from the dumps of the metrics command, or from the
// model `watch --metrics` keeps, so that both give the same series.
//
// Default routes are the unicast routes to 0.0.0.0/0 and ::/0 without a
// source prefix (a `from` route is a way out for some sources only), per
// family and table. The main table's series is given with 0 when it has
// none, for IPv4 whenever IPv4 is taken, and for IPv6 when IPv6 alone is
// taken (-6) or the host holds a global unicast IPv6 address (2000::/3, a
// local route to it in any table): a host of link-local IPv6 alone needs no
// IPv6 way out, and a forced 0 there would raise a missing-default alert.
// Nor is it given when the main table is not counted (metrics --table).
struct tally {
    explicit tally(command_common::families taken) : families(taken) {}

    // One route of a dump or model (rtmsg and attributes). Routes of a
    // family not taken are not counted.
    void add_route(std::span<const unsigned char> payload);
    // A route a selection leaves out (--table, --proto): not counted, but
    // the local route of a global IPv6 address still says that the host
    // needs an IPv6 way out.
    void add_uncounted(std::span<const unsigned char> payload);
    void add_rules(uint8_t family, uint64_t count);
    // Forgets every count of `family`: its dump starts again.
    void forget(uint8_t family);
    // The routes, default routes and rules into `s`.
    void put(state& s) const;

    // False when the main table is not taken (--table): no forced 0 then.
    bool main_given = true;

private:
    command_common::families families;
    std::map<route_group, uint64_t> groups;
    std::map<std::pair<uint8_t, uint32_t>, uint64_t> defaults;  // (family, table)
    std::map<uint8_t, uint64_t> rules;
    bool global_inet6 = false;
};

// The exposition format's pieces: a metric's HELP and TYPE lines, one
// sample without labels, a label value (valid UTF-8, a bad byte becoming
// U+FFFD, with backslash, double quote and line feed escaped), and a
// wall-clock time as seconds since the epoch.
enum class metric_type { gauge, counter };
void append_header(std::string& out, std::string_view name, std::string_view help,
                   metric_type type = metric_type::gauge);
void append_sample(std::string& out, std::string_view name, uint64_t value);
void append_label_value(std::string& out, std::string_view raw);
double unix_seconds(std::chrono::system_clock::time_point t);

// The exposition text: a HELP and a TYPE line for every metric it holds,
// then its samples. Label values named as `ip` names them, escaped as the
// format asks (backslash, double quote, line feed) and made valid UTF-8.
std::string exposition(const state& s);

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
    command_common::families families;  // -4, -6: one family's routes, rules and drift
    // --table, --proto: only what it takes is counted and compared.
    apply_scope::scope selected = apply_scope::selection({}, {});
};

// The whole command. `against`: the baseline snapshot; `output`: the file
// to replace atomically (mode 0644), else standard output. Returns the exit
// status: 0; 1 when the live state or the baseline could not be read (the
// text is still written, without what is missing: a failed read gives
// route_snapshot_read_success 0) or when the text could not be written.
int command(const options& o);

}  // namespace route_metrics

#endif
