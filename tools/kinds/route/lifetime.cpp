// SPDX-License-Identifier: MIT
// The lifetime of a route that expires; see kinds/route/lifetime.h.
#include "kinds/route/lifetime.h"

#include "netlink/netlink.h"
#include "kinds/route/payload.h"
#include "text/format.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <linux/rtnetlink.h>

namespace route_lifetime {

namespace {

// The most RTA_EXPIRES takes as a finite lifetime.
constexpr uint64_t MOST_SECONDS = 0xfffffffe;

// Where the first RTA_CACHEINFO's data starts in the payload, or SIZE_MAX.
size_t cacheinfo_at(std::span<const unsigned char> payload)
{
    if (payload.size() < sizeof(rtmsg))
        return SIZE_MAX;
    rtnl::attribute_walker walk(rtnl::payload_attributes(payload.data(), payload.size(), sizeof(rtmsg)));
    rtnl::attribute a;
    // The first RTA_CACHEINFO settles the answer: when it is shorter than the struct the result is
    // SIZE_MAX, and a later one is not tried.
    while (walk.next(a))
        if (a.type == RTA_CACHEINFO)
            return a.len >= sizeof(rta_cacheinfo) ? static_cast<size_t>(a.data - payload.data()) : SIZE_MAX;
    return SIZE_MAX;
}

}  // namespace

int32_t ticks_left(std::span<const unsigned char> payload)
{
    const size_t at = cacheinfo_at(payload);
    if (at == SIZE_MAX)
        return 0;
    rta_cacheinfo ci;
    // The payload is plain bytes with no promise of alignment, so the struct is copied out instead
    // of read through a cast pointer.
    std::memcpy(&ci, payload.data() + at, sizeof ci);
    return ci.rta_expires;
}

uint64_t now()
{
    // Starts at zero, so a failed clock_gettime gives 0, as does a clock set before 1970.
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec > 0 ? static_cast<uint64_t>(t.tv_sec) : 0;
}

uint64_t deadline_at(uint64_t dumped, int32_t ticks)
{
    // The division drops a part of a second: at 100 ticks a second, 250 ticks add 2 seconds to
    // `dumped`.
    return ticks > 0 ? dumped + static_cast<uint64_t>(ticks) / route_payload::CLOCK_TICKS : dumped;
}

std::vector<snapshot_file::deadline> deadlines_of(const snapshot_file::route_records& routes, uint64_t dumped)
{
    std::vector<snapshot_file::deadline> out;
    // Overdue routes have ticks below 0 and get an entry too. Entries come out in rising order of
    // route index.
    for (size_t i = 0; i < routes.size(); ++i)
        if (const int32_t ticks = ticks_left(routes.payload(i)); ticks != 0)
            out.push_back({static_cast<uint32_t>(i), deadline_at(dumped, ticks)});
    return out;
}

left of(std::span<const unsigned char> payload, const snapshot_file::deadline* d, uint64_t now)
{
    left l;
    const int32_t ticks = ticks_left(payload);
    l.expires = ticks != 0;
    // The payload alone decides whether the route expires; a deadline passed for one that does not
    // is ignored.
    if (!l.expires)
        return l;
    if (d != nullptr) {
        l.from_deadline = true;
        l.deadline = d->at;
        // A deadline equal to `now` counts as expired, so the subtraction below gives at least 1
        // and cannot wrap. The cap is applied before the cast to 32 bits.
        l.expired = d->at <= now;
        if (!l.expired)
            l.seconds = static_cast<uint32_t>(std::min(d->at - now, MOST_SECONDS));
        return l;
    }
    // A file without deadlines: the time it had left when it was saved,
    // whole seconds rounded up, so that a route with ticks left is sent with
    // a lifetime.
    l.expired = ticks < 0;
    // At 100 ticks a second, 1 tick gives 1 second and 250 ticks give 3.
    if (!l.expired)
        l.seconds = static_cast<uint32_t>((static_cast<uint64_t>(ticks) + route_payload::CLOCK_TICKS - 1) /
                                          route_payload::CLOCK_TICKS);
    return l;
}

left of_saved6(const snapshot_file::decoded& file, size_t i, uint64_t now)
{
    return of(file.routes6.payload(i), snapshot_file::deadline_of(file.deadlines6, i), now);
}

std::string reason(const left& l, uint64_t now)
{
    if (!l.from_deadline)
        return "its lifetime had run out when it was saved";
    // The min keeps the unsigned subtraction from wrapping: a `now` before the deadline gives 0
    // seconds ago.
    const uint64_t ago = now - std::min(now, l.deadline);
    return text_format::format("its lifetime ran out %llu second%s ago", static_cast<unsigned long long>(ago),
                               ago == 1 ? "" : "s");
}

int32_t ticks_at(const left& l, uint64_t now)
{
    // The most whole seconds whose ticks still fit in an int32_t; both branches below cap to it
    // before they multiply.
    constexpr uint64_t most = INT32_MAX / route_payload::CLOCK_TICKS;
    if (!l.expires)
        return 0;
    if (!l.expired)
        return static_cast<int32_t>(std::min<uint64_t>(l.seconds, most) * route_payload::CLOCK_TICKS);
    const uint64_t ago = l.from_deadline ? now - std::min(now, l.deadline) : 0;
    // An expired route must not give 0, which would read as a route that does not expire, so one
    // just run out, or one without a deadline, gives -1.
    return ago == 0 ? -1 : -static_cast<int32_t>(std::min(ago, most) * route_payload::CLOCK_TICKS);
}

void set_ticks(std::span<unsigned char> payload, int32_t ticks)
{
    const size_t at = cacheinfo_at(payload);
    if (at == SIZE_MAX)
        return;
    // Only the four bytes of rta_expires change; the attribute's other fields and its length stay
    // as they were.
    std::memcpy(payload.data() + at + offsetof(rta_cacheinfo, rta_expires), &ticks, sizeof ticks);
}

}  // namespace route_lifetime
