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

// For the tests: when set and true, read_compared takes each live route as
// a place of its own, as if every place came in pieces. The installed tool
// leaves it null; the build the apply tests run sets it
// (tests/route_snapshot/apply_pause.cpp).
extern bool (*every_route_apart)();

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

    // A file's: its IPv4 routes by place (see read_compared), made once:
    // per record the high bits of its place key's hash and the record in
    // the low bits, sorted; and where each bucket of the top bits begins.
    std::vector<uint64_t> by_place;
    std::vector<uint32_t> by_bucket;
    unsigned bucket_bits = 1;
    // A live side read by read_compared for an undo file: every IPv4 route
    // in scope and those that share a place with one, in the kernel's order.
    // Per undo route: whether it is of a place that differs, which the
    // plan's scope judges (the live side's record of it, in order).
    snapshot_file::route_records undo_routes;
    std::vector<bool> undo_judged;
    bool has_undo_routes = false;
};

// The state a snapshot file holds.
side from_file(snapshot_file::decoded&& file);

// Makes the items of a side. A route's content is the request that would
// put it in place on this host (interfaces by their names now, flags only
// the kernel sets cleared), an object's and a rule's the request that would
// create it, so that equal contents are equal items.
// With `held` (the file's side), the items of protocol kernel that the
// kernel does not make again by itself are marked kernel_never_remakes;
// with `only`, the IPv4 routes whose record it marks false get no item.
void make_items(side& s, const interfaces::indexes& index_of, const kernel_made::host_addresses* held = nullptr,
                const std::vector<bool>* only = nullptr);

// Gives the live items a plan's refusals name their text, in the words of `ip`.
void name_refused(side& live, const apply_plan::plan& p);

// How a plan line names item i, in the words of `ip`; `as_sent` for an
// item of the file, named as its request makes it.
std::string text_of(const side& s, size_t i, bool as_sent);

// The plan's lines: "+ ITEM", "- ITEM", "~ ITEM (what changes, now -> then)",
// not escaped.
std::string plan_text(const apply_plan::plan& p, const side& file, const side& live);
std::string step_text(const apply_plan::step& s, const side& file, const side& live);
// step_text, appended to `out`.
void append_step_text(std::string& out, const apply_plan::step& s, const side& file, const side& live);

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

// Reads the live state of the kinds `managed` names (IPv4 routes always;
// the IPv6 routes too when objects are managed, as users of objects) and
// makes its items. Returns "" or what failed.
std::string read_live(host& h, side& live, const apply_plan::sections& managed, bool verbose);

// read_live, but the IPv4 routes are compared with the file's as the dump
// streams: a place (table, prefix, tos, metric) whose live routes equal the
// file's, in order, each in `scope` and none through a nexthop object, gets
// neither a record nor an item, and the file's routes of it are marked
// false in `file_routes` (per record of file.routes; the others true), so
// that a plan of what is left is the plan of the whole. The kernel dumps a
// place's routes together; should one come in pieces, the whole state is
// read as read_live reads it. With `for_undo`, live.undo_routes gets what
// the undo file holds of the IPv4 routes.
std::string read_compared(host& h, side& live, side& file, const apply_scope::scope& scope,
                          const apply_plan::sections& managed, bool verbose, bool for_undo,
                          std::vector<bool>& file_routes);

// The live items in scope, as a whole snapshot file.
std::vector<unsigned char> in_scope_snapshot(const side& live, const apply_plan::plan& p);
// The same of a side read_compared read for an undo file, whose IPv4 routes
// it takes.
std::vector<unsigned char> undo_snapshot(side& live, const apply_plan::plan& p);

}  // namespace apply_items

#endif
