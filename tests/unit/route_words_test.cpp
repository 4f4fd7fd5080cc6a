// SPDX-License-Identifier: MIT
// route_words on hand-built routes: realms and encaps in ip's words.
#include "kinds/names.h"
#include "kinds/route/payload.h"
#include "route_payload_fixture.h"
#include "commands/show.h"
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

}  // namespace
