// SPDX-License-Identifier: MIT
// The watch's model of the live routing state: every route by place, the
// nexthop objects by id, the rules in the kernel's order and the links,
// read whole once and kept up to date by each notification. A change is
// said in diff's words and signs: '+' now on the host, '-' gone from it,
// '~' the same place, id or priority with other contents. No I/O but the
// dumps of read_model.
#ifndef ROUTE_SNAPSHOT_WATCH_MODEL_H
#define ROUTE_SNAPSHOT_WATCH_MODEL_H

#include "kinds/interfaces.h"
#include "kinds/nexthop_object.h"
#include "kinds/route/payload.h"
#include "kinds/rule.h"
#include "live/monitor.h"
#include "live/routes.h"
#include "snapshot/file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct nlmsghdr;

namespace watch_model {

using payload = std::vector<unsigned char>;

struct place_hash {
    size_t operator()(const route_payload::place_key& k) const;
};

// The routes of each place, in the kernel's order.
using route_places = std::unordered_map<route_payload::place_key, std::vector<payload>, place_hash>;

struct model {
    std::vector<uint8_t> families;  // the address families watched (AF_INET, ...)
    route_places routes;
    size_t route_count = 0;
    std::map<uint32_t, nexthop_object::object> nexthops;  // by id
    std::vector<policy_rule::rule> rules;                 // every watched family's, in the kernel's order
    live_monitor::link_table links;

    bool watches(uint8_t family) const;
    // The links' names, valid while the model lives and its links stay.
    interfaces::names names() const;
};

// Reads the whole state of `m.families` into `m` (its families kept). ""
// or what failed.
std::string read_model(model& m, live_routes::diagnostics log);

enum class item { route, nexthop, rule };

// One change, worded as diff words it.
struct change {
    char sign = '=';
    item what = item::route;
    route_payload::place_key place;  // a route's
    uint32_t key = 0;                // a nexthop object's id, a rule's priority
    uint8_t family = 0;              // a route's or a rule's address family
    std::string text;                // diff's line, escaped, without its end
    std::string json;                // diff's JSON object
};

// What a notification asks of the model beyond its own change: the kernel
// flushes routes and nexthop objects without a notification when a link
// goes down or away, an address goes, or a nexthop object goes.
struct effects {
    bool redump = false;
    // An IPv6 route gained or lost one nexthop of several: the kernel's
    // notification names that nexthop, or the whole route in an order of
    // its own. The state is read again, and the change reported as its
    // sender's.
    bool reread = false;
    uint32_t reread_sender = 0;
};

// Applies one notification (any routing netlink message) to the model and
// appends the changes it made. A notification the model holds already (a
// route added that is there) changes nothing.
void apply(model& m, const nlmsghdr* h, std::vector<change>& out, effects& e);

// The changes from `before` to `after`: routes place by place, then nexthop
// objects, then rules.
void compare(const model& before, const model& after, std::vector<change>& out);

// A list of routes as a snapshot file's records, each with the names of its
// interfaces that `names` has.
void append_record(snapshot_file::route_records& records, std::span<const unsigned char> p,
                   const interfaces::names& names);

// Diff's changes between the routes of one place: `before` (records of a
// file or of the model) and `after` (the model's), in diff's pairing.
void compare_place(const snapshot_file::route_records& before, bool by_name, const std::vector<payload>& after,
                   const interfaces::names& after_names, const std::function<void(change&&)>& emit);

// The changes of the objects and rules, as state_sections says them; the
// model's rules of `rule_family` only (0: every family's).
void compare_sections(const std::vector<nexthop_object::object>& saved_nexthops, bool has_nexthops,
                      const std::vector<policy_rule::rule>& saved_rules, bool has_rules, uint8_t rule_family,
                      const model& m, const std::function<void(change&&)>& emit);

// The place of a decoded route, as place_of reads it from the payload.
route_payload::place_key place_of(const route_payload::route_info& r);

}  // namespace watch_model

#endif
