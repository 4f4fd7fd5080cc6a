// SPDX-License-Identifier: MIT
// The nexthop objects and policy rules of a snapshot beside its routes:
// what save reads into their sections, what show lists, what diff reports
// and what restore sends, with a verdict for each object and rule. A file
// without one of these sections (versions 1 and 2, or a version 3 file
// saved without it) leaves that kind alone in every command.
//
// Restore order: nexthop objects before the routes (groups after their
// members), the routes, then the rules by priority.
#ifndef ROUTE_SNAPSHOT_STATE_SECTIONS_H
#define ROUTE_SNAPSHOT_STATE_SECTIONS_H

#include "kinds/difference.h"
#include "kinds/kind.h"
#include "kinds/nexthop_object.h"
#include "kinds/rule.h"
#include "snapshot/file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace state_sections {

// The objects and rules of a checked file, in file order.
struct saved_state {
    bool has_nexthops = false;
    bool has_rules = false;
    bool has_rules6 = false;
    std::vector<nexthop_object::object> nexthops;
    std::vector<policy_rule::rule> rules;   // IPv4
    std::vector<policy_rule::rule> rules6;  // IPv6
};
saved_state saved_of(const snapshot_file::decoded& file);

// The live objects (their interfaces named by `names`), IPv4 rules and,
// with `inet6`, IPv6 rules.
struct live_state {
    std::string error;  // "" when every dump was whole
    std::vector<nexthop_object::object> nexthops;
    std::vector<policy_rule::rule> rules;
    std::vector<policy_rule::rule> rules6;
};
live_state read_live(const interfaces::names& names, bool inet6 = false);

// save: every live nexthop object, with the name of its interface, and every
// IPv4 rule, as records of their sections. "" or what failed (a dump, or an
// object that reads otherwise than the kernel would read it back).
std::string read_sections(const interfaces::names& names, snapshot_file::route_records& nexthops,
                          snapshot_file::route_records& rules);

// save: every live rule of `family` as a record of its section.
std::string read_rules(uint8_t family, snapshot_file::route_records& rules);

// show: one object or rule a line, in the words of `ip nexthop show` and
// `ip rule show`; with `json`, a JSON array of the objects ip -d -j prints.
void append_nexthops(std::string& out, const std::vector<nexthop_object::object>& objects, bool json);
void append_rules(std::string& out, const std::vector<policy_rule::rule>& rules, bool json);

// show -4 / -6: the objects of one family, as `ip -4 nexthop` lists them,
// and the groups whose members are of it (a group's members share one).
std::vector<nexthop_object::object> objects_of_family(const std::vector<nexthop_object::object>& objects,
                                                      uint8_t family);

// The JSON of every live object, as show lists it, by id: the nh_info of a
// route through an object, as `ip -d -j route show` has it. "" or what failed.
std::string object_json(const interfaces::names& names, std::map<uint32_t, std::string>& out);

// diff: nexthop objects match by id, rules by priority and content.
struct change {
    char kind = '=';            // '-' only in FILE, '+' only live, '~' the same id or priority, other contents
    const char* noun = "";      // the kind's: "nexthop", "rule"
    const char* key_name = "";  // the kind's: "id", "priority"
    uint32_t key = 0;           // the object's id, the rule's priority
    std::string item;           // '-' and '+': the whole object or rule; '~': "nexthop id N", "rule N"
    std::vector<field_difference> differences;  // '~' only
};
// The changes of the sections FILE holds: objects, then IPv4 rules, then
// IPv6 rules ("inet6 rule 100: ..."), each FILE's in file order ('-', '~'),
// then the live ones FILE lacks ('+').
std::vector<change> compare(const saved_state& file, const live_state& live);

// "- nexthop id 4 blackhole", "+ rule 100: from all lookup 5",
// "~ nexthop id 1: gateway 192.0.2.2 -> 192.0.2.9", names escaped; and the
// JSON object of a change: {"change", "kind", "family" (a rule's: "inet",
// "inet6"), "nexthop" or "rule" (the item), "id" or "priority", and for '~'
// "differences": [{"what", "file", "live"}]}.
void append_text(std::string& out, const change& c);
void append_json(std::string& out, const change& c);

// True when a change is of a rule, of either family.
bool of_a_rule(const change& c);

// What restore did or would do with the objects and rules.
using kinds::totals;

// Sends the requests on `fd` (pipelined, with extended acks), or with
// `fd` < 0 sends nothing: the dry run. Writes one line an item:
//   "nexthop id 1 via 192.0.2.2 dev v0 scope link: added"
//   "nexthop id 1 ...: already present"
//   "nexthop id 1 ...: failed: a different nexthop object holds id 1: gateway A -> B"
//   "nexthop id 3 dev v9 scope host: failed: no interface v9"
//   "rule 600: from all lookup 200: failed: a different rule holds its place: table 200 -> 201"
//   "rule 105: from all lookup main masquerade: added (not exactly: the kernel keeps no address of a nat rule)"
// and in a dry run "would add ...", "would keep ...: already present",
// "...: would fail: <why>". A dry run's `made` gets the ids of the objects
// it would add.
//
// The rules of one priority are an ordered list, as the routes of a place
// are: the kernel evaluates them in the order they were added and puts an
// added one last among them. So a priority gets rules added only when the
// host holds the file's rules of it cut short (the live rules there are
// the file's first ones, in order); otherwise its rules at their saved
// positions are already present and every other one fails. The kernel
// never makes its own rules (0, 32766, 32767) again once they are gone:
// they are restored like any other.
totals restore_objects(const std::vector<nexthop_object::object>& saved,
                       const std::vector<nexthop_object::object>& live, const interfaces::indexes& index_of, int fd,
                       std::FILE* out, std::vector<uint32_t>* made = nullptr);
totals restore_rules(const std::vector<policy_rule::rule>& saved, const std::vector<policy_rule::rule>& live, int fd,
                     std::FILE* out);

// "nexthop objects: 3 added, 1 already present, 0 failed" and "rules: ...",
// with "would be added" in a dry run.
std::string summary(const char* what, const totals& t, bool dry_run);

}  // namespace state_sections

#endif
