// SPDX-License-Identifier: MIT
// The watch's model of the live routing state: every route by place, the
// nexthop objects by id, the rules in the kernel's order and the links,
// read whole once and kept up to date by each notification. A change is
// said in diff's words and signs: '+' now on the host, '-' gone from it,
// '~' the same place, id or priority with other contents. No I/O but the
// dumps of read_model.
#ifndef ROUTE_SNAPSHOT_WATCH_MODEL_H
#define ROUTE_SNAPSHOT_WATCH_MODEL_H

#include "commands/watch/places.h"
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

struct place_hash {
    size_t operator()(const route_payload::place_key& k) const;
};

struct model {
    std::vector<uint8_t> families;  // the address families watched (AF_INET, ...)
    route_places routes;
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

// A whole read of the state compared with a model as it came: the read's
// links, objects and rules, and of its routes only the places that differ
// from the model's. The model's routes are looked at, not copied.
struct fresh_state {
    live_monitor::link_table links;
    std::map<uint32_t, nexthop_object::object> nexthops;  // by id
    std::vector<policy_rule::rule> rules;                 // in the kernel's order
    struct place {
        route_payload::place_key key;
        std::vector<uint32_t> routes;  // in `held`, in the kernel's order; none: the place is gone
    };
    std::vector<place> places;                                                  // in the read's order, then those gone
    std::unordered_map<route_payload::place_key, uint32_t, place_hash> by_key;  // of `places`
    std::vector<unsigned char> bytes;                                           // the routes of `places`
    std::vector<std::pair<size_t, size_t>> held;                                // offset, length in `bytes`

    interfaces::names names() const;
    std::vector<payload> routes_of(const place& p) const;
};

// Reads the whole state of `m.families`, its routes compared with `m`'s
// place by place as the dump hands them out. "" or what failed.
std::string read_against(const model& m, fresh_state& out, live_routes::diagnostics log);

// The changes from the model to the read: routes place by place, then
// nexthop objects, then rules.
void compare(const model& m, const fresh_state& f, std::vector<change>& out);

// The model takes the read's word: for one place, one object, the rules of
// one family, or everything (links included).
void take_place(model& m, const fresh_state& f, const route_payload::place_key& k);
void take_nexthop(model& m, const fresh_state& f, uint32_t id);
void take_rules(model& m, const fresh_state& f, uint8_t family);
void take_all(model& m, fresh_state&& f);

// A list of routes as a snapshot file's records, each with the names of its
// interfaces that `names` has.
void append_record(snapshot_file::route_records& records, std::span<const unsigned char> p,
                   const interfaces::names& names);

// Diff's changes between the routes of one place: `before` (records of a
// file or of the model) and `after` (the model's), in diff's pairing.
void compare_place(const snapshot_file::route_records& before, bool by_name, std::span<const payload> after,
                   const interfaces::names& after_names, const std::function<void(change&&)>& emit);

// The routes of one place of the model, for compare_place.
std::vector<payload> routes_at(const model& m, const route_payload::place_key& k);

// The changes of the objects and rules, as state_sections says them, from
// the saved ones to the live ones; the live rules of `rule_family` only (0:
// every family's).
void compare_sections(const std::vector<nexthop_object::object>& saved_nexthops, bool has_nexthops,
                      const std::vector<policy_rule::rule>& saved_rules, bool has_rules, uint8_t rule_family,
                      const std::vector<nexthop_object::object>& live_nexthops,
                      const std::vector<policy_rule::rule>& live_rules, const std::function<void(change&&)>& emit);

// The place of a decoded route, as place_of reads it from the payload.
route_payload::place_key place_of(const route_payload::route_info& r);

}  // namespace watch_model

#endif
