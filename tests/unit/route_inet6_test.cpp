// SPDX-License-Identifier: MIT
// IPv6 routes from hand-built payloads, as the kernel dumps them (RTA_PREF
// and RTA_CACHEINFO on every route): decoded, checked, worded as
// `ip -6 route` prints them and listed as JSON.
#include "commands/show.h"
#include "kinds/route/compare.h"
#include "kinds/route/payload.h"
#include "kinds/route/words.h"
#include "route_payload_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstring>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace {

using rode_test::payload_builder;
using route_payload::decode;
using route_payload_fixture::header;
using route_payload_fixture::names_of;

// Values of RTA_PREF, which the wording prints as "pref medium" and "pref high".
constexpr uint8_t PREF_MEDIUM = 0, PREF_HIGH = 1;

// An IPv6 route of `dst_len` as the kernel dumps it: RTA_TABLE, RTA_DST,
// RTA_PRIORITY and, after what `more` adds, RTA_CACHEINFO (with `expires`
// ticks left) and RTA_PREF.
template <typename F>
payload_builder inet6_route(uint8_t dst_len, const char* dst, uint32_t metric, F more, int32_t expires = 0,
                            uint8_t pref = PREF_MEDIUM)
{
    payload_builder b(dst_len, AF_INET6);
    // RTA_TABLE has to stay the first attribute: the test of the order of link routes overwrites
    // its value at a fixed offset.
    b.u32(RTA_TABLE, RT_TABLE_MAIN);
    // A default route has no RTA_DST; its rtm_dst_len of 0 says it all.
    if (*dst != '\0')
        b.address6(RTA_DST, dst);
    b.u32(RTA_PRIORITY, metric);
    // Runs between RTA_PRIORITY and RTA_CACHEINFO and gets the whole builder, so it can also edit
    // the rtmsg or replace the attributes put so far.
    more(b);
    // With rta_expires left at 0 the route does not expire, and neither the words nor the JSON
    // mention a lifetime.
    rta_cacheinfo ci{};
    ci.rta_expires = expires;
    b.attr(RTA_CACHEINFO, &ci, sizeof ci).attr(RTA_PREF, &pref, 1);
    return b;
}

// RTA_MULTIPATH of IPv6 gateways: {gateway, ifindex, weight}.
struct leg {
    const char* gateway;
    int ifindex;
    // The weight as `ip` prints it, counted from 1.
    unsigned weight;
};
// Lays the legs end to end. Each is 8 bytes of rtnexthop and 20 of RTA_GATEWAY, and as 28 is a
// multiple of 4 no padding is needed between them.
std::vector<unsigned char> multipath6(const std::vector<leg>& legs)
{
    std::vector<unsigned char> data;
    for (const leg& l : legs) {
        std::vector<unsigned char> one(sizeof(rtnexthop), 0);
        in6_addr a;
        inet_pton(AF_INET6, l.gateway, &a);
        rode_test::append_attribute(one, RTA_GATEWAY, &a, sizeof a);
        // rtnh_hops holds the weight less one, so weight 3 is stored as 2 and weight 1 as 0. The
        // length counts the header and the gateway, hence the head is written after the attribute.
        const rtnexthop head{static_cast<unsigned short>(one.size()), 0, static_cast<unsigned char>(l.weight - 1),
                             l.ifindex};
        std::memcpy(one.data(), &head, sizeof head);
        data.insert(data.end(), one.begin(), one.end());
    }
    return data;
}

// The interface names shared by the tests below; the indexes in their payloads refer to this
// table.
const interfaces::names links = names_of({{1, "lo"}, {2, "d0"}, {3, "d1"}});

// Each route in the words `ip -6 route show table all` prints for it.
TEST(RouteInet6, EveryTypeAndFieldIsWordedAsIpSixPrintsIt)
{
    struct wording {
        const char* what;
        payload_builder route;
        const char* words;
    };
    const std::vector<unsigned char> legs = multipath6({{"2001:db8:1::fe", 2, 3}, {"2001:db8:2::fe", 3, 1}});
    // Serves as a plain attribute buffer: clearing it drops the rtmsg that a new builder starts
    // with, which would otherwise end up inside RTA_METRICS ahead of the MTU.
    payload_builder mtu(0);
    mtu.bytes.clear();
    mtu.u32(RTAX_MTU, 1400);
    const wording cases[] = {
        {"a default route",
         inet6_route(0, "", 1024,
                     [](payload_builder& b) { b.address6(RTA_GATEWAY, "2001:db8:1::fe").u32(RTA_OIF, 2); }),
         "default via 2001:db8:1::fe dev d0 metric 1024 pref medium"},
        {"a source prefix, a metric and a preference",
         inet6_route(
             48, "2001:db8:10::", 1024,
             [&](payload_builder& b) {
                 // RTA_SRC carries just the address; the /64 in the expected words comes from
                 // rtm_src_len.
                 header(b, [](rtmsg& r) { r.rtm_src_len = 64; });
                 b.address6(RTA_SRC, "2001:db8:99::")
                     .address6(RTA_GATEWAY, "2001:db8:1::fe")
                     .u32(RTA_OIF, 2)
                     .attr(RTA_METRICS, mtu.bytes.data(), mtu.bytes.size());
             },
             0, PREF_HIGH),
         "2001:db8:10::/48 from 2001:db8:99::/64 via 2001:db8:1::fe dev d0 metric 1024 mtu 1400 pref high"},
        {"weighted multipath",
         inet6_route(48, "2001:db8:11::", 1024,
                     [&](payload_builder& b) { b.attr(RTA_MULTIPATH, legs.data(), legs.size()); }),
         "2001:db8:11::/48 metric 1024 pref medium nexthop via 2001:db8:1::fe dev d0 weight 3 nexthop via "
         "2001:db8:2::fe dev d1 weight 1"},
        {"a blackhole, which dumps with dev lo",
         inet6_route(48, "2001:db8:12::", 1024,
                     [](payload_builder& b) {
                         header(b, [](rtmsg& r) { r.rtm_type = RTN_BLACKHOLE; });
                         b.u32(RTA_OIF, 1);
                     }),
         "blackhole 2001:db8:12::/48 dev lo metric 1024 pref medium"},
        {"a router's route, 299 seconds left",
         inet6_route(
             48, "2001:db8:14::", 1024,
             [](payload_builder& b) {
                 // The 29990 ticks passed below are hundredths of a second and are worded as
                 // 299sec, rounded down.
                 header(b, [](rtmsg& r) { r.rtm_protocol = RTPROT_RA; });
                 b.address6(RTA_GATEWAY, "2001:db8:1::fe").u32(RTA_OIF, 2);
             },
             29990),
         "2001:db8:14::/48 via 2001:db8:1::fe dev d0 proto ra metric 1024 expires 299sec pref medium"},
        {"the kernel's multicast route",
         inet6_route(8, "ff00::", 256,
                     [](payload_builder& b) {
                         header(b, [](rtmsg& r) {
                             r.rtm_type = RTN_MULTICAST;
                             r.rtm_protocol = RTPROT_KERNEL;
                             r.rtm_table = RT_TABLE_LOCAL;
                         });
                         // Cuts the payload back to its edited rtmsg. Without this the RTA_TABLE
                         // of the main table would stay in front of the one added next;
                         // RTA_CACHEINFO and RTA_PREF are still to come, as inet6_route adds them
                         // after this returns.
                         b.bytes.resize(sizeof(rtmsg));  // RTA_TABLE of the local table
                         b.u32(RTA_TABLE, RT_TABLE_LOCAL).address6(RTA_DST, "ff00::").u32(RTA_PRIORITY, 256);
                         b.u32(RTA_OIF, 2);
                     }),
         "multicast ff00::/8 dev d0 table local proto kernel metric 256 pref medium"},
        {"a route through an object",
         inet6_route(
             48, "2001:db8:15::", 1024,
             [](payload_builder& b) { b.u32(RTA_NH_ID, 6).address6(RTA_GATEWAY, "2001:db8:1::fe").u32(RTA_OIF, 2); }),
         "2001:db8:15::/48 nhid 6 via 2001:db8:1::fe dev d0 metric 1024 pref medium"},
    };
    for (const wording& c : cases) {
        // check returns the complaint as text, so an empty string means that the payload was
        // accepted.
        EXPECT_EQ(route_payload::check(c.route.bytes.data(), c.route.bytes.size()), "") << c.what;
        const route_payload::route_info r = decode(c.route.bytes.data(), c.route.bytes.size());
        EXPECT_TRUE(r.well_formed) << c.what;
        EXPECT_EQ(route_words::describe(r, links), c.words) << c.what;
    }
}

// The JSON of an IPv6 route: the keys of an IPv4 one, of its family, and
// ip -6 -d -j's from, pref and expires.
TEST(RouteInet6, JsonHasTheFamilyAndTheFieldsOfIpSix)
{
    // Both optional parts are present here, a source prefix and a lifetime, so that from and
    // expires must appear; the plain route further down has neither.
    const payload_builder b = inet6_route(
        48, "2001:db8:10::", 1024,
        [](payload_builder& p) {
            header(p, [](rtmsg& r) {
                r.rtm_src_len = 64;
                r.rtm_protocol = RTPROT_RA;
            });
            p.address6(RTA_SRC, "2001:db8:99::").address6(RTA_GATEWAY, "fe80::1").u32(RTA_OIF, 2);
        },
        12050, PREF_HIGH);
    const route_payload::route_info r = decode(b.bytes.data(), b.bytes.size());
    std::string text;
    route_show::append_json(text, r, b.bytes.size(), links);
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j.at("family"), "inet6");
    EXPECT_EQ(j.at("dest_ip"), "2001:db8:10::");
    // The prefix length of 48 written out as an address: three groups of 16 set bits.
    EXPECT_EQ(j.at("netmask_ip"), "ffff:ffff:ffff::");
    EXPECT_EQ(j.at("gw_ip"), "fe80::1");
    EXPECT_EQ(j.at("itf_name"), "d0");
    EXPECT_EQ(j.at("from"), "2001:db8:99::/64");
    EXPECT_EQ(j.at("pref"), "high");
    // 12050 ticks at 100 a second are 120.5 seconds, given as a whole number rounded down.
    EXPECT_EQ(j.at("expires"), 120);
    EXPECT_EQ(j.at("protocol"), "ra");
    EXPECT_EQ(j.at("metric"), 1024);

    const payload_builder plain =
        inet6_route(0, "", 1024, [](payload_builder& p) { p.address6(RTA_GATEWAY, "fe80::1").u32(RTA_OIF, 2); });
    // append_json adds to what the string holds; with the first object still in it, the text would
    // be two objects in a row and fail to parse.
    text.clear();
    route_show::append_json(text, decode(plain.bytes.data(), plain.bytes.size()), plain.bytes.size(), links);
    const nlohmann::json d = nlohmann::json::parse(text);
    // The payload has no RTA_DST, yet the destination and mask are still listed, as the all-zero
    // address.
    EXPECT_EQ(d.at("dest_ip"), "::");
    EXPECT_EQ(d.at("netmask_ip"), "::");
    // Fields that do not apply are left out altogether, not listed as empty or 0.
    EXPECT_FALSE(d.contains("from"));
    EXPECT_FALSE(d.contains("expires"));
    EXPECT_EQ(d.at("pref"), "medium");
}

// An IPv6 place holds its source prefix: routes that differ in it alone are
// two places, and a short RTA_SRC or RTA_PREF is named.
TEST(RouteInet6, TheSourcePrefixIsPartOfThePlaceAndIsChecked)
{
    // A length of 0 adds no RTA_SRC, which makes a route without a source prefix. All else is the
    // same from call to call, so a difference in place can come from the source alone.
    const auto with_source = [](const char* source, uint8_t len) {
        return inet6_route(48, "2001:db8:10::", 1024, [&](payload_builder& p) {
            header(p, [&](rtmsg& r) { r.rtm_src_len = len; });
            if (len != 0)
                p.address6(RTA_SRC, source);
            p.u32(RTA_OIF, 2);
        });
    };
    const payload_builder none = with_source("", 0), a = with_source("2001:db8:99::", 64),
                          b = with_source("2001:db8:98::", 64), wider = with_source("2001:db8:99::", 48);
    const auto place = [](const payload_builder& p) { return route_payload::place_of(p.bytes); };
    EXPECT_NE(place(none), place(a));
    EXPECT_NE(place(a), place(b));
    // These two have the same RTA_SRC bytes and differ in rtm_src_len, 64 against 48, so the place
    // must take in the length as well as the address.
    EXPECT_NE(place(a), place(wider));
    // A separate build of the same route gives an equal place: it depends on the contents and not
    // on the object.
    EXPECT_EQ(place(a), place(with_source("2001:db8:99::", 64)));

    payload_builder short_source(48, AF_INET6);
    // Two bytes of the 16 of an IPv6 address. The complaint must give both sizes.
    short_source.address6(RTA_DST, "2001:db8:10::").attr(RTA_SRC, "\x20\x01", 2);
    EXPECT_EQ(route_payload::check(short_source.bytes.data(), short_source.bytes.size()),
              "RTA_SRC has 2 bytes, where the kernel reads 16");
    // An attribute of nothing but its header: even a one-byte value can be too short.
    payload_builder empty_pref(48, AF_INET6);
    empty_pref.address6(RTA_DST, "2001:db8:10::").attr(RTA_PREF, nullptr, 0);
    EXPECT_EQ(route_payload::check(empty_pref.bytes.data(), empty_pref.bytes.size()),
              "RTA_PREF has 0 bytes, where the kernel reads 1");
}

// The kernel's fe80::/64 and ff00::/8 routes, one a link, stand in the order
// the links came up in, which means nothing: diff reports no order for
// their places, while another place of two device routes keeps its order.
TEST(RouteInet6, TheOrderOfTheRoutesOfEachLinkIsNoChange)
{
    // Makes a route of one link from inet6_route, which puts the main table, and then patches the
    // table in. Its value lies 16 bytes in, after the 12 of the rtmsg and the 4 of the attribute
    // header.
    const auto device_route = [](uint8_t len, const char* dst, uint32_t table, uint8_t type, uint32_t oif) {
        payload_builder b = inet6_route(len, dst, 256, [&](payload_builder& p) {
            header(p, [&](rtmsg& r) {
                r.rtm_protocol = RTPROT_KERNEL;
                r.rtm_type = type;
            });
            p.u32(RTA_OIF, oif);
        });
        // RTA_TABLE is the first attribute inet6_route puts.
        std::memcpy(b.bytes.data() + sizeof(rtmsg) + sizeof(rtattr), &table, 4);
        return b.bytes;
    };
    // Saves the routes of links 2 and 3 in that order and feeds them live as 3 and 2. Both sides
    // hold the same two routes of one place, so a change of order is all there is to report, and
    // the count is 0 or 1.
    const auto order_changes = [&](uint8_t len, const char* dst, uint32_t table, uint8_t type) {
        snapshot_file::route_records saved;
        saved.family = AF_INET6;
        const snapshot_file::interface_name v0{2, "d0"}, v1{3, "d1"};
        saved.append(device_route(len, dst, table, type, 2), std::span(&v0, 1));
        saved.append(device_route(len, dst, table, type, 3), std::span(&v1, 1));
        route_diff::comparison c(saved, true, links);
        c.add_live(device_route(len, dst, table, type, 3));
        c.add_live(device_route(len, dst, table, type, 2));
        size_t n = 0;
        c.finish([&](const route_diff::change&) { ++n; });
        return n;
    };
    EXPECT_EQ(order_changes(64, "fe80::", RT_TABLE_MAIN, RTN_UNICAST), 0u);
    EXPECT_EQ(order_changes(8, "ff00::", RT_TABLE_LOCAL, RTN_MULTICAST), 0u);
    // The control case: the same swap under an ordinary prefix is reported, once for the place and
    // not once for each route. It shows that the zeros above come from an exception for those
    // prefixes and not from order being ignored in IPv6.
    EXPECT_EQ(order_changes(64, "2001:db8:1::", RT_TABLE_MAIN, RTN_UNICAST), 1u);
}

}  // namespace
