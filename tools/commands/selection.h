// SPDX-License-Identifier: MIT
// --table and --proto of show, save, diff, restore and metrics, and the
// selection a file saved with them records. The words and their meaning
// are apply's scope (commands/apply/scope.h): a selection is a scope that
// owns every protocol, kernel included, unless --proto names some.
//
// What a selection takes of each kind, as apply --table and --proto own it:
// - a route by its table and protocol;
// - a rule by its protocol and, with tables, by the table its action looks
//   up: a rule that looks up no table (goto, blackhole, unreachable,
//   prohibit, nop) is in no table and so not taken;
// - a nexthop object by its protocol and, with tables, only where a route
//   taken uses it (a group with its members): an object belongs to no table.
#ifndef ROUTE_SNAPSHOT_COMMANDS_SELECTION_H
#define ROUTE_SNAPSHOT_COMMANDS_SELECTION_H

#include "commands/apply/scope.h"
#include "kinds/nexthop_object.h"
#include "kinds/rule.h"
#include "kinds/state_sections.h"
#include "snapshot/file.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace state_filter {

using apply_scope::scope;

// The selection a file records (every protocol and table when it has none).
scope of_file(const snapshot_file::decoded& file);

// The selection section of a file saved with `s`.
snapshot_file::selection to_file(const scope& s);

// What the command line asked and what FILE holds, both: `out`, or the
// whole one-line reason they share nothing ("FILE holds table 100 only
// (saved with --table 100); --table 200 takes none of it").
std::string within_file(const scope& asked, const snapshot_file::decoded& file, const std::string& path, scope& out);

// A route payload's table (RTA_TABLE, else rtm_table), protocol and nexthop
// object (0 for none).
struct route_marks {
    uint32_t table = 0;
    uint8_t protocol = 0;
    uint32_t nhid = 0;
};
route_marks marks_of(std::span<const unsigned char> payload);

bool takes(const scope& s, const route_marks& route);
// takes() of a route payload's marks; a route taken adds the object it
// uses (if any) to `used`.
bool takes_route(const scope& s, std::span<const unsigned char> payload, std::unordered_set<uint32_t>& used);
bool takes(const scope& s, const policy_rule::rule& rule);
// `used`: the objects routes taken use (see add_members); looked at only
// when `s` names tables.
bool takes(const scope& s, const nexthop_object::object& object, const std::unordered_set<uint32_t>& used);

// Adds to `used` the members of the groups it holds, of `objects`.
void add_members(const std::vector<nexthop_object::object>& objects, std::unordered_set<uint32_t>& used);

// Keeps of `records` (a routes section) only the routes `s` takes, adding
// the objects they use to `used`. Only the places go: payload(i) and
// interfaces(i) read as before, the bytes stay (for reading, not encoding).
void narrow_routes(const scope& s, snapshot_file::route_records& records, std::unordered_set<uint32_t>& used);
// The same for both route sections of a file, its IPv6 routes' deadlines
// following them.
void narrow_routes(const scope& s, snapshot_file::decoded& file, std::unordered_set<uint32_t>& used);

// Keeps of a file's objects and rules, or of the live ones, what `s` takes;
// `used` as for takes(), members added.
void narrow(const scope& s, state_sections::saved_state& state, std::unordered_set<uint32_t> used);
void narrow(const scope& s, state_sections::live_state& state, std::unordered_set<uint32_t> used);

// The records of a nexthops or rules section (`rules` tells which) that `s`
// takes, made again: what save writes.
snapshot_file::route_records kept_records(const scope& s, const snapshot_file::route_records& records, bool rules,
                                          std::unordered_set<uint32_t> used);

}  // namespace state_filter

#endif
