// SPDX-License-Identifier: MIT
// route_snapshot's reading of saved payloads, on hand-built payloads: every
// field decoded and named in ip's words, malformed payloads read up to the
// fault.
#include "kinds/names.h"
#include "kinds/route/payload.h"
#include "route_payload_fixture.h"
#include "kinds/route/words.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <linux/lwtunnel.h>
#include <span>
#include <string>
#include <vector>

namespace {

using rode_test::payload_builder;
using route_payload::decode;
using route_payload_fixture::everything;
using route_payload_fixture::header;
using route_payload_fixture::names_of;

// One payload holds every attribute at once, so the expected text also pins the order of the words
// where several attributes meet, for example gateway before via before dev.
TEST(RoutePayload, DecodeReadsEveryFieldAndDescribeNamesThemInIpOrder)
{
    const payload_builder b = everything();
    const route_payload::route_info r = decode(b.bytes.data(), b.bytes.size());
    EXPECT_TRUE(r.well_formed);
    EXPECT_EQ(r.family, AF_INET);
    EXPECT_EQ(r.prefix_len, 24);
    EXPECT_EQ(r.table, 100u);  // RTA_TABLE over rtm_table
    EXPECT_EQ(r.metric, 5u);
    EXPECT_TRUE(r.has_metric);
    EXPECT_EQ(r.nhid, 7u);
    EXPECT_EQ(route_words::address_text(r.dst), "10.1.0.0");
    EXPECT_EQ(route_words::address_text(r.gateway), "10.0.0.2");
    EXPECT_EQ(r.via.family, AF_INET6);
    EXPECT_EQ(route_words::address_text(r.via), "fe80::1");
    EXPECT_EQ(r.oif, 3u);
    EXPECT_EQ(r.realms, 9u);
    ASSERT_EQ(r.nexthops.size(), 2u);
    EXPECT_EQ(r.nexthops[0].ifindex, 9u);
    EXPECT_EQ(route_words::address_text(r.nexthops[0].gateway), "10.0.0.3");
    EXPECT_EQ(r.nexthops[0].weight, 1u);
    EXPECT_FALSE(r.nexthops[1].gateway.present());
    EXPECT_EQ(r.nexthops[1].flags, RTNH_F_DEAD);
    // The kernel keeps RTAX_RTT in eighths of a millisecond, so the stored 80 reads as 10ms. The
    // RTAX_MTU bit in RTAX_LOCK puts "lock" after mtu alone.
    EXPECT_EQ(route_words::metrics_text(r), "mtu lock 1400 congctl cubic rtt 10ms");

    // The lookup knows index 3 only, so the nexthop on index 9 falls back to "if9". The escape
    // byte in the known name is written out as \x1b.
    EXPECT_EQ(route_words::describe(r, names_of({{3, "eth\x1b"}})),
              "10.1.0.0/24 tos 0x10 nhid 7 via 10.0.0.2 via inet6 fe80::1 dev eth\\x1b table 100 proto static "
              "scope link src 10.0.0.1 metric 5 onlink linkdown realm 9 mtu lock 1400 congctl cubic rtt 10ms "
              "nexthop via 10.0.0.3 dev if9 weight 1 nexthop dev eth\\x1b weight 1 dead");
    // With false as the last argument the name's bytes come through unescaped.
    EXPECT_NE(route_words::describe(r, names_of({{3, "eth\x1b"}}), false).find(" dev eth\x1b table "),
              std::string::npos);

    payload_builder plain(0);
    // No destination and prefix length 0 give the word "default", and no table, protocol or scope
    // is mentioned.
    plain.address(RTA_GATEWAY, "192.0.2.1").u32(RTA_OIF, 2);
    EXPECT_EQ(route_words::describe(decode(plain.bytes.data(), plain.bytes.size()), names_of({{2, "eth0"}})),
              "default via 192.0.2.1 dev eth0");
}

// A fault ends the walk; what came before it is kept.
TEST(RoutePayload, MalformedPayloadsAreReadUpToTheFault)
{
    payload_builder good(24);
    good.address(RTA_DST, "10.1.0.0").u32(RTA_PRIORITY, 5);
    // The offset at which the RTA_OIF attribute added next begins, and so the place of its length
    // field, which two of the rows below overwrite.
    const size_t first_two = good.bytes.size();
    good.u32(RTA_OIF, 3);

    struct row {
        const char* name;
        std::vector<unsigned char> bytes;
        bool keeps_dst;
    };
    std::vector<row> rows;
    // An rtmsg takes 12 bytes. With 11 not even the header can be read, so this is the one row
    // that keeps no destination.
    rows.push_back(
        {"shorter than an rtmsg", std::vector<unsigned char>(good.bytes.begin(), good.bytes.begin() + 11), false});
    // RTA_OIF still claims its full length, but its value is two bytes short.
    rows.push_back({"last attribute cut", std::vector<unsigned char>(good.bytes.begin(), good.bytes.end() - 2), true});
    std::vector<unsigned char> too_long = good.bytes;
    too_long[first_two] = 200;  // RTA_OIF's length runs past the end
    rows.push_back({"length past the end", too_long, true});
    std::vector<unsigned char> too_short = good.bytes;
    // A length under the 4 bytes of an rtattr leaves no value to take and no usable step to a next
    // attribute.
    too_short[first_two] = 2;  // shorter than an rtattr
    rows.push_back({"length below a header", too_short, true});
    payload_builder bad_nexthop(24);
    const unsigned char nexthop[8] = {40, 0, 0, 0, 1, 0, 0, 0};  // rtnh_len 40 in 8 bytes
    // The RTA_MULTIPATH attribute itself is sound; only the nexthop inside it is not, and that
    // must mark the whole route as malformed.
    bad_nexthop.address(RTA_DST, "10.1.0.0").attr(RTA_MULTIPATH, nexthop, sizeof nexthop);
    rows.push_back({"nexthop length past its attribute", bad_nexthop.bytes, true});

    for (const row& r : rows) {
        const route_payload::route_info info = decode(r.bytes.data(), r.bytes.size());
        EXPECT_FALSE(info.well_formed) << r.name;
        // The damaged RTA_OIF must not leave a partial value behind; in the nexthop row none was
        // ever added.
        EXPECT_EQ(info.oif, 0u) << r.name;
        EXPECT_TRUE(info.nexthops.empty()) << r.name;
        EXPECT_EQ(route_words::address_text(info.dst), r.keeps_dst ? "10.1.0.0" : "") << r.name;
    }
}

}  // namespace
