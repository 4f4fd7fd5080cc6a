// SPDX-License-Identifier: MIT
// The plan of `route_snapshot apply`: the requests that make the live state
// equal to a snapshot within a scope, in make-before-break order. Pure: both
// states come in as items, and the plan names items by their index.
//
// Items are keyed as the kernel keys them:
//   route   IPv4: table, destination, prefix length, tos, metric: a place,
//           holding an ordered list (the first route is the one in use).
//           IPv6: table, destination, source prefix (`from`), metric (0 is
//           stored as 1024): a place whose gateway routes join one
//           multipath route, the others standing beside it; the kernel
//           decides where an entry stands, so only which entries the place
//           holds is compared
//   object  nexthop id
//   rule    its priority, holding an ordered list (the kernel adds a rule
//           last among its priority; identical rules may stand side by side)
// Contents compare as opaque bytes that the caller makes comparable
// (interfaces by name, kernel-only flags cleared).
//
// The order of the steps:
//   1. objects whose shape changes deleted (their routes go with them)
//   2. rules whose action ends lookups deleted (the kernel checks a new
//      route's gateway through the rules)
//   3. places whose routes need no gateway
//   4. objects added and replaced (members before the groups that use them)
//   5. places with gateway routes
//   6. places whose route to a link goes or changes kind
//   7. rules added, then the other rules deleted
//   8. routes deleted (gateway routes first)
//   9. objects deleted (groups before their members)
//  10. stale routes deleted: the kernel keeps a route whose gateway is no
//      longer reachable but would refuse to make it again
#ifndef ROUTE_SNAPSHOT_APPLY_PLAN_H
#define ROUTE_SNAPSHOT_APPLY_PLAN_H

#include "commands/apply/scope.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace apply_plan {

enum class kind : uint8_t { object, route, rule };

// An item refers to bytes it does not own (its record's payload, or what
// the side that made it keeps): it is small, as a plan holds two per route.
struct item {
    std::string_view key;      // the kernel's key, as bytes
    std::string_view content;  // compared whole
    // route: what the kernel compares when a delete request names it (its
    // type, scope, protocol, source), then its metrics (sorted, type << 32
    // | value) and per nexthop its device, gateway and realm, as
    // route_facts() lays them out; a delete takes the first route of the
    // place that matches these. object: the ids of its group and its shape
    // (what a replace cannot change: single or group, its type), as
    // object_facts() lays them out.
    std::string_view facts;
    std::string_view text;  // how a plan line names it; a route's is made when it is needed
    uint32_t table = 0;     // route: its table; rule: the table its action looks up, 0 for none
    uint32_t nhid = 0;      // route: the object it uses, 0 for none; object: its id
    uint32_t priority = 0;  // rule: its priority, the list it stands in
    // IPv6 route that expires: the seconds left (a file's by the deadline
    // it says), -1 once its lifetime ran out, 0 for one that does not. Its
    // request carries RTA_EXPIRES last.
    int32_t expires = 0;
    kind what = kind::route;
    uint8_t family = 2;  // AF_INET or AF_INET6
    uint8_t protocol = 0;
    bool needs_gateway : 1 = false;  // route: installed after the routes without one
    bool blocks : 1 = false;         // rule: its action ends a lookup (blackhole, unreachable, prohibit)
    bool stale : 1 = false;          // live route: its gateway is no longer reachable, so it cannot be made again
    bool multipath : 1 = false;
    // Of protocol kernel, and the kernel does not make it again by itself
    // (kinds/route/kernel_made.h: not a route of an address the host lacks):
    // a file's such item is added when the host has none with its key, in
    // any scope; items of protocol kernel are never deleted or replaced
    // without --include-kernel.
    bool kernel_never_remakes : 1 = false;
    // IPv6 route: a gateway route that joins the multipath route of its
    // place (an NLM_F_REPLACE takes that route, all its legs at once).
    bool ecmp : 1 = false;
    // IPv6 route the kernel makes with its links and addresses (fe80::/64,
    // multicast ff00::/8, local and anycast routes): never in scope.
    bool kernels_own : 1 = false;
};

// A route's facts: its selector, its metrics and its nexthops (each as
// device, gateway length, gateway, realm).
std::string route_facts(std::string_view selector, std::span<const uint64_t> metrics,
                        std::span<const std::string> hops);
std::string_view selector_of(const item& route);
// The nexthops' run: each one's length (2 bytes), then its bytes.
std::string_view hops_of(const item& route);
// The first nexthop of such a run, "" when it has none.
std::string_view first_hop(std::string_view hops);
size_t hop_count(std::string_view hops);
// Whether every metric of `request` is one of `route`'s.
bool metrics_include(const item& route, const item& request);

// An object's facts.
std::string object_facts(std::span<const uint32_t> members, std::string_view shape);
std::vector<uint32_t> members_of(const item& object);
std::string_view shape_of(const item& object);

// The kinds of item the file holds a section of. A kind the file lacks is
// not managed: neither compared nor changed.
struct sections {
    bool routes = true;
    bool objects = false;
    bool rules = false;
    bool routes6 = false;
    bool rules6 = false;
    // The families taken (-4, -6): the routes and rules of another family
    // are not managed, whatever sections the file holds.
    bool inet = true;
    bool inet6 = true;
};

enum class operation : uint8_t {
    add,      // NLM_F_CREATE|NLM_F_EXCL: the first of its place, or an object, or a rule
    prepend,  // NLM_F_CREATE: in front of the routes of its place
    append,   // NLM_F_CREATE|NLM_F_APPEND: behind the routes of its place (a rule: behind those of its priority)
    replace,  // NLM_F_REPLACE: the first route of the place, or the object of that id, changes in place
    remove,   // RTM_DEL*: exactly this live item
};

struct step {
    operation op = operation::add;
    kind what = kind::route;
    size_t file = SIZE_MAX;  // add, append, replace: the file's item
    size_t live = SIZE_MAX;  // replace, remove: the live item
};

// Why items were left out.
enum class reason : uint8_t {
    protocol,       // its protocol is not in scope (value: the protocol)
    table,          // its table is not in --table (value: the table)
    family,         // a route or rule of a family not taken, or a route of another family (value: the family)
    no_section,     // the file holds no section of its kind (value: a route's or rule's family)
    kernels_own,    // an IPv6 route the kernel makes with its links and addresses
    expiring,       // a route that expires, and protocol ra is not in scope
    expired,        // a file's route that expires, and its lifetime has run out
    unused_object,  // with --table: no in-scope route uses the object
    no_table,       // with --table: a rule whose action looks up no table
};

struct left_out {
    kind what = kind::route;
    reason why = reason::protocol;
    uint32_t value = 0;
    size_t live = 0;  // live items left out for this reason
    size_t file = 0;  // the file's items left out for this reason
    size_t both = 0;  // of those, the items on both sides: a file's item equal to a live one
};

// A change of an object that apply will not make: out-of-scope live items
// use the object.
struct refusal {
    bool place = false;         // a place whose order cannot be reached (object: one of its routes in scope)
    bool replacing = false;     // else deleting
    size_t object = SIZE_MAX;   // the live object
    std::vector<size_t> users;  // the live items out of scope that use it
    bool joins = false;         // place: the file's gateway routes would join `object`, a multipath route out of scope
};

struct plan {
    std::vector<step> steps;
    std::vector<left_out> left;       // one entry per (kind, reason, value), in first-seen order
    std::vector<refusal> refusals;    // changes apply will not make
    std::vector<bool> live_in_scope;  // per live item
    std::vector<bool> file_in_scope;  // per file item
    // The last steps that cannot be undone (deletes of stale routes): they
    // are sent only once every other step succeeded.
    size_t final_steps = 0;
};

// The plan that makes the in-scope part of `live` equal to the in-scope part
// of `file`. Deleting or replacing an object that an out-of-scope live item
// uses (directly or through a group) is not planned but refused, naming the
// users. `live` also carries what no section manages (routes of other
// families), so that the users of an object are all known.
plan make(const std::vector<item>& file, const std::vector<item>& live, const apply_scope::scope& scope,
          const sections& managed);

// Whether an item is in scope as make() first judges it: before --table
// narrows the objects to those in use, and before the file's items of
// protocol kernel that the host lacks are taken in.
bool owns(const item& it, const apply_scope::scope& scope, const sections& managed, bool from_file);

// "replacing nexthop object 6 would also change what is out of scope: TEXT,
// TEXT and 3 more", naming at most five users.
std::string refusal_text(const refusal& r, const std::vector<item>& live);

// "left alone: 3 routes of protocol bird (live 2, file 1), ..." per entry,
// each item counted once (one on both sides is one item),
// one a line; `name` gives the words of a reason. Without `whole_families`,
// the items of a family or kind left alone whole (by -4/-6, or a section the
// file lacks) are left to the caller, which names them once.
std::string left_out_text(const plan& p, bool whole_families = true);

}  // namespace apply_plan

#endif
