// SPDX-License-Identifier: MIT
// route_words on hand-built routes: realms and encaps in ip's words, and
// addresses as inet_ntop writes them.
#include "kinds/names.h"
#include "kinds/route/payload.h"
#include "route_payload_fixture.h"
#include "commands/show.h"
#include "kinds/route/words.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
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

// Realms in ip's words; an encap this tool does not decode (seg6, which the
// kernel here cannot make) as its bytes, in the words and in JSON.
TEST(RouteWords, RealmsAndEncapsAreWordedAsIpWordsThem)
{
    // Realm 0 is "unknown" unless rt_realms names it (Debian's names it "cosmos").
    const std::pair<uint32_t, std::string> realms[] = {
        {7, "realm 7"}, {0x00030004, "realms 3/4"}, {0x00030000, "realms 3/" + route_names::realm_name(0)}, {0, ""}};
    for (const auto& [value, words] : realms) {
        std::string text;
        route_words::append_realms(text, value);
        EXPECT_EQ(text, words) << value;
    }

    const unsigned char segments[] = {4, 0, 1, 0, 0xde, 0xad, 0xbe, 0xef};
    const uint16_t seg6 = LWTUNNEL_ENCAP_SEG6;
    payload_builder b(24);
    b.address(RTA_DST, "10.1.0.0")
        .attr(RTA_ENCAP_TYPE, &seg6, 2)
        .attr(RTA_ENCAP, segments, sizeof segments)
        .u32(RTA_OIF, 3)
        .u32(RTA_FLOW, 0x00010002);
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

// Every address written as inet_ntop writes it: IPv4 with every byte
// value in every position; IPv6 with every pattern of zero groups (which
// decides where "::" goes), groups of every hex width, and the last four
// bytes after "::" and "::ffff:" (dotted) or after any other group.
TEST(RouteWords, AddressesAreWrittenAsInetNtopWritesThem)
{
    const auto expect_as_inet_ntop = [](const route_payload::address& a) {
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(a.family, a.bytes, text, sizeof text), nullptr);
        ASSERT_EQ(route_words::address_text(a), text);
    };
    for (unsigned position = 0; position < 4; ++position)
        for (unsigned value = 0; value < 256; ++value) {
            route_payload::address a{AF_INET, {1, 20, 255, 0}};
            a.bytes[position] = static_cast<unsigned char>(value);
            expect_as_inet_ntop(a);
        }
    const unsigned values[] = {0x1, 0xf, 0x10, 0xab, 0x100, 0xfff, 0x1000, 0xffff, 0x2001};
    for (unsigned zeros = 0; zeros < 256; ++zeros)
        for (const unsigned value : values)
            for (const unsigned fifth : {value, 0xffffu}) {
                route_payload::address a{AF_INET6, {}};
                for (unsigned g = 0; g < 8; ++g) {
                    const unsigned group = (zeros & (1u << g)) != 0 ? 0 : g == 5 ? fifth : value + g;
                    a.bytes[2 * g] = static_cast<unsigned char>(group >> 8);
                    a.bytes[2 * g + 1] = static_cast<unsigned char>(group);
                }
                expect_as_inet_ntop(a);
            }
}

// Routes worded one after another into one listing, each with its own
// table, protocol, scope, type, dsfield and interface name: the texts kept
// from the route before are never given to a route whose number or name
// differs (an interface renamed under the same index included), with and
// without escaping, and what the listing held stays in front.
TEST(RouteWords, EachRouteOfAListingIsWordedByItsOwnNumbersAndNames)
{
    std::string name = "v0";
    const interfaces::names names = [&name](uint32_t index) {
        return index == 3 ? std::string_view(name) : std::string_view();
    };
    struct step {
        uint32_t table;
        uint8_t protocol, scope, type, tos;
        const char* name;
        bool escape;
        const char* words;
    };
    const step steps[] = {
        {254, 4, 0, RTN_UNICAST, 0, "v0", true, "10.1.0.0/24 dev v0 proto static"},
        {254, 4, 0, RTN_UNICAST, 0, "v0", true, "10.1.0.0/24 dev v0 proto static"},
        {100, 4, 0, RTN_UNICAST, 0, "v0", true, "10.1.0.0/24 dev v0 table 100 proto static"},
        {101, 3, 253, RTN_UNICAST, 0, "v0", true, "10.1.0.0/24 dev v0 table 101 scope link"},
        {101, 12, 253, RTN_BLACKHOLE, 0, "v0", true, "blackhole 10.1.0.0/24 dev v0 table 101 proto bird scope link"},
        {101, 12, 254, RTN_UNREACHABLE, 0x10, "v0", true,
         "unreachable 10.1.0.0/24 tos 0x10 dev v0 table 101 proto bird scope host"},
        {101, 12, 254, RTN_UNREACHABLE, 0x14, "v1\x1b", true,
         "unreachable 10.1.0.0/24 tos 0x14 dev v1\\x1b table 101 proto bird scope host"},
        {254, 4, 0, RTN_UNICAST, 0, "v1\x1b", false, "10.1.0.0/24 dev v1\x1b proto static"},
        {254, 4, 0, RTN_UNICAST, 0, "v2\x1b", true, "10.1.0.0/24 dev v2\\x1b proto static"},
        {254, 4, 0, RTN_UNICAST, 0, "v2", true, "10.1.0.0/24 dev v2 proto static"},
    };
    std::string listing = "first line\n", expected = listing;
    for (const step& s : steps) {
        route_payload::route_info r;
        r.family = AF_INET;
        r.prefix_len = 24;
        r.dst = {AF_INET, {10, 1, 0, 0}};
        r.oif = 3;
        r.table = s.table;
        r.protocol = s.protocol;
        r.scope = s.scope;
        r.type = s.type;
        r.tos = s.tos;
        name = s.name;
        EXPECT_EQ(route_words::describe(r, names, s.escape), s.words) << s.words;
        route_words::append_route(listing, r, names, s.escape);
        listing += '\n';
        expected += s.words;
        expected += '\n';
    }
    EXPECT_EQ(listing, expected);
}

}  // namespace
