// SPDX-License-Identifier: MIT
// show's listings of hand-built routes: names escaped in the columns and in
// JSON, fixed columns padded by display width, non-unicast types named.
#include "kinds/names.h"
#include "kinds/route/payload.h"
#include "route_payload_fixture.h"
#include "commands/show.h"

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

// Objects one after the other each carry their own route's texts: a table,
// protocol, type or interface name that changes from one route to the
// next (an interface renamed between two listings too) is never the one
// before it.
TEST(RouteShow, JsonOfEachRouteNamesItsOwnTableProtocolAndInterface)
{
    struct row {
        uint8_t table, protocol, type, dst_len;
        const char* name;
        uint32_t metric;
    };
    const row rows[] = {{RT_TABLE_MAIN, RTPROT_STATIC, RTN_UNICAST, 24, "v0", 0},
                        {RT_TABLE_MAIN, RTPROT_STATIC, RTN_UNICAST, 24, "v1", 5},
                        {100, RTPROT_KERNEL, RTN_BLACKHOLE, 32, "v1", 5},
                        {RT_TABLE_LOCAL, RTPROT_BOOT, RTN_LOCAL, 0, "v\xc3\xa9", 7},
                        {RT_TABLE_MAIN, RTPROT_STATIC, RTN_UNICAST, 24, "v0", 0}};
    for (int pass = 0; pass < 2; ++pass)
        for (const row& w : rows) {
            payload_builder b(w.dst_len);
            header(b, [&](rtmsg& h) {
                h.rtm_table = w.table;
                h.rtm_protocol = w.protocol;
                h.rtm_type = w.type;
            });
            b.address(RTA_DST, "10.1.2.3").u32(RTA_OIF, 3).u32(RTA_PRIORITY, w.metric);
            const route_payload::route_info r = decode(b.bytes.data(), b.bytes.size());
            std::string listing;
            route_show::append_json(listing, r, b.bytes.size(), names_of({{3, w.name}}));
            const nlohmann::json parsed = nlohmann::json::parse(listing);
            EXPECT_EQ(parsed.at("table"), route_names::table_name(w.table)) << listing;
            EXPECT_EQ(parsed.at("protocol"), route_names::protocol_name(w.protocol)) << listing;
            EXPECT_EQ(parsed.at("type"), route_names::type_name(w.type)) << listing;
            EXPECT_EQ(parsed.at("dev"), w.name) << listing;
            EXPECT_EQ(parsed.at("itf_name"), w.name) << listing;
            EXPECT_EQ(parsed.at("metric"), w.metric) << listing;
            EXPECT_EQ(parsed.at("prefix_len"), w.dst_len) << listing;
            EXPECT_EQ(parsed.at("dst"), w.dst_len == 32 ? "10.1.2.3" : "10.1.2.3/" + std::to_string(w.dst_len))
                << listing;
        }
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
    longest.address(RTA_DST, "255.255.255.255")
        .address(RTA_GATEWAY, "255.255.255.254")
        .u32(RTA_OIF, 3)
        .address(RTA_PREFSRC, "255.255.255.253")
        .u32(RTA_PRIORITY, 4294967295u);
    route_show::append_text(text, decode(longest.bytes.data(), longest.bytes.size()),
                            names_of({{3, "fifteen-bytes-x"}}));
    EXPECT_EQ(text,
              "255.255.255.255/32  255.255.255.254  fifteen-bytes-x  255.255.255.253  main        boot        "
              "4294967295\n");
    text.clear();
    payload_builder blackhole(24);
    header(blackhole, [](rtmsg& r) { r.rtm_type = RTN_BLACKHOLE; });
    blackhole.address(RTA_DST, "10.9.0.0");
    route_show::append_text(text, decode(blackhole.bytes.data(), blackhole.bytes.size()), {});
    EXPECT_EQ(text.substr(text.size() - 10), "blackhole\n") << text;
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
