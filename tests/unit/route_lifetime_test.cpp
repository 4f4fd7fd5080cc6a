// SPDX-License-Identifier: MIT
// The lifetime of a saved route that expires: what it has left at a later
// time by the deadline its file says, or by the seconds it had left when it
// was saved in a file from before deadlines; and the deadline save gives it.
#include "kinds/route/lifetime.h"
#include "route_payload_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace {

using rode_test::payload_builder;

// An IPv6 route as the kernel dumps it, with `ticks` left (0: it does not expire).
std::vector<unsigned char> route_with(int32_t ticks)
{
    payload_builder b(48, AF_INET6);
    b.address6(RTA_DST, "2001:db8:17::").u32(RTA_OIF, 2);
    rta_cacheinfo ci{};
    ci.rta_expires = ticks;
    return b.attr(RTA_CACHEINFO, &ci, sizeof ci).bytes;
}

TEST(RouteLifetime, ASavedRouteHasTheTimeToItsDeadlineLeftOrHasExpired)
{
    constexpr uint64_t now = 1'800'000'000;
    struct row {
        const char* name;
        int32_t ticks;  // in the saved payload
        bool has_deadline;
        uint64_t deadline;
        bool expires, expired;
        uint32_t seconds;
        int32_t ticks_now;  // as the kernel would dump it now
        const char* reason;
    };
    const row rows[] = {
        {"does not expire", 0, false, 0, false, false, 0, 0, ""},
        {"deadline ahead", 60000, true, now + 90, true, false, 90, 9000, ""},
        {"deadline a second ahead", 60000, true, now + 1, true, false, 1, 100, ""},
        {"deadline now", 60000, true, now, true, true, 0, -1, "its lifetime ran out 0 seconds ago"},
        {"deadline past", 60000, true, now - 75, true, true, 0, -7500, "its lifetime ran out 75 seconds ago"},
        {"deadline a second past", 60000, true, now - 1, true, true, 0, -100, "its lifetime ran out 1 second ago"},
        {"deadline beyond what RTA_EXPIRES takes", 60000, true, now + (uint64_t{1} << 40), true, false, 0xfffffffe,
         INT32_MAX / 100 * 100, ""},
        {"no deadline: the seconds left when saved, rounded up", 29950, false, 0, true, false, 300, 30000, ""},
        {"no deadline: less than a second left", 1, false, 0, true, false, 1, 100, ""},
        {"no deadline: overdue when saved", -5, false, 0, true, true, 0, -1,
         "its lifetime had run out when it was saved"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const snapshot_file::deadline d{0, r.deadline};
        const route_lifetime::left l = route_lifetime::of(route_with(r.ticks), r.has_deadline ? &d : nullptr, now);
        EXPECT_EQ(l.expires, r.expires);
        EXPECT_EQ(l.expired, r.expired);
        EXPECT_EQ(l.seconds, r.seconds);
        EXPECT_EQ(l.from_deadline, r.expires && r.has_deadline);
        EXPECT_EQ(route_lifetime::ticks_at(l, now), r.ticks_now);
        if (r.expired) {
            EXPECT_EQ(route_lifetime::reason(l, now), r.reason);
        }
    }
}

TEST(RouteLifetime, SaveGivesEachRouteThatExpiresTheDeadlineOfItsDump)
{
    snapshot_file::route_records routes;
    routes.family = AF_INET6;
    for (const int32_t ticks : {0, 29999, 0, -250, 100})
        routes.append(route_with(ticks), {});
    // Whole seconds rounded down, never later than the kernel's; a route past
    // its time has the dump's own second.
    const std::vector<snapshot_file::deadline> expected = {{1, 1000 + 299}, {3, 1000}, {4, 1000 + 1}};
    EXPECT_EQ(route_lifetime::deadlines_of(routes, 1000), expected);
    EXPECT_EQ(route_lifetime::ticks_left(route_with(-250)), -250);
    EXPECT_EQ(route_lifetime::ticks_left(payload_builder(0, AF_INET6).bytes), 0);
}

TEST(RouteLifetime, TheTicksOfAPayloadAreSetInItsCacheinfo)
{
    std::vector<unsigned char> p = route_with(60000);
    route_lifetime::set_ticks(p, -300);
    EXPECT_EQ(route_lifetime::ticks_left(p), -300);
    EXPECT_TRUE(p == route_with(-300));
    std::vector<unsigned char> none = payload_builder(0, AF_INET6).bytes;
    const std::vector<unsigned char> before = none;
    route_lifetime::set_ticks(none, 100);
    EXPECT_TRUE(none == before);
}

}  // namespace
