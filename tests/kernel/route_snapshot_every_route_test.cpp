// SPDX-License-Identifier: MIT
// route_snapshot's show, save and diff against the live kernel over every
// kind of IPv4 route, each test in a namespace of its own with `ip` as the
// oracle: a table of every type the kernel makes, places of two to four
// appended routes in the kernel's order, and a million routes read whole.
#include "attribute_writer.h"
#include "netns.h"
#include "route_fill.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using rode_test::ip;
using lines = std::vector<std::string>;
using result = rode_test::command_output;

const std::string tool = ROUTE_SNAPSHOT_PATH;

class RouteSnapshotEveryRoute : public KernelTest {
protected:
    rode_test::scratch_folder folder;  // removed with the fixture
    std::string scratch;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("every-route"));
        scratch = folder.path;
        snapshot = scratch + "/routes.snap";
    }
    result tool_says(const std::string& args) { return rode_test::run_capturing(tool + " " + args, scratch); }
};

// ip's routes as "TYPE DST table TABLE" in its order, the type named even
// where ip leaves it out (unicast).
lines ip_routes()
{
    lines out;
    for (const json& r : rode_test::ip_json("-d -4 route show table all"))
        out.push_back(r.value("type", "unicast") + " " + r.at("dst").get<std::string>() + " table " +
                      r.value("table", "main"));
    return out;
}

// The same of the tool's JSON listing (ip writes a /32 without its length).
lines tool_routes(const std::string& listing)
{
    lines out;
    for (const json& r : json::parse(listing)) {
        const int len = r.at("prefix_len");
        const std::string dst = r.at("dest_ip");
        const std::string shown = len == 0 && dst == "0.0.0.0" ? "default"
                                  : len == 32                  ? dst
                                                               : dst + "/" + std::to_string(len);
        out.push_back(r.at("type").get<std::string>() + " " + shown + " table " + r.at("table").get<std::string>());
    }
    return out;
}

TEST_F(RouteSnapshotEveryRoute, EveryTypeIsShownSavedAndCompared)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    ASSERT_TRUE(rode_test::ip_batch({
        "route add blackhole 10.9.0.0/24",
        "route add unreachable 10.9.1.0/24",
        "route add prohibit 10.9.2.0/24",
        "route add throw 10.9.3.0/24 table 100",
        "route add local 10.9.4.1 dev v0 table 100",
        "route add broadcast 10.9.5.255 dev v0 table 100",
        "route add anycast 10.9.6.0 dev v0 table 100",
        "route add multicast 224.9.0.0/16 dev v0 table 100",
        "nexthop add id 5 blackhole",
        "route add 10.9.9.0/24 nhid 5",
    }));
    // Every route ip lists, in its order, with its type: the local table's
    // local and broadcast routes the kernel made from the address included.
    const result listed = tool_says("show -4 --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const lines expected = ip_routes();
    EXPECT_EQ(tool_routes(listed.out), expected);
    for (const char* route :
         {"blackhole 10.9.0.0/24 table main", "unreachable 10.9.1.0/24 table main", "prohibit 10.9.2.0/24 table main",
          "throw 10.9.3.0/24 table 100", "local 10.9.4.1 table 100", "broadcast 10.9.5.255 table 100",
          "anycast 10.9.6.0 table 100", "multicast 224.9.0.0/16 table 100", "blackhole 10.9.9.0/24 table main",
          "local 10.0.0.1 table local", "broadcast 10.0.0.255 table local"})
        EXPECT_NE(std::find(expected.begin(), expected.end(), route), expected.end()) << route;

    // The text listing names the type first in DETAILS where it is not unicast.
    const result shown = tool_says("show -4");
    ASSERT_EQ(shown.status, 0) << shown.err;
    for (const char* word : {"  blackhole\n", "  unreachable\n", "  prohibit\n", "  throw\n", "  local\n",
                             "  broadcast\n", "  anycast\n", "  multicast\n", "  blackhole nhid 5\n"})
        EXPECT_NE(shown.out.find(word), std::string::npos) << word << shown.out;

    const result saved = tool_says("save " + snapshot);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, rode_test::saved_line(expected.size(), snapshot));
    const result same = tool_says("diff " + snapshot);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "");

    ASSERT_TRUE(ip("route del blackhole 10.9.0.0/24") && ip("route add blackhole 10.9.10.0/24") &&
                ip("route del unreachable 10.9.1.0/24") && ip("route add prohibit 10.9.1.0/24"));
    const result drift = tool_says("diff " + snapshot);
    EXPECT_EQ(drift.status, 1) << drift.err;
    EXPECT_EQ(drift.out,
              "- blackhole 10.9.0.0/24\n"
              "~ 10.9.1.0/24: type unreachable -> prohibit\n"
              "+ blackhole 10.9.10.0/24\n");
}

// Places of two to four routes, appended in turn, that differ in one field
// each: the file keeps the kernel's order, diff sees none until the order
// changes, and then names both orders.
TEST_F(RouteSnapshotEveryRoute, AppendedRoutesKeepTheirPlaceAndOrder)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24") && rode_test::add_veth("v1", "10.1.0.1/24"));
    ASSERT_TRUE(rode_test::ip_batch({
        "route add 10.20.1.0/24 via 10.0.0.2",
        "route append 10.20.1.0/24 via 10.0.0.3",
        "route add 10.20.2.0/24 via 10.0.0.2",
        "route append 10.20.2.0/24 via 10.1.0.2",
        "route append 10.20.2.0/24 via 10.0.0.2 proto static",
        "route add 10.20.3.0/24 via 10.0.0.2 mtu 1400",
        "route append 10.20.3.0/24 via 10.0.0.2 mtu 1300",
        "route append 10.20.3.0/24 via 10.0.0.2 realm 7",
        "route append 10.20.3.0/24 via 10.0.0.2 src 10.0.0.1",
        "route add 10.20.4.0/24 dev v0 scope link",
        "route append 10.20.4.0/24 dev v0 scope host",
        "route add 10.20.5.0/24 via 10.0.0.2",
        "route append 10.20.5.0/24 via 10.9.9.9 dev v0 onlink",
        "route add 10.20.6.0/24 nexthop via 10.0.0.2 weight 1 nexthop via 10.1.0.2 weight 2",
        "route append 10.20.6.0/24 nexthop via 10.0.0.2 weight 3 nexthop via 10.1.0.2 weight 1",
    }));
    const result listed = tool_says("show -4 --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The order of ip is the kernel's order; the tool's listing keeps it,
    // gateway by gateway.
    lines ours, theirs;
    for (const json& r : json::parse(listed.out))
        if (r.at("dest_ip").get<std::string>().rfind("10.20.", 0) == 0)
            ours.push_back(r.at("dest_ip").get<std::string>() + " " + r.at("gw_ip").get<std::string>() + " " +
                           r.at("protocol").get<std::string>() + " " + r.at("scope").get<std::string>());
    for (const json& r : rode_test::ip_json("-d -4 route show table all"))
        if (r.at("dst").get<std::string>().rfind("10.20.", 0) == 0) {
            const std::string dst = r.at("dst");
            theirs.push_back(dst.substr(0, dst.find('/')) + " " + r.value("gateway", "0.0.0.0") + " " +
                             r.value("protocol", "boot") + " " + r.value("scope", "global"));
        }
    EXPECT_EQ(ours, theirs);
    ASSERT_EQ(ours.size(), 15u);

    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    const result same = tool_says("diff " + snapshot);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "");

    // The first route of a place goes to its end: the same routes, in
    // another order.
    ASSERT_TRUE(ip("route del 10.20.1.0/24 via 10.0.0.2") && ip("route append 10.20.1.0/24 via 10.0.0.2"));
    const result reordered = tool_says("diff " + snapshot);
    EXPECT_EQ(reordered.status, 1) << reordered.err;
    EXPECT_EQ(reordered.out,
              "~ 10.20.1.0/24: order 10.20.1.0/24 via 10.0.0.2 dev v0; 10.20.1.0/24 via 10.0.0.3 dev v0 -> "
              "10.20.1.0/24 via 10.0.0.3 dev v0; 10.20.1.0/24 via 10.0.0.2 dev v0\n");
}

// A million routes over raw netlink in pipelined batches, then saved, shown
// and compared whole. The outputs are counted by the shell: the test reads
// none of them into memory.
TEST_F(RouteSnapshotEveryRoute, AMillionRoutesAreSavedShownAndCompared)
{
    constexpr uint32_t COUNT = 1000000;
    ASSERT_TRUE(rode_test::add_veth("v0", "172.16.0.2/16"));
    // ip counts the few routes there are before; a listing of the million by
    // ip would take longer than the tool's three commands.
    const long total = static_cast<long>(rode_test::ip_json("-4 route show table all").size()) + COUNT;
    const uint32_t oif = if_nametoindex("v0");
    ASSERT_NE(oif, 0u);
    const rode_test::fill_result filled = rode_test::add_gateway_routes(COUNT, oif, rode_test::ipv4("172.16.0.1"));
    ASSERT_EQ(filled.open_error, 0);
    ASSERT_EQ(filled.send_error, 0);
    ASSERT_EQ(filled.answered, size_t{COUNT});
    ASSERT_EQ(filled.refused, 0u);

    const result saved = tool_says("save " + snapshot);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, rode_test::saved_line(static_cast<size_t>(total), snapshot));
    EXPECT_EQ(std::atol(rode_test::capture(tool + " show -4 | wc -l").c_str()), total + 1);  // the heading
    EXPECT_EQ(rode_test::capture(tool + " diff " + snapshot + "; echo $?"), "0\n");
    ASSERT_TRUE(ip("route del 10.0.1.0/24") && ip("route change 10.0.2.0/24 via 172.16.0.9 dev v0 proto static"));
    EXPECT_EQ(rode_test::capture(tool + " diff " + snapshot + "; echo $?"),
              "- 10.0.1.0/24 via 172.16.0.1 dev v0 proto static\n"
              "~ 10.0.2.0/24: gateway 172.16.0.1 -> 172.16.0.9\n"
              "1\n");
}

}  // namespace
