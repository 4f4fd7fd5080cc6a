// SPDX-License-Identifier: MIT
// diff's matching on hand-built payloads: routes matched by place with the
// kernel's own flags ignored, a changed order within a place reported with
// both orders, the difference text and the JSON of the changes.
#include "kinds/route/compare.h"
#include "kinds/names.h"
#include "kinds/route/payload.h"
#include "route_payload_fixture.h"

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

// One route of a side: its payload and the name of its interface.
struct side_route {
    // The route as an rtmsg and its attributes, which is all that the live side passes to
    // add_live.
    std::vector<unsigned char> bytes;
    // The same index as in RTA_OIF, kept here so that compare can tie it to dev without decoding
    // the payload.
    uint32_t oif;
    std::string dev;
};

// Builds a /24 route. An empty gateway or a metric of 0 leaves its attribute out, and dev goes
// into no attribute: it reaches the comparison through the interface names alone.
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
    // The kernel dumps no RTA_PRIORITY for an IPv4 route of metric 0, so neither does this.
    if (metric != 0)
        b.u32(RTA_PRIORITY, metric);
    return {b.bytes, oif, dev};
}

// The changes between FILE and the live routes, fed in the given order.
std::vector<route_diff::change> compare(const std::vector<side_route>& file, const std::vector<side_route>& live,
                                        bool by_name = true)
{
    // The file's side carries its interface names inside the records, one for each route, while
    // the live side's names come from a table of the host. The same index can thus have a
    // different name on either side.
    snapshot_file::route_records saved;
    for (const side_route& r : file) {
        const snapshot_file::interface_name name{r.oif, r.dev};
        saved.append(r.bytes, std::span(&name, 1));
    }
    std::vector<std::pair<uint32_t, std::string>> host;
    for (const side_route& r : live)
        host.emplace_back(r.oif, r.dev);
    route_diff::comparison c(saved, by_name, names_of(host));
    // The order of these calls is the live order that a place's routes are compared in, and finish
    // comes after the last of them, when what is only in the file can be known.
    for (const side_route& r : live)
        c.add_live(r.bytes);
    std::vector<route_diff::change> out;
    c.finish([&](const route_diff::change& one) { out.push_back(one); });
    return out;
}

// Joins the text of the changes in the order finish reports them; sides without a difference give
// an empty string.
std::string diff_text(const std::vector<side_route>& file, const std::vector<side_route>& live, bool by_name = true)
{
    std::string text;
    for (const route_diff::change& c : compare(file, live, by_name))
        route_diff::append_text(text, c);
    return text;
}

// The place here is the destination and metric: another gateway, device, type or flag is a "~" on
// the same place, while another metric gives a "-" and a "+".
TEST(RouteDiff, RoutesMatchByPlaceAndDifferInWhatTheyHold)
{
    const auto a = route("10.1.0.0", "10.0.0.2", 0, 3);
    const auto a_metric = route("10.1.0.0", "10.0.0.2", 10, 3);
    // Shares its place with a, so the two can stand on one side together as appended routes, where
    // their order counts.
    const auto a_other_gateway = route("10.1.0.0", "10.0.0.9", 0, 3);
    const auto b = route("10.2.0.0", "", 0, 3);
    // In the row where equal routes pair off first, the gateways are .2, .9 in the file and .9, .5
    // live. The two .9 routes pair, which leaves .2 to be told as changed to .5; the order is then
    // reported too, as .9 moved from second to first. Pairing by position would report two gateway
    // changes instead.
    const struct {
        const char* name;
        // The order of the routes matters within a place and not between places: {a, b} against
        // {b, a} is equal, and b standing between two routes of one place adds no order change.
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
         "~ 10.1.0.0/24: gateway 10.0.0.2 -> 10.0.0.5\n"
         "~ 10.1.0.0/24: order 10.1.0.0/24 via 10.0.0.2 dev v0; 10.1.0.0/24 via 10.0.0.9 dev v0 -> "
         "10.1.0.0/24 via 10.0.0.9 dev v0; 10.1.0.0/24 via 10.0.0.5 dev v0\n"},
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
    // The kernel's own RTNH_F_LINKDOWN is set on this side alone and must not show up in the text.
    const auto live = route("10.1.0.0", "10.0.0.9", 0, 4, "v1", RTNH_F_LINKDOWN);
    const auto info = [](const side_route& r) { return decode(r.bytes.data(), r.bytes.size()); };
    // Each route is read with its own table of names, since index 3 is named just in the first and
    // index 4 just in the second.
    EXPECT_EQ(route_diff::difference_text(info(saved), names_of({{3, "v0"}}), info(live), names_of({{4, "v1"}})),
              "gateway 10.0.0.2 -> 10.0.0.9, device v0 -> v1");
    EXPECT_EQ(route_diff::difference_text(info(saved), names_of({{3, "v0"}}), info(saved), names_of({{3, "v0"}})), "");
}

TEST(RouteDiff, JsonListsTheSameChangesAsObjects)
{
    const auto changes = compare({route("10.1.0.0", "10.0.0.2", 0, 3), route("10.3.0.0", "", 0, 3)},
                                 {route("10.1.0.0", "10.0.0.9", 0, 4, "v\x1b"), route("10.2.0.0", "", 0, 3)});
    // append_json writes a bare object, so the brackets and the commas between objects are up to
    // the caller.
    std::string text = "[";
    for (size_t i = 0; i < changes.size(); ++i) {
        text += i == 0 ? "\n" : ",\n";
        route_diff::append_json(text, changes[i]);
    }
    text += "]";
    // Parsing throws on a raw control character within a string, so this also checks that the
    // escape byte in the device name was escaped.
    const nlohmann::json listed = nlohmann::json::parse(text);
    // An assertion that stops the test, because the lines below index up to listed[2].
    ASSERT_EQ(listed.size(), 3u) << listed;
    // Compared as parsed values, so the order of the keys does not matter. The tos is taken from
    // tos_name, the rest is spelled out.
    EXPECT_EQ(listed[0],
              nlohmann::json::parse(
                  R"({"change":"~","kind":"route","family":"inet","dst":"10.1.0.0/24","table":"main","tos":")" +
                  route_names::tos_name(0) +
                  R"(","metric":0,"route":"10.1.0.0/24","differences":[)"
                  R"({"what":"gateway","file":"10.0.0.2","live":"10.0.0.9"},)"
                  R"({"what":"device","file":"v0","live":"v\u001b"}]})"));
    EXPECT_EQ(listed[1].at("change"), "-");
    EXPECT_EQ(listed[1].at("route"), "10.3.0.0/24 dev v0");
    EXPECT_EQ(listed[2].at("change"), "+");
    EXPECT_EQ(listed[2].at("route"), "10.2.0.0/24 dev v0");
}

}  // namespace
