// SPDX-License-Identifier: MIT
// The lifetime of a route that expires (an IPv6 route learnt from a router
// advertisement, or added with `expires`). The kernel dumps the time such a
// route has left, in RTA_CACHEINFO's rta_expires (clock ticks); a snapshot
// file keeps that payload and, beside it, the route's deadline on the wall
// clock (snapshot_file::deadline), so that the route can be put back later
// with the time it has left then, or skipped once that has run out.
//
//   const uint64_t now = route_lifetime::now();
//   const route_lifetime::left l = route_lifetime::of_saved6(file, i, now);
//   if (l.expired) skip it, saying route_lifetime::reason(l, now);
//   else if (l.expires) send RTA_EXPIRES l.seconds;
#ifndef ROUTE_SNAPSHOT_ROUTE_LIFETIME_H
#define ROUTE_SNAPSHOT_ROUTE_LIFETIME_H

#include "snapshot/file.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace route_lifetime {

// The ticks a payload says its route has left: the first RTA_CACHEINFO's
// rta_expires, 0 when the route does not expire (or the payload has none),
// below 0 for a route past its time that the kernel has not taken away yet.
int32_t ticks_left(std::span<const unsigned char> payload);

// The wall clock, in seconds since 1970-01-01 UTC.
uint64_t now();

// The deadline of a route dumped with `ticks` left, the dump begun at
// `dumped` (wall clock): whole seconds, rounded down, so never later than
// the kernel's. A route past its time has the deadline `dumped`.
uint64_t deadline_at(uint64_t dumped, int32_t ticks);

// The deadlines of the routes of `routes` that expire, their dump begun at
// `dumped`.
std::vector<snapshot_file::deadline> deadlines_of(const snapshot_file::route_records& routes, uint64_t dumped);

// What a saved route has left at a time `now`.
struct left {
    bool expires = false;  // the route expires
    bool expired = false;  // and its time ran out: its deadline is not after `now`
    // For a route that expires and has not expired: the whole seconds it has
    // left (1 to 0xfffffffe, RTA_EXPIRES' range of finite lifetimes; the
    // kernel takes 0xffffffff for a route that never expires).
    uint32_t seconds = 0;
    // True when the file says the route's deadline; false for a file saved
    // before deadlines were, whose route has the seconds it had left when it
    // was saved (expired only if its time had run out then).
    bool from_deadline = false;
    uint64_t deadline = 0;  // from_deadline: the wall-clock second
};

// What a route of `payload` has left at `now`, its deadline `d` (null when
// the file names none).
left of(std::span<const unsigned char> payload, const snapshot_file::deadline* d, uint64_t now);

// The same for IPv6 route `i` of FILE.
left of_saved6(const snapshot_file::decoded& file, size_t i, uint64_t now);

// Why an expired route is skipped: "its lifetime ran out 75 seconds ago",
// "its lifetime had run out when it was saved".
std::string reason(const left& l, uint64_t now);

// The ticks the kernel would dump on the route at `now`: l.seconds as
// ticks, or, past the deadline, the time since it below 0, as the kernel
// gives it for an overdue route. 0 for a route that does not expire.
int32_t ticks_at(const left& l, uint64_t now);

// Writes `ticks` into the first RTA_CACHEINFO's rta_expires of `payload`
// (a route that has one), so that it reads as the kernel would dump it then.
void set_ticks(std::span<unsigned char> payload, int32_t ticks);

}  // namespace route_lifetime

#endif
