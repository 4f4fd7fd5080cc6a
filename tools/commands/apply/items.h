// SPDX-License-Identifier: MIT
// The two sides of an apply (a snapshot file's state and the live one) as
// the plan's items: routes, nexthop objects and rules, each with the request
// that would make it on this host. Also the live read and the undo file's
// snapshot of what is in scope.
#ifndef ROUTE_SNAPSHOT_APPLY_ITEMS_H
#define ROUTE_SNAPSHOT_APPLY_ITEMS_H

#include "commands/apply/plan.h"
#include "kinds/route/kernel_made.h"
#include "kinds/interfaces.h"
#include "live/routes.h"
#include "netlink/netlink.h"
#include "snapshot/file.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace apply_items {

// Bytes that stay where they were put while the store lives: the items'
// keys, facts and texts, and the requests made for them where a record's
// payload is not one.
class byte_store {
public:
    std::string_view keep(std::string_view bytes);
    void clear();

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;  // of the last block
    size_t size_ = 0;  // of the last block
};

// One side: its records, by kind, and the items made of them. The items
// refer to the records and to `store`.
struct side {
    snapshot_file::route_records routes;     // IPv4
    snapshot_file::route_records v6_routes;  // IPv6 (live: also read as users of nexthop objects)
    snapshot_file::route_records nexthops;
    snapshot_file::route_records rules;
    snapshot_file::route_records rules6;
    std::vector<snapshot_file::deadline> deadlines6;  // a file's: when its IPv6 routes that expire do
    bool by_name = true;                              // the records name their interfaces (a version 1 file does not)
    apply_plan::sections sections;

    byte_store store;
    std::vector<apply_plan::item> items;
    std::vector<uint32_t> record;  // per item: its record in the records of its kind
    // The items no request can make here, in item order, with why.
    std::vector<std::pair<size_t, std::string>> unusable;

    // Why no request can make item i here, "" when one can.
    std::string_view why_unusable(size_t i) const;
};

// The places a verification compares item by item, by a hash of their
// key; the routes of every other place it compares by a digest.
struct places_in_full {
    std::vector<uint64_t> hashes;  // sorted

    bool contains(std::string_view key) const;
};

// The state a snapshot file holds.
side from_file(snapshot_file::decoded&& file);

// Makes the items of a side. A route's content is the request that would
// put it in place on this host (interfaces by their names now, flags only
// the kernel sets cleared), an object's and a rule's the request that would
// create it, so that equal contents are equal items.
// With `held` (the file's side), the items of protocol kernel that the
// kernel does not make again by itself are marked kernel_never_remakes;
// with `only`, the IPv4 routes outside its places get no item.
void make_items(side& s, const interfaces::indexes& index_of, const kernel_made::host_addresses* held = nullptr,
                const places_in_full* only = nullptr);

// Gives the live items a plan's refusals name their text, in the words of `ip`.
void name_refused(side& live, const apply_plan::plan& p);

// How a plan line names item i, in the words of `ip`.
std::string text_of(const side& s, size_t i);

// The plan's lines: "+ ITEM", "- ITEM", "~ ITEM (what changes, now -> then)",
// not escaped.
std::string plan_text(const apply_plan::plan& p, const side& file, const side& live);
std::string step_text(const apply_plan::step& s, const side& file, const side& live);

// A step as apply --json gives it: the action ("add", "delete" or
// "replace"), the item's kind ("route", "nexthop", "rule"), the item in the
// plan's words (raw, for JSON), for a replace what changes ("" when the
// words cannot say), and a note on why a step stands where it does.
struct step_parts {
    std::string_view action;
    std::string_view kind;
    std::string item;
    std::string change;
    std::string note;
};
step_parts parts_of(const apply_plan::step& s, const side& file, const side& live);

// The plan as one JSON array of {"action", "kind"[, "family"], "item"[,
// "change"][, "note"]}; a route's and a rule's "family" is "inet" or
// "inet6".
std::string plan_json(const apply_plan::plan& p, const side& file, const side& live);

// The requests of a plan's steps; `storage` keeps the payloads made for them.
std::vector<rtnl::request> requests(const apply_plan::plan& p, const side& file, const side& live,
                                    std::vector<std::vector<unsigned char>>& storage);

// The live state and the names of this host's interfaces.
struct host {
    live_routes::session session;
    interfaces::name_table links;
    interfaces::index_table index_by_name;
    kernel_made::host_addresses addresses;  // the IPv4 addresses it holds
};

// The places of the routes a plan's steps act on, and those of every route
// through a nexthop object on either side (so that the users of each
// object are all compared).
places_in_full touched_places(const apply_plan::plan& p, const side& file, const side& live);

// A digest of the IPv4 route records of `s` outside `in_full` that are of
// a table in `scope` or of protocol kernel: each one's payload and
// interface names, in the order the kernel gave them.
uint64_t routes_digest(const side& s, const places_in_full& in_full, const apply_scope::scope& scope);

// Reads the live state of the kinds `managed` names (IPv4 routes always;
// the IPv6 routes too when objects are managed, as users of objects) and
// makes its items; with `only`, the IPv4 routes outside its places get none.
// Returns "" or what failed.
std::string read_live(host& h, side& live, const apply_plan::sections& managed, bool verbose,
                      const places_in_full* only = nullptr);

// The live items in scope, as a whole snapshot file.
std::vector<unsigned char> in_scope_snapshot(const side& live, const apply_plan::plan& p);

}  // namespace apply_items

#endif
