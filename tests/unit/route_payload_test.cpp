// SPDX-License-Identifier: MIT
// route_snapshot's reading of saved payloads, the matching of diff, and the
// listings of show, on hand-built payloads: every field decoded and named in
// ip's words, malformed payloads read up to the fault, control bytes escaped,
// routes matched by place with the kernel's own flags ignored, a changed
// order within a place reported with both orders.
#include "route_diff.h"
#include "route_names.h"
#include "route_payload.h"
#include "route_payload_builder.h"
#include "route_show.h"
#include "route_words.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <linux/lwtunnel.h>
#include <string>
#include <vector>

namespace {

using rode_test::payload_builder;
using route_payload::decode;

// The builder's rtmsg, changed by `change`.
template <typename F>
payload_builder& header(payload_builder& b, F change)
{
    rtmsg r;
    std::memcpy(&r, b.bytes.data(), sizeof r);
    change(r);
    std::memcpy(b.bytes.data(), &r, sizeof r);
    return b;
}

route_words::interface_names names_of(std::vector<std::pair<uint32_t, std::string>> known)
{
    return [known](uint32_t index) {
        for (const auto& [i, name] : known)
            if (i == index)
                return std::string_view(name);
        return std::string_view();
    };
}

// A route of every kind of attribute the tool reads at once.
payload_builder everything()
{
    payload_builder b(24);
    header(b, [](rtmsg& r) {
        r.rtm_tos = 0x10;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_scope = RT_SCOPE_LINK;
        r.rtm_table = RT_TABLE_COMPAT;
        r.rtm_flags = RTNH_F_ONLINK | RTNH_F_LINKDOWN;
    });
    const unsigned char via[18] = {AF_INET6, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    payload_builder metrics(0);
    metrics.bytes.clear();
    metrics.u32(RTAX_LOCK, 1u << RTAX_MTU).u32(RTAX_MTU, 1400).attr(RTAX_CC_ALGO, "cubic", 6).u32(RTAX_RTT, 80);
    b.address(RTA_DST, "10.1.0.0")
        .u32(RTA_TABLE, 100)
        .u32(RTA_PRIORITY, 5)
        .u32(RTA_NH_ID, 7)
        .address(RTA_GATEWAY, "10.0.0.2")
        .attr(RTA_VIA, via, sizeof via)
        .u32(RTA_OIF, 3)
        .address(RTA_PREFSRC, "10.0.0.1")
        .u32(RTA_FLOW, 9)
        .attr(RTA_METRICS, metrics.bytes.data(), metrics.bytes.size())
        .multipath({{"10.0.0.3", 9, 0}, {"", 3, RTNH_F_DEAD}});
    return b;
}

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
    EXPECT_EQ(route_words::metrics_text(r), "mtu lock 1400 congctl cubic rtt 10ms");

    EXPECT_EQ(route_words::describe(r, names_of({{3, "eth\x1b"}})),
              "10.1.0.0/24 tos 0x10 nhid 7 via 10.0.0.2 via inet6 fe80::1 dev eth\\x1b table 100 proto static "
              "scope link src 10.0.0.1 metric 5 onlink linkdown realm 9 mtu lock 1400 congctl cubic rtt 10ms "
              "nexthop via 10.0.0.3 dev if9 weight 1 nexthop dev eth\\x1b weight 1 dead");
    EXPECT_NE(route_words::describe(r, names_of({{3, "eth\x1b"}}), false).find(" dev eth\x1b table "),
              std::string::npos);

    payload_builder plain(0);
    plain.address(RTA_GATEWAY, "192.0.2.1").u32(RTA_OIF, 2);
    EXPECT_EQ(route_words::describe(decode(plain.bytes.data(), plain.bytes.size()), names_of({{2, "eth0"}})),
              "default via 192.0.2.1 dev eth0");
}

// A fault ends the walk; what came before it is kept.
TEST(RoutePayload, MalformedPayloadsAreReadUpToTheFault)
{
    payload_builder good(24);
    good.address(RTA_DST, "10.1.0.0").u32(RTA_PRIORITY, 5);
    const size_t first_two = good.bytes.size();
    good.u32(RTA_OIF, 3);

    struct row {
        const char* name;
        std::vector<unsigned char> bytes;
        bool keeps_dst;
    };
    std::vector<row> rows;
    rows.push_back(
        {"shorter than an rtmsg", std::vector<unsigned char>(good.bytes.begin(), good.bytes.begin() + 11), false});
    rows.push_back({"last attribute cut", std::vector<unsigned char>(good.bytes.begin(), good.bytes.end() - 2), true});
    std::vector<unsigned char> too_long = good.bytes;
    too_long[first_two] = 200;  // RTA_OIF's length runs past the end
    rows.push_back({"length past the end", too_long, true});
    std::vector<unsigned char> too_short = good.bytes;
    too_short[first_two] = 2;  // shorter than an rtattr
    rows.push_back({"length below a header", too_short, true});
    payload_builder bad_nexthop(24);
    const unsigned char nexthop[8] = {40, 0, 0, 0, 1, 0, 0, 0};  // rtnh_len 40 in 8 bytes
    bad_nexthop.address(RTA_DST, "10.1.0.0").attr(RTA_MULTIPATH, nexthop, sizeof nexthop);
    rows.push_back({"nexthop length past its attribute", bad_nexthop.bytes, true});

    for (const row& r : rows) {
        const route_payload::route_info info = decode(r.bytes.data(), r.bytes.size());
        EXPECT_FALSE(info.well_formed) << r.name;
        EXPECT_EQ(info.oif, 0u) << r.name;
        EXPECT_TRUE(info.nexthops.empty()) << r.name;
        EXPECT_EQ(route_words::address_text(info.dst), r.keeps_dst ? "10.1.0.0" : "") << r.name;
    }
}

// One route of a side: its payload and the name of its interface.
struct side_route {
    std::vector<unsigned char> bytes;
    uint32_t oif;
    std::string dev;
};

side_route route(const char* dst, const char* gateway, uint32_t metric, uint32_t oif, const char* dev = "v0",
                 uint32_t flags = 0, uint8_t type = RTN_UNICAST)
{
    payload_builder b(24);
    header(b, [&](rtmsg& r) {
        r.rtm_flags = flags;
        r.rtm_type = type;
    });
    b.address(RTA_DST, dst).u32(RTA_OIF, oif);
    if (*gateway != '\0')
        b.address(RTA_GATEWAY, gateway);
    if (metric != 0)
        b.u32(RTA_PRIORITY, metric);
    return {b.bytes, oif, dev};
}

// The changes between FILE and the live routes, fed in the given order.
std::vector<route_diff::change> compare(const std::vector<side_route>& file, const std::vector<side_route>& live,
                                        bool by_name = true)
{
    snapshot_file::route_records saved;
    for (const side_route& r : file) {
        const snapshot_file::interface_name name{r.oif, r.dev};
        saved.append(r.bytes, std::span(&name, 1));
    }
    std::vector<std::pair<uint32_t, std::string>> host;
    for (const side_route& r : live)
        host.emplace_back(r.oif, r.dev);
    route_diff::comparison c(saved, by_name, names_of(host));
    for (const side_route& r : live)
        c.add_live(r.bytes);
    std::vector<route_diff::change> out;
    c.finish([&](const route_diff::change& one) { out.push_back(one); });
    return out;
}

std::string diff_text(const std::vector<side_route>& file, const std::vector<side_route>& live, bool by_name = true)
{
    std::string text;
    for (const route_diff::change& c : compare(file, live, by_name))
        route_diff::append_text(text, c);
    return text;
}

TEST(RouteDiff, RoutesMatchByPlaceAndDifferInWhatTheyHold)
{
    const auto a = route("10.1.0.0", "10.0.0.2", 0, 3);
    const auto a_metric = route("10.1.0.0", "10.0.0.2", 10, 3);
    const auto a_other_gateway = route("10.1.0.0", "10.0.0.9", 0, 3);
    const auto b = route("10.2.0.0", "", 0, 3);
    const struct {
        const char* name;
        std::vector<side_route> file, live;
        std::string expected;
    } rows[] = {
        {"equal", {a, b}, {b, a}, ""},
        {"the kernel's own flags", {a}, {route("10.1.0.0", "10.0.0.2", 0, 3, "v0", RTNH_F_LINKDOWN | RTNH_F_DEAD)}, ""},
        {"a flag the route was given",
         {a},
         {route("10.1.0.0", "10.0.0.2", 0, 3, "v0", RTNH_F_ONLINK)},
         "~ 10.1.0.0/24: flags (none) -> onlink\n"},
        {"another metric is another place",
         {a},
         {a_metric},
         "- 10.1.0.0/24 via 10.0.0.2 dev v0\n"
         "+ 10.1.0.0/24 via 10.0.0.2 dev v0 metric 10\n"},
        {"gateway and device changed",
         {a},
         {route("10.1.0.0", "10.0.0.9", 0, 4, "v\x1b")},
         "~ 10.1.0.0/24: gateway 10.0.0.2 -> 10.0.0.9, device v0 -> v\\x1b\n"},
        {"another type in the same place",
         {route("10.1.0.0", "", 0, 3, "v0", 0, RTN_BLACKHOLE)},
         {route("10.1.0.0", "", 0, 3, "v0", 0, RTN_UNREACHABLE)},
         "~ 10.1.0.0/24: type blackhole -> unreachable\n"},
        {"an added blackhole",
         {a},
         {a, route("10.9.0.0", "", 0, 3, "v0", 0, RTN_BLACKHOLE)},
         "+ blackhole 10.9.0.0/24 dev v0\n"},
        {"the same name under another index", {a}, {route("10.1.0.0", "10.0.0.2", 0, 7)}, ""},
        {"appended routes pair off equal ones first",
         {a, a_other_gateway},
         {a_other_gateway, route("10.1.0.0", "10.0.0.5", 0, 3)},
         "~ 10.1.0.0/24: gateway 10.0.0.2 -> 10.0.0.5\n"},
        {"appended routes in another order",
         {a, a_other_gateway},
         {a_other_gateway, a},
         "~ 10.1.0.0/24: order 10.1.0.0/24 via 10.0.0.2 dev v0; 10.1.0.0/24 via 10.0.0.9 dev v0 -> "
         "10.1.0.0/24 via 10.0.0.9 dev v0; 10.1.0.0/24 via 10.0.0.2 dev v0\n"},
        {"a place's routes apart in the live order",
         {a, a_other_gateway},
         {a, b, a_other_gateway},
         "+ 10.2.0.0/24 dev v0\n"},
        {"only in the file, only live", {a}, {b}, "- 10.1.0.0/24 via 10.0.0.2 dev v0\n+ 10.2.0.0/24 dev v0\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(diff_text(r.file, r.live), r.expected) << r.name;

    // Without names in the file, interfaces compare by index.
    EXPECT_EQ(diff_text({a}, {route("10.1.0.0", "10.0.0.2", 0, 7)}, false), "~ 10.1.0.0/24: device if3 -> if7\n");
}

// What restore names when another route holds a saved route's place.
TEST(RouteDiff, DifferenceTextIsWhatDiffSays)
{
    const auto saved = route("10.1.0.0", "10.0.0.2", 0, 3);
    const auto live = route("10.1.0.0", "10.0.0.9", 0, 4, "v1", RTNH_F_LINKDOWN);
    const auto info = [](const side_route& r) { return decode(r.bytes.data(), r.bytes.size()); };
    EXPECT_EQ(route_diff::difference_text(info(saved), names_of({{3, "v0"}}), info(live), names_of({{4, "v1"}})),
              "gateway 10.0.0.2 -> 10.0.0.9, device v0 -> v1");
    EXPECT_EQ(route_diff::difference_text(info(saved), names_of({{3, "v0"}}), info(saved), names_of({{3, "v0"}})),
              "");
}

TEST(RouteDiff, JsonListsTheSameChangesAsObjects)
{
    const auto changes = compare({route("10.1.0.0", "10.0.0.2", 0, 3), route("10.3.0.0", "", 0, 3)},
                                 {route("10.1.0.0", "10.0.0.9", 0, 4, "v\x1b"), route("10.2.0.0", "", 0, 3)});
    std::string text = "[";
    for (size_t i = 0; i < changes.size(); ++i) {
        text += i == 0 ? "\n" : ",\n";
        route_diff::append_json(text, changes[i]);
    }
    text += "]";
    const nlohmann::json listed = nlohmann::json::parse(text);
    ASSERT_EQ(listed.size(), 3u) << listed;
    EXPECT_EQ(listed[0], nlohmann::json::parse(R"({"change":"~","dst":"10.1.0.0/24","table":"main","tos":")" +
                                               route_names::tos_name(0) +
                                               R"(","metric":0,"route":"10.1.0.0/24","differences":[)"
                                               R"({"what":"gateway","file":"10.0.0.2","live":"10.0.0.9"},)"
                                               R"({"what":"device","file":"v0","live":"v\u001b"}]})"));
    EXPECT_EQ(listed[1].at("change"), "-");
    EXPECT_EQ(listed[1].at("route"), "10.3.0.0/24 dev v0");
    EXPECT_EQ(listed[2].at("change"), "+");
    EXPECT_EQ(listed[2].at("route"), "10.2.0.0/24 dev v0");
}

// Names are bytes: JSON gets them with its own escapes, and bytes that are
// not UTF-8 as U+FFFD, never a listing that does not parse.
TEST(RouteShow, JsonEscapesNamesAndReplacesBytesThatAreNotUtf8)
{
    payload_builder b(24);
    b.address(RTA_DST, "10.1.0.0").u32(RTA_OIF, 3).multipath({{"10.0.0.3", 4, 0}});
    const route_payload::route_info r = decode(b.bytes.data(), b.bytes.size());
    std::string listing;
    route_show::append_json(listing, r, b.bytes.size(), names_of({{3, "a\x1b\xff\xc3\xa9\""}, {4, "n\xc3"}}));
    const nlohmann::json parsed = nlohmann::json::parse(listing);
    EXPECT_EQ(parsed.at("itf_name"), "a\x1b\xef\xbf\xbd\xc3\xa9\"");
    EXPECT_EQ(parsed.at("dest_ip"), "10.1.0.0");
    EXPECT_EQ(parsed.at("netmask_ip"), "255.255.255.0");
    EXPECT_EQ(parsed.at("payload_len"), b.bytes.size());
    EXPECT_EQ(parsed.at("nexthops")[0].at("itf_name"), "n\xef\xbf\xbd");
    EXPECT_EQ(listing.find('\x1b'), std::string::npos);

    std::string text;
    route_show::append_text(text, r, names_of({{3, "a\x1b"}, {4, "n\x1b"}}));
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("a\\x1b"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  nexthop via 10.0.0.3 dev n\\x1b weight 1\n"), std::string::npos) << text;
}

// Columns of fixed width: a line never waits for a wider cell further down,
// and the type leads DETAILS where it is not unicast.
TEST(RouteShow, ColumnsHaveFixedWidthsAndNonUnicastTypesAreNamed)
{
    std::string text;
    route_show::append_heading(text);
    EXPECT_EQ(text,
              "DESTINATION         GATEWAY          INTERFACE        SOURCE           TABLE       PROTO       "
              "METRIC      DETAILS\n");
    text.clear();
    payload_builder longest(32);
    longest.address(RTA_DST, "255.255.255.255").address(RTA_GATEWAY, "255.255.255.254").u32(RTA_OIF, 3)
        .address(RTA_PREFSRC, "255.255.255.253").u32(RTA_PRIORITY, 4294967295u);
    route_show::append_text(text, decode(longest.bytes.data(), longest.bytes.size()),
                            names_of({{3, "fifteen-bytes-x"}}));
    EXPECT_EQ(text, "255.255.255.255/32  255.255.255.254  fifteen-bytes-x  255.255.255.253  main        boot        "
                    "4294967295\n");
    text.clear();
    payload_builder blackhole(24);
    header(blackhole, [](rtmsg& r) { r.rtm_type = RTN_BLACKHOLE; });
    blackhole.address(RTA_DST, "10.9.0.0");
    route_show::append_text(text, decode(blackhole.bytes.data(), blackhole.bytes.size()), {});
    EXPECT_EQ(text.substr(text.size() - 10), "blackhole\n") << text;
}

// Realms in ip's words; an encap this tool does not decode (seg6, which the
// kernel here cannot make) as its bytes, in the words and in JSON.
TEST(RouteWords, RealmsAndEncapsAreWordedAsIpWordsThem)
{
    // Realm 0 is "unknown" unless rt_realms names it (Debian's names it "cosmos").
    const std::pair<uint32_t, std::string> realms[] = {{7, "realm 7"},
                                                       {0x00030004, "realms 3/4"},
                                                       {0x00030000, "realms 3/" + route_names::realm_name(0)},
                                                       {0, ""}};
    for (const auto& [value, words] : realms) {
        std::string text;
        route_words::append_realms(text, value);
        EXPECT_EQ(text, words) << value;
    }

    const unsigned char segments[] = {4, 0, 1, 0, 0xde, 0xad, 0xbe, 0xef};
    const uint16_t seg6 = LWTUNNEL_ENCAP_SEG6;
    payload_builder b(24);
    b.address(RTA_DST, "10.1.0.0").attr(RTA_ENCAP_TYPE, &seg6, 2).attr(RTA_ENCAP, segments, sizeof segments)
        .u32(RTA_OIF, 3).u32(RTA_FLOW, 0x00010002);
    const route_payload::route_info r = decode(b.bytes.data(), b.bytes.size());
    EXPECT_EQ(route_words::describe(r, names_of({{3, "v0"}})),
              "10.1.0.0/24 encap seg6 hex 04000100deadbeef dev v0 realms 1/2");
    std::string listing;
    route_show::append_json(listing, r, b.bytes.size(), names_of({{3, "v0"}}));
    const nlohmann::json parsed = nlohmann::json::parse(listing);
    EXPECT_EQ(parsed.at("encap"), "seg6");
    EXPECT_EQ(parsed.at("encap_args"), nlohmann::json::parse(R"({"hex":"04000100deadbeef"})"));
    EXPECT_EQ(parsed.at("flow"), nlohmann::json::parse(R"({"from":"1","to":"2"})"));
}

// Cells are padded by the columns their text takes on a terminal: é and a
// combining accent are one column and none, a CJK letter two, a byte that
// is not UTF-8 one (as the terminal's replacement), an escaped byte four.
TEST(RouteShow, ColumnsArePaddedByDisplayWidth)
{
    payload_builder b(24);
    b.address(RTA_DST, "10.1.0.0").u32(RTA_OIF, 3).address(RTA_PREFSRC, "10.0.0.1");
    const route_payload::route_info r = decode(b.bytes.data(), b.bytes.size());
    const std::pair<const char*, size_t> names[] = {
        {"lnk\xc3\xa9", 4}, {"lnke\xcc\x81", 4}, {"\xe5\x90\x8d\xe5\x89\x8d", 4}, {"lnk\xe8", 4}, {"lnk\x1b", 7}};
    for (const auto& [name, width] : names) {
        std::string text;
        route_show::append_text(text, r, names_of({{3, name}}));
        // DESTINATION's 18 columns and two spaces, then the name's cell.
        const size_t source_at = text.find("10.0.0.1         main");
        ASSERT_NE(source_at, std::string::npos) << text;
        const std::string cell = text.substr(20, source_at - 20);
        EXPECT_EQ(cell.size() - cell.find_last_not_of(' ') - 1, 15 + 2 - width) << "[" << text << "]";
    }
}

}  // namespace
