// SPDX-License-Identifier: MIT
// The restore of a checked snapshot file.
//
// Places: the kernel keys a route by table, destination and prefix length,
// tos and metric, and one key (a place) may hold several routes, in order
// (`ip route append`). A place's first saved route is sent with
// NLM_F_CREATE|NLM_F_EXCL, each later one with NLM_F_CREATE|NLM_F_APPEND,
// and only once every route before it in its place is in: so the kernel ends
// with the saved list in the saved order.
//
// Rounds: each round sends, for every place, its next route, all of them in
// one pipelined batch: routes without a gateway first, then the others, each
// group in file order (the kernel handles one socket's requests in order, so
// a gateway route sent earlier in the batch is there for a later route).
// Routes that failed are sent again in the next round as long as the round
// before added a route; once a round adds none, their failure is final and
// the later routes of their places are not sent.
//
// Held places: before the first round, one reading of the live places (a
// dump of their keys, then one of the routes of the places the file shares
// with the host) judges each place's routes position by position: the
// routes at its start that the host holds as saved are already present and
// not sent, since the kernel checks a route's gateway before it looks for
// the route and may refuse one it holds. Sending starts at the first
// position that is missing. A place whose live routes are not the file's
// cut short (some position holds another route) gets nothing: the kernel
// forwards by a place's first route, and a route added behind another
// owner's would not be the one in use. Its routes at their saved positions
// are already present, every other one fails as held by a different route.
//
// EEXIST: the place is held. After the batch one dump of the live table
// compares, by fields, the live route at the same position of the place with
// the saved one: the same route is "already present", any other a failure
// that names the difference. Restore never replaces a route.
//
// The host's interfaces, the kernel and the comparison are passed in, so
// that all of it can be exercised without the kernel.
#ifndef ROUTE_SNAPSHOT_ROUTE_RESTORE_H
#define ROUTE_SNAPSHOT_ROUTE_RESTORE_H

#include "commands/apply/scope.h"
#include "kinds/kind.h"
#include "live/routes.h"
#include "netlink/netlink.h"
#include "kinds/route/kernel_made.h"
#include "kinds/route/payload.h"
#include "kinds/route/rewrite.h"
#include "kinds/route/words.h"
#include "text/progress.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace route_restore {

inline constexpr uint32_t NO_ROUTE = UINT32_MAX;

using route_payload::place_key;

// What the order of a restore depends on.
struct route_facts {
    place_key place;
    bool needs_gateway = false;  // a gateway, a nexthop's gateway, or a nexthop object
    bool by_kernel = false;      // protocol kernel
};

// The facts of one payload (rtmsg and attributes); its place as
// route_payload::place_of reads it.
route_facts facts_of(std::span<const unsigned char> payload);

// The places of a file, as index links between its routes.
struct plan {
    std::vector<uint32_t> next;      // per route: the route after it in its place, or NO_ROUTE
    std::vector<uint32_t> position;  // per route: 0 for the first of its place, 1 for the next ...
    std::vector<uint32_t> first;     // the first route of every place, in file order
};
plan make_plan(std::span<const route_facts> facts);

// Sorts routes into install order: those without a gateway first, then the
// others, each group in file order.
void install_order(std::vector<uint32_t>& routes, std::span<const route_facts> facts);

// The saved routes, as the file holds them.
struct saved_routes {
    size_t count = 0;
    bool by_name = true;  // false: a version 1 file, whose interfaces are taken by index
    std::function<std::span<const unsigned char>(size_t route)> bytes;
    // Fills `out` (cleared first) with the interfaces route `route` names,
    // each index once in the order they first appear.
    std::function<void(size_t route, std::vector<route_rewrite::saved_interface>& out)> names;
};

// This host's interfaces as they are now.
struct host_interfaces {
    interfaces::indexes index_of;  // name -> index, 0 for none
    interfaces::names name_of;     // index -> name, "" for none
};

// The host's interfaces as one read of its links gave them; valid while
// `links` lives.
host_interfaces interfaces_of(const interfaces::name_table& links);

using ack_fn = std::function<void(size_t index, const rtnl::ack& answer)>;
using route_fn = std::function<void(std::span<const unsigned char> payload)>;

// The kernel as restore uses it.
struct kernel {
    // Sends the requests in order, pipelined (rtnl::send_batch).
    std::function<rtnl::batch_result(const rtnl::request* requests, size_t count, const ack_fn& on_ack)> send;
    // Hands every live route (rtmsg onward) to `each`, in the kernel's
    // order. "" or what went wrong.
    std::function<std::string(const route_fn& each)> routes;
    // Fills the ids of the nexthop objects the host has. "" or what went wrong.
    std::function<std::string(std::vector<uint32_t>& ids)> nexthop_ids;
    // Fills the IPv4 addresses the host holds now. "" or what went wrong;
    // when unset, the host holds none.
    std::function<std::string(kernel_made::host_addresses& out)> addresses;
};

// The kernel behind the session's socket (extended acks on), with at most
// `window` requests in flight; sending stops once *stop is set. Its routes
// and addresses are those of `family`.
kernel netlink_kernel(live_routes::session& s, size_t window, const volatile std::sig_atomic_t* stop,
                      uint8_t family = AF_INET);

// What differs between a saved route and a live one of the same place, in
// diff's words ("gateway 192.0.2.1 -> 192.0.2.99"); "" when they are the
// same route (kernel-only flags ignored, interfaces by name).
using difference_fn =
    std::function<std::string(std::span<const unsigned char> saved, const interfaces::names& saved_names,
                              std::span<const unsigned char> live, const interfaces::names& live_names)>;

// The comparison of route_diff::difference_text.
difference_fn as_diff_says();

struct options {
    // Send the routes the kernel makes again by itself too: the routes of
    // an address the host does not hold now (kernel_made). Every other
    // missing route is sent, whatever its protocol.
    bool include_kernel = false;
    // Set (by a signal handler): no further request is sent; the verdicts of
    // those sent are written, then the summary.
    const volatile std::sig_atomic_t* stop = nullptr;
    // Moved by each route's verdict, where given.
    progress_report::meter* progress = nullptr;
};

using kinds::totals;

// Restores every route, writing one line a route once its verdict is final,
// in blocks as the answers come in:
//   "<route>: added"
//   "<route>: already present"
//   "<route>: left to the kernel (it comes back with 10.0.0.1 on v0)"
//   "<route>: failed: Invalid argument (Invalid prefsrc address)"
//   "<route>: failed: no interface NAME"           (not sent)
//   "<route>: failed: nexthop object N does not exist"
//   "<route>: failed: a different route holds its place: gateway A -> B"
//   "<route>: not added: the route before it in its place failed"
// <route> is the copy as sent, named whole (route_words::describe).
totals restore(const saved_routes& file, const host_interfaces& host, const kernel& k, const difference_fn& differ,
               const options& opt, std::FILE* out);

// Writes what restore would do, in the order it would send, without
// sending: "would add <route>" (each interface as "NAME (index N, saved as
// M)"), "would keep <route>: already present", "would leave <route> to the
// kernel", "<route>: would fail: <why>" for what can be known without
// sending (no interface, no nexthop object, a different route in its
// place), or "<route>: would not be added: the route before it in its place
// would fail". The totals count what the restore would (failed, not_added).
totals dry_run(const saved_routes& file, const host_interfaces& host, const kernel& k, const difference_fn& differ,
               const options& opt, std::FILE* out);

// `route_snapshot restore [-4] [-6] [--dry-run] [--include-kernel] FILE`:
// checks FILE, reads this host's interfaces once, then restores (or lists
// what it would do) the sections FILE holds of the families taken (`inet`,
// `inet6`), and writes the summary: the IPv6 routes' as "inet6 routes: ...",
// the IPv4 routes' last.
//
// IPv6 routes the kernel makes from a link's MAC address (the local routes
// of link-local addresses) are left to the kernel; routes that expire (a
// router's, proto ra) are left alone unless `include_kernel`, and then sent
// with the seconds they had left when saved (RTA_EXPIRES). Returns the exit status: 0 every route added
// or already present (or would be), 1 any failed or not added (or would
// be), and also a restore refused for want of CAP_NET_ADMIN (one line,
// before anything is sent); 2 a file that cannot be used, and a dry run
// that cannot read the live table.
// With `asked` (--table, --proto), only the part of FILE it takes (see
// commands/selection.h); the host's other routes stay as they are, as ever.
int run(const std::string& path, bool dry_run, bool include_kernel, bool inet, bool inet6,
        const apply_scope::scope& asked);

// Stops a restore on SIGINT and SIGTERM for its lifetime: the first of
// them sets `flag` (and nothing else), a second one acts as if there were no
// handler; the previous handlers come back after it.
struct stop_on_signals {
    stop_on_signals();
    ~stop_on_signals();
    stop_on_signals(const stop_on_signals&) = delete;
    stop_on_signals& operator=(const stop_on_signals&) = delete;
    static volatile std::sig_atomic_t flag;

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

}  // namespace route_restore

#endif
