// SPDX-License-Identifier: MIT
// The kernel's attribute order of a route, on payloads the kernel test
// cannot send: what cannot be read whole is left as it is, byte for byte.
#include "route_payload_builder.h"
#include "kinds/route/canonical.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using rode_test::payload_builder;
using payload = std::vector<unsigned char>;

// The payload is taken by value, so rows that share oif_first each extend a copy of their own.
payload with_tail(payload p, const payload& tail)
{
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// Rows that must stay untouched are mostly built on oif_first, which is out of order: a
// canonicalize that sorted before it had read to the end would change them and fail.
TEST(RouteCanonical, OrdersWhatItCanReadWholeAndLeavesTheRest)
{
    const uint32_t mtu = 1400, advmss = 1300;
    payload metrics, bad_metrics;
    rode_test::append_attribute(metrics, RTAX_MTU, &mtu, 4);
    rode_test::append_attribute(metrics, RTAX_ADVMSS, &advmss, 4);
    bad_metrics = metrics;
    // On a little-endian host this is the low byte of the first rta_len: 8 becomes 40, while the
    // two metrics together fill 16 bytes.
    bad_metrics[0] = 40;  // runs outside RTA_METRICS
    // Room for the rtnexthop comes first and is filled in last, because its length depends on the
    // attributes appended after it.
    payload hop(sizeof(rtnexthop));
    const uint32_t realm = 5;
    rode_test::append_attribute(hop, RTA_FLOW, &realm, 4);
    const in_addr g = rode_test::ipv4("192.0.2.2");
    rode_test::append_attribute(hop, RTA_GATEWAY, &g, 4);
    // hop is 8 bytes of rtnexthop and two attributes of 8 bytes, 24 in all, so rtnh_len claims 28.
    rtnexthop nh{static_cast<unsigned short>(hop.size() + 4), 0, 0, 2};  // runs outside RTA_MULTIPATH
    std::memcpy(hop.data(), &nh, sizeof nh);

    // A new builder comes from each call, so what one row chains on does not reach another.
    const auto route = [] { return payload_builder(24).u32(RTA_TABLE, 254).address(RTA_DST, "10.0.0.0"); };
    const payload canonical = route().address(RTA_GATEWAY, "192.0.2.2").u32(RTA_OIF, 2).bytes;
    // The same attributes as canonical with the last two swapped: the kernel puts RTA_GATEWAY
    // before RTA_OIF.
    const payload oif_first = route().u32(RTA_OIF, 2).address(RTA_GATEWAY, "192.0.2.2").bytes;
    const uint8_t one = 1;
    const struct {
        const char* name;
        payload in, out;
    } rows[] = {
        {"in order", canonical, canonical},
        {"too short for an rtmsg", payload(sizeof(rtmsg) - 1, AF_INET), payload(sizeof(rtmsg) - 1, AF_INET)},
        {"an attribute running outside", with_tail(oif_first, {8, 0, 4, 0}), with_tail(oif_first, {8, 0, 4, 0})},
        {"an attribute shorter than its header", with_tail(oif_first, {2, 0, RTA_METRICS, 0}),
         with_tail(oif_first, {2, 0, RTA_METRICS, 0})},
        {"stray bytes at the end", with_tail(oif_first, {0, 0}), with_tail(oif_first, {0, 0})},
        // Moving it would need its padding, which the payload lacks.
        {"the last one unpadded", with_tail(oif_first, {5, 0, RTA_PREF, 0, one}),
         with_tail(oif_first, {5, 0, RTA_PREF, 0, one})},
        {"an attribute the kernel does not dump goes last",
         payload_builder(24).u32(RTA_MARK, 7).u32(RTA_TABLE, 254).address(RTA_DST, "10.0.0.0").bytes,
         route().u32(RTA_MARK, 7).bytes},
        {"malformed metrics left, the route ordered",
         route().u32(RTA_OIF, 2).attr(RTA_METRICS, bad_metrics.data(), bad_metrics.size()).bytes,
         route().attr(RTA_METRICS, bad_metrics.data(), bad_metrics.size()).u32(RTA_OIF, 2).bytes},
        {"a nexthop running outside its RTA_MULTIPATH", route().attr(RTA_MULTIPATH, hop.data(), hop.size()).bytes,
         route().attr(RTA_MULTIPATH, hop.data(), hop.size()).bytes},
    };
    for (const auto& r : rows) {
        // canonicalize works in place, so it gets a copy and r.in stays intact for the check of
        // its result.
        payload p = r.in;
        const bool moved = route_canonical::canonicalize(p);
        EXPECT_EQ(p, r.out) << r.name;
        // The result must be true exactly when the bytes changed, so a row left as it is also
        // expects false.
        EXPECT_EQ(moved, r.out != r.in) << r.name;
    }
}

}  // namespace
