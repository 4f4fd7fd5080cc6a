// SPDX-License-Identifier: MIT
// `route_snapshot diff FILE`: a saved table against the live one, by place.
// A place is the kernel's key of a route (table, destination and prefix
// length, tos, metric); several routes can share one (`ip route append`),
// in an order the kernel keeps. No I/O: the saved routes come as a file's
// records, the live ones one place at a time, as a dump hands them out.
#ifndef ROUTE_SNAPSHOT_ROUTE_DIFF_H
#define ROUTE_SNAPSHOT_ROUTE_DIFF_H

#include "kinds/difference.h"
#include "kinds/route/payload.h"
#include "kinds/route/words.h"
#include "snapshot/file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace route_diff {

// Every field in which two routes of one place differ, in a fixed order:
// type, gateway, device, source, protocol, scope, nhid, nexthops, metrics,
// flags, realms, encap (its contents, in ip's words), pref, expires
// (whether the route expires, not the seconds left); nexthop lists of one
// length differ as "nexthop N" for each nexthop that does, others as
// "nexthops". A route through a nexthop object (nhid) compares by its own
// attributes and the id: the gateway, device, nexthops and encap the kernel
// dumps on it are the object's. Flags only the kernel sets
// (route_payload::KERNEL_ONLY_FLAGS) are ignored; interfaces compare by the
// names `*_names` give, or as "if<index>" where a side has none (a version
// 1 file, whose interfaces compare by index, passes none for both sides).
std::vector<field_difference> differences(const route_payload::route_info& saved, const interfaces::names& saved_names,
                                          const route_payload::route_info& live, const interfaces::names& live_names);

// What differs, as diff says it: "gateway 10.0.0.2 -> 10.0.0.3, device v0 ->
// v1", "(none)" for an absent value, names raw (escape for a terminal);
// "" when the two are the same route.
std::string difference_text(const route_payload::route_info& saved, const interfaces::names& saved_names,
                            const route_payload::route_info& live, const interfaces::names& live_names);

// The kernel's key of a route: "10.0.0.0/24 tos 0x10 table 100 metric 5",
// "2001:db8::/48 from 2001:db8:99::/64 metric 1024".
std::string key_text(const route_payload::route_info& route);

struct change {
    char kind = '=';                      // '-' only in FILE, '+' only live, '~' same place, other contents or order
    route_payload::route_info key_route;  // the route whose place this is (FILE's for '-' and '~')
    std::string route;                    // '-' and '+': the whole route; '~': its place (key_text)
    std::vector<field_difference>
        differences;  // '~' only; "order" when the place holds the same routes in another order
};

// The comparison, fed the live routes as the dump hands them out and asked
// for the changes at the end. Memory: FILE's records, an index of their
// places and one mark per record, and the changes; the live routes are
// looked at once each and not kept.
//
//   route_diff::comparison diff(file.routes, by_name, links.lookup());
//   for each live route: diff.add_live(payload);   // in dump order
//   diff.finish(emit);                             // every change, in order
class comparison {
public:
    // `by_name`: FILE holds interface names (version 2 and later); without
    // them interfaces compare by index. `live_names` names the host's
    // interfaces, for as long as the comparison lives.
    comparison(const snapshot_file::route_records& file, bool by_name, interfaces::names live_names);
    ~comparison();
    comparison(const comparison&) = delete;
    comparison& operator=(const comparison&) = delete;

    // One live route, in the dump's order.
    void add_live(std::span<const unsigned char> payload);

    // Hands every change to `emit`: FILE's routes in file order ('-' and
    // '~', a place's order change at its first route), then the live
    // routes that FILE lacks in live order ('+'). Under one place, equal
    // routes pair off first, then the rest in order. Returns the number of
    // changes.
    template <typename F>
    size_t finish(F&& emit)
    {
        return finish_with([](const change& c, void* e) { (*static_cast<F*>(e))(c); }, &emit);
    }

    struct state;

private:
    size_t finish_with(void (*emit)(const change&, void*), void* context);
    std::unique_ptr<state> s_;
};

// FILE's IPv6 routes as diff compares them: without the local routes of
// IPv6 link-local addresses (kernel_made::of_a_link_local_address), which
// follow each link's MAC address and which `left_out` counts (the live side
// leaves them out as it streams); a route that expires says the time it has
// left now (by its saved deadline), below 0 once that ran out.
snapshot_file::route_records without_link_local_locals(const snapshot_file::decoded& file, size_t& left_out);
// The same made of FILE's own records, in place, without a copy: FILE is
// left without IPv6 routes and deadlines.
snapshot_file::route_records take_compared6(snapshot_file::decoded& file, size_t& left_out);

// One line a change: "- ROUTE", "+ ROUTE", "~ KEY: gateway A -> B, device
// v0 -> v1"; "(none)" for a value that is absent. Names escaped with
// text_escape::escape_control.
void append_text(std::string& out, const change& c);

// One JSON object of a change, without a line end: {"change": "-",
// "family": "inet" or "inet6", "dst": ..., "from": ... (a source prefix,
// where the route has one), "table": ..., "tos": ..., "metric": ..., "route": ..., and for '~'
// "differences": [{"what": ..., "file": ..., "live": ...}]}; "route", "file"
// and "live" texts that are not UTF-8 get a key NAME_hex with their bytes
// beside them.
void append_json(std::string& out, const change& c);

}  // namespace route_diff

#endif
