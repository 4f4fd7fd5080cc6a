// SPDX-License-Identifier: MIT
// route_snapshot restore against the live kernel, each case in a namespace of
// its own with `ip` as the oracle: a table of every route type and places of
// appended routes come back exactly, in order, after every route but the
// kernel's own is removed; a drifted route fails with its difference while an
// unchanged host reads "already present"; the kernel's reason shows in a
// failure line; a million routes restore; a restore stopped by SIGINT
// reports every route it installed, then its summary.
#include "attribute_writer.h"
#include "netns.h"
#include "restore_report.h"
#include "route_payload_builder.h"
#include "snapshot/file.h"
#include "snapshot/io.h"
#include "text_match.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/lwtunnel.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using rode_test::ip;
using outcome = rode_test::command_output;
using rode_test::route_lines;
using rode_test::split_lines;

const std::string tool = ROUTE_SNAPSHOT_PATH;

// `ip -4 -d -j route show table all`, entry by entry, in ip's order. IPv4
// alone: the IPv6 routes of the links' addresses come and go on their own
// (a link-local address appears when its link is up) and are not the tool's.
std::vector<std::string> detailed_table()
{
    std::vector<std::string> out;
    const std::string text = rode_test::capture("ip -4 -d -j route show table all");
    for (const json& entry : json::parse(text.empty() ? "[]" : text))
        out.push_back(entry.dump());
    return out;
}

// Removes every IPv4 route whose protocol is not kernel, of every table and type.
bool remove_all_but_the_kernels_routes()
{
    std::set<std::string> protocols;
    for (const json& entry : rode_test::ip_json("-4 route show table all")) {
        protocols.insert(entry.value("protocol", "boot"));
        // ip's flush cannot delete a route through a nexthop object.
        if (entry.contains("nhid") &&
            !ip("-4 route del " + entry.value("dst", "") + " nhid " + std::to_string(entry["nhid"].get<int>()) +
                " table " + entry.value("table", "main")))
            return false;
    }
    protocols.erase("kernel");
    for (const std::string& p : protocols)
        if (!ip("-4 route flush table all proto " + p))
            return false;
    for (const json& entry : rode_test::ip_json("-4 route show table all"))
        if (entry.value("protocol", "boot") != "kernel")
            return false;
    return true;
}

size_t count_ending(const std::string& text, const std::string& end)
{
    const std::vector<std::string> lines = route_lines(text);
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(end); }));
}

// A snapshot of `count` /32 routes on lo (10.128.0.0 upward), as save
// writes them, made without the kernel: the tests that restore many routes
// pay the kernel's insertion once.
void write_numbered_snapshot(const std::string& path, uint32_t count)
{
    snapshot_file::route_records routes;
    const snapshot_file::interface_name lo[] = {{1, "lo"}};
    for (uint32_t i = 0; i < count; ++i) {
        rtmsg r{};
        r.rtm_family = AF_INET;
        r.rtm_dst_len = 32;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_BOOT;
        r.rtm_scope = RT_SCOPE_LINK;
        r.rtm_type = RTN_UNICAST;
        std::vector<unsigned char> p(sizeof r);
        std::memcpy(p.data(), &r, sizeof r);
        const auto put = [&](uint16_t type, uint32_t value) {
            rode_test::append_attribute(p, type, &value, sizeof value);
        };
        put(RTA_TABLE, RT_TABLE_MAIN);
        put(RTA_DST, htonl(0x0A800000u + i));
        put(RTA_OIF, 1);
        routes.append(p, lo);
    }
    const std::vector<unsigned char> bytes = snapshot_file::encode(std::move(routes));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class RouteRestore : public KernelTest {
protected:
    std::string dir;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        char templ[] = "/tmp/rode-route-restore-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        snapshot = dir + "/routes.snap";
    }
    void TearDown() override
    {
        if (!dir.empty())
            rode_test::run("rm -rf '" + dir + "'");
    }
    outcome run_tool(const std::string& args, const std::string& prefix = "")
    {
        return rode_test::run_capturing(prefix + " " + tool + " " + args, dir);
    }

    // v0 10.0.0.1/24 (and 10.0.0.50) and v1 10.1.0.1/24.
    static bool add_links()
    {
        return rode_test::add_veth("v0", "10.0.0.1/24") && ip("addr add 10.0.0.50/24 dev v0") &&
               rode_test::add_veth("v1", "10.1.0.1/24");
    }

    // Save, remove every route but the kernel's, restore: the table is the
    // same as before, in ip's order, route by route.
    void expect_round_trip(const std::string& name)
    {
        const std::vector<std::string> before = detailed_table();
        const outcome saved = run_tool("save " + snapshot);
        ASSERT_EQ(saved.status, 0) << name << ": " << saved.err;
        ASSERT_TRUE(remove_all_but_the_kernels_routes()) << name;
        const outcome restored = run_tool("restore -4 " + snapshot);
        EXPECT_EQ(restored.status, 0) << name << ":\n" << restored.out << restored.err;
        const std::vector<std::string> after = detailed_table();
        EXPECT_EQ(after.size(), before.size()) << name << ":\n" << restored.out;
        for (size_t i = 0; i < before.size() && i < after.size(); ++i)
            EXPECT_EQ(after[i], before[i]) << name << ": route " << i + 1;

        // The same file onto the host as it is now: every route is there.
        const outcome again = run_tool("restore -4 " + snapshot);
        EXPECT_EQ(again.status, 0) << name << ":\n" << again.out;
        EXPECT_EQ(count_ending(again.out, ": already present") + count_ending(again.out, ": left to the kernel") + 1,
                  route_lines(again.out).size())
            << name << ":\n"
            << again.out;
        EXPECT_EQ(detailed_table(), before) << name;
    }
};

TEST_F(RouteRestore, EveryTypeComesBackExactly)
{
    ASSERT_TRUE(add_links());
    ASSERT_TRUE(rode_test::ip_batch({
        "nexthop add id 5 blackhole",
        "route add 10.10.0.0/24 via 10.0.0.2",
        "route add blackhole 10.11.0.0/24",
        "route add unreachable 10.12.0.0/24 metric 7",
        "route add prohibit 10.13.0.0/24",
        "route add throw 10.14.0.0/24 table 100",
        "route add local 10.15.0.1 dev v0 table 100",
        "route add broadcast 10.15.0.255 dev v0 table 100",
        "route add anycast 10.15.0.7 dev v0 table 100",
        "route add multicast 224.1.0.0/16 dev v0 table 100",
        "route add 10.17.0.0/24 nhid 5",
    }));
    // This kernel may refuse nat routes; where it takes one, it is restored too.
    rode_test::run("ip route add nat 10.16.0.0/24 via 10.0.0.5 2>/dev/null");
    // IPv4 alone: the IPv6 kernel routes of the links are local, anycast and multicast too.
    const std::string types = rode_test::capture("ip -4 -d route show table all");
    for (const char* type :
         {"blackhole", "unreachable", "prohibit", "throw", "local", "broadcast", "anycast", "multicast", "nhid 5"})
        ASSERT_NE(types.find(type), std::string::npos) << type << "\n" << types;
    expect_round_trip("every type");
}

// Places of 2 to 4 routes that differ in one field only: ip route append
// keeps them in order, and so does restore.
TEST_F(RouteRestore, AppendedRoutesComeBackInTheirOrder)
{
    const struct {
        const char* field;
        std::vector<std::string> routes;  // added in this order, the first with add, the rest with append
    } rows[] = {
        {"gateway", {"10.30.0.0/24 via 10.0.0.2", "10.30.0.0/24 via 10.0.0.3", "10.30.0.0/24 via 10.0.0.4"}},
        {"device", {"10.31.0.0/24 dev v0", "10.31.0.0/24 dev v1"}},
        {"protocol",
         {"10.32.0.0/24 via 10.0.0.2 proto static", "10.32.0.0/24 via 10.0.0.2 proto 77",
          "10.32.0.0/24 via 10.0.0.2 proto boot"}},
        {"metrics",
         {"10.33.0.0/24 via 10.0.0.2 mtu 1400", "10.33.0.0/24 via 10.0.0.2 mtu 1300",
          "10.33.0.0/24 via 10.0.0.2 advmss 1000", "10.33.0.0/24 via 10.0.0.2 mtu lock 1200"}},
        {"realm", {"10.34.0.0/24 via 10.0.0.2 realm 3", "10.34.0.0/24 via 10.0.0.2 realms 4/5"}},
        {"source", {"10.35.0.0/24 via 10.0.0.2 src 10.0.0.1", "10.35.0.0/24 via 10.0.0.2 src 10.0.0.50"}},
        {"scope", {"10.36.0.0/24 dev v0 scope link", "10.36.0.0/24 dev v0 scope host"}},
        {"onlink", {"10.37.0.0/24 via 10.0.0.2 dev v0", "10.37.0.0/24 via 10.0.0.2 dev v0 onlink"}},
        {"encap",
         {"10.38.0.0/24 encap ip id 5 dst 10.0.0.9 via 10.0.0.2 dev v0",
          "10.38.0.0/24 encap ip id 6 dst 10.0.0.9 via 10.0.0.2 dev v0",
          "10.38.0.0/24 encap ip id 5 dst 10.0.0.8 ttl 9 via 10.0.0.2 dev v0"}},
        {"weights",
         {"10.39.0.0/24 nexthop via 10.0.0.2 weight 1 nexthop via 10.1.0.2 weight 2",
          "10.39.0.0/24 nexthop via 10.0.0.2 weight 3 nexthop via 10.1.0.2 weight 1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        ASSERT_EQ(rode_test::enter_private_netns(), "");
        ASSERT_TRUE(add_links());
        const size_t kernels = rode_test::ip_json("-4 route show table all").size();
        std::vector<std::string> lines;
        for (size_t i = 0; i < row.routes.size(); ++i)
            lines.push_back(std::string(i == 0 ? "route add " : "route append ") + row.routes[i]);
        ASSERT_TRUE(rode_test::ip_batch(lines));
        ASSERT_EQ(rode_test::ip_json("-4 route show table all").size(), kernels + row.routes.size());
        expect_round_trip(row.field);
    }
}

TEST_F(RouteRestore, DriftedRouteFailsWithTheDifferenceAndNothingIsReplaced)
{
    ASSERT_TRUE(add_links());
    ASSERT_TRUE(rode_test::ip_batch({
        "route add 198.18.50.0/24 via 10.0.0.2 mtu 1400",
        "route append 198.18.50.0/24 via 10.0.0.3",
        "route add 198.18.51.0/24 via 10.0.0.2",
    }));
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    ASSERT_TRUE(ip("route change 198.18.50.0/24 via 10.0.0.99"));
    const std::vector<std::string> drifted = detailed_table();

    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 1) << restored.out;
    EXPECT_NE(restored.out.find("198.18.50.0/24 via 10.0.0.2 dev v0 mtu 1400: failed: a different route holds its "
                                "place: gateway 10.0.0.2 -> 10.0.0.99, metrics mtu 1400 -> (none)\n"),
              std::string::npos)
        << restored.out;
    // The place is judged whole: its second route stands where the file has it.
    EXPECT_NE(restored.out.find("198.18.50.0/24 via 10.0.0.3 dev v0: already present\n"), std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find("198.18.51.0/24 via 10.0.0.2 dev v0: already present\n"), std::string::npos)
        << restored.out;
    EXPECT_TRUE(split_lines(restored.out).back().ends_with(", 1 failed, 0 not added")) << restored.out;
    EXPECT_EQ(detailed_table(), drifted);

    const outcome listed = run_tool("restore -4 --dry-run " + snapshot);
    EXPECT_EQ(listed.status, 1) << listed.out;
    EXPECT_NE(listed.out.find("198.18.50.0/24 via 10.0.0.2 dev v0 (index "), std::string::npos) << listed.out;
}

// The kernel checks a route's gateway before it looks for the route, so a
// route the host holds whose gateway it cannot reach as a new route would
// be refused ("Nexthop has invalid gateway") instead of found: restore
// reads the host's places first and does not send what it holds.
TEST_F(RouteRestore, UnchangedHostReadsAlreadyPresentWhateverItsGatewaysLookLike)
{
    const struct {
        const char* name;
        std::vector<std::string> setup;  // ip commands after v0 10.0.0.1/24
    } rows[] = {
        {"a default route in a table of its own", {"route add default via 10.0.0.2 table 51820"}},
        {"gateways whose connected route is gone",
         {"route add default via 10.0.0.2 table 51820", "route append default via 10.0.0.3 table 51820",
          "route add 10.9.0.0/16 via 10.0.0.2", "route del 10.0.0.0/24 dev v0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(rode_test::enter_private_netns(), "");
        ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
        ASSERT_TRUE(rode_test::ip_batch(row.setup));
        ASSERT_EQ(run_tool("save " + snapshot).status, 0);
        const std::vector<std::string> before = detailed_table();
        const size_t held = before.size();  // the kernel's routes among them

        const outcome restored = run_tool("restore -4 " + snapshot);
        EXPECT_EQ(restored.status, 0) << restored.out;
        EXPECT_EQ(count_ending(restored.out, ": already present"), held) << restored.out;
        EXPECT_EQ(count_ending(restored.out, ": already present") + count_ending(restored.out, ": left to the kernel") +
                      1,
                  route_lines(restored.out).size())
            << restored.out;
        const outcome listed = run_tool("restore -4 --dry-run " + snapshot);
        EXPECT_EQ(listed.status, 0) << listed.out;
        EXPECT_EQ(count_ending(listed.out, ": already present"), held) << listed.out;
        EXPECT_EQ(detailed_table(), before);
    }
}

TEST_F(RouteRestore, KernelsReasonIsInTheFailureLine)
{
    ASSERT_TRUE(add_links());
    ASSERT_TRUE(ip("route add 10.40.0.0/24 via 10.0.0.2 src 10.0.0.50"));
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    ASSERT_TRUE(ip("route del 10.40.0.0/24"));
    ASSERT_TRUE(ip("addr del 10.0.0.50/24 dev v0"));
    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 1) << restored.out;
    EXPECT_NE(restored.out.find("10.40.0.0/24 via 10.0.0.2 dev v0 src 10.0.0.50: failed: Invalid argument (Invalid "
                                "prefsrc address)\n"),
              std::string::npos)
        << restored.out;
}

// The kernel makes the routes of an address again when the address comes
// back, and nothing else: a route of protocol kernel that no address makes
// (a network agent's), or a connected route deleted while its address
// stayed, is restored like any other. Only the routes of an address the host
// does not hold are left to the kernel, with that reason.
TEST_F(RouteRestore, KernelRoutesAreLeftToTheKernelOnlyWhenTheirAddressIsGone)
{
    ASSERT_TRUE(add_links());
    ASSERT_TRUE(rode_test::add_veth("v2", "10.2.0.1/24"));
    ASSERT_TRUE(ip("route add 10.50.0.0/16 via 10.0.0.2 table 100 proto kernel"));
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    const size_t routes = rode_test::ip_json("-4 route show table all").size();
    const outcome unchanged = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(unchanged.status, 0) << unchanged.out;
    EXPECT_EQ(split_lines(unchanged.out).back(),
              "0 added, " + std::to_string(routes) + " already present, 0 left to the kernel, 0 failed, 0 not added");

    // v0 made again (its address too), the connected route of v1 deleted, v2 gone.
    const std::vector<std::string> before = detailed_table();
    ASSERT_TRUE(ip("link del v0"));
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24") && ip("addr add 10.0.0.50/24 dev v0"));
    ASSERT_TRUE(ip("route del 10.1.0.0/24 dev v1"));
    ASSERT_TRUE(ip("link del v2"));
    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out;
    for (const char* line : {
             "10.50.0.0/16 via 10.0.0.2 dev v0 table 100 proto kernel: added\n",
             "10.1.0.0/24 dev v1 proto kernel scope link src 10.1.0.1: added\n",
             "10.0.0.0/24 dev v0 proto kernel scope link src 10.0.0.1: already present\n",
             "10.2.0.0/24 dev v2 proto kernel scope link src 10.2.0.1: left to the kernel (it comes back with "
             "10.2.0.1 on v2)\n",
         })
        EXPECT_NE(restored.out.find(line), std::string::npos) << line << "in:\n" << restored.out;
    std::vector<std::string> without_v2 = before;
    std::erase_if(without_v2, [](const std::string& r) { return r.find("\"v2\"") != std::string::npos; });
    EXPECT_EQ(detailed_table(), without_v2) << restored.out;

    // --include-kernel sends those too: without their address they fail.
    const outcome sent = run_tool("restore -4 --include-kernel " + snapshot);
    EXPECT_EQ(sent.status, 1) << sent.out;
    EXPECT_NE(sent.out.find("10.2.0.0/24 dev v2 proto kernel scope link src 10.2.0.1: failed: no interface v2\n"),
              std::string::npos)
        << sent.out;
    EXPECT_EQ(count_ending(sent.out, ": left to the kernel"), 0u) << sent.out;
}

// What a file may hold that the kernel sets itself or does not keep: route
// flags it drops (notify, pervasive) or reports of a link's state (dead,
// linkdown, as a file saved from a host whose link had no carrier holds
// them), the same on a nexthop of a multipath route and on a nexthop
// object (dead, linkdown, offload, trap), and an ip encap that leaves out
// the fields the kernel fills in. Each is sent as the kernel keeps it and
// said as it holds it after the restore, and diff then finds nothing.
TEST_F(RouteRestore, WhatTheKernelSetsOrDropsIsSentAndSaidAsItKeepsIt)
{
    ASSERT_TRUE(add_links());
    ASSERT_TRUE(ip("nexthop add id 7 via 10.0.0.2 dev v0") && ip("route add 10.60.7.0/24 nhid 7"));
    ASSERT_EQ(run_tool("save -4 " + snapshot).status, 0);
    const std::string object = rode_test::capture("ip -d nexthop show id 7");
    const uint32_t v0 = if_nametoindex("v0");
    // A route of main through 10.0.0.2 on v0 (or, with `via` "", none yet).
    const auto route = [v0](const char* dst, uint32_t flags, const char* via = "10.0.0.2") {
        rode_test::payload_builder b(24);
        b.flags(flags).u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_DST, dst);
        if (*via != '\0')
            b.u32(RTA_OIF, v0).address(RTA_GATEWAY, via);
        return b;
    };
    std::vector<unsigned char> inner;
    const in_addr tunnel = rode_test::ipv4("192.0.2.9");
    rode_test::append_attribute(inner, LWTUNNEL_IP_DST, &tunnel, 4);
    const uint16_t ip_kind = LWTUNNEL_ENCAP_IP;
    const std::vector<unsigned char> encap =
        route("10.60.5.0", 0).attr(RTA_ENCAP_TYPE, &ip_kind, 2).attr(RTA_ENCAP, inner.data(), inner.size()).bytes;
    const std::vector<unsigned char> multipath =
        route("10.60.4.0", 0, "")
            .multipath({{"10.0.0.2", static_cast<int>(v0), RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_PERVASIVE},
                        {"10.0.0.3", static_cast<int>(v0), 0}})
            .bytes;
    struct row {
        std::vector<unsigned char> payload;
        const char* said;  // the restore's words, and ip's of the route it holds after
        const char* held;
    };
    const row rows[] = {
        {route("10.60.1.0", RTM_F_NOTIFY).bytes, "10.60.1.0/24 via 10.0.0.2 dev v0",
         "10.60.1.0/24 via 10.0.0.2 dev v0 \n"},
        {route("10.60.2.0", RTNH_F_PERVASIVE | RTNH_F_ONLINK).bytes, "10.60.2.0/24 via 10.0.0.2 dev v0 onlink",
         "10.60.2.0/24 via 10.0.0.2 dev v0 onlink \n"},
        {route("10.60.3.0", RTNH_F_DEAD | RTNH_F_LINKDOWN).bytes, "10.60.3.0/24 via 10.0.0.2 dev v0",
         "10.60.3.0/24 via 10.0.0.2 dev v0 \n"},
        {multipath, "10.60.4.0/24 nexthop via 10.0.0.2 dev v0 weight 1 nexthop via 10.0.0.3 dev v0 weight 1",
         "10.60.4.0/24 \n\tnexthop via 10.0.0.2 dev v0 weight 1 \n\tnexthop via 10.0.0.3 dev v0 weight 1 \n"},
        {encap, "10.60.5.0/24 encap ip id 0 src 0.0.0.0 dst 192.0.2.9 ttl 0 tos 0 via 10.0.0.2 dev v0",
         "10.60.5.0/24  encap ip id 0 src 0.0.0.0 dst 192.0.2.9 ttl 0 tos 0 via 10.0.0.2 dev v0 \n"},
    };
    snapshot_file::decoded file = snapshot_io::read_snapshot(snapshot);
    ASSERT_EQ(file.error, "");
    // The saved routes, then the crafted ones, as a section of their own.
    snapshot_file::route_records routes = rode_test::copy_of(file.routes);
    const std::vector<snapshot_file::interface_name> names = {{v0, "v0"}};
    for (const row& r : rows)
        routes.append(r.payload, names);
    ASSERT_EQ(file.nexthops.size(), 1u);
    nhmsg header;
    std::memcpy(&header, file.nexthops.payload(0).data(), sizeof header);
    header.nh_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP;
    std::memcpy(file.nexthops.bytes.data() + file.nexthops.places[0], &header, sizeof header);
    ASSERT_EQ(snapshot_io::write_atomically(
                  snapshot, snapshot_file::encode(std::move(routes), file.nexthops, &file.rules, nullptr, nullptr)),
              "");

    ASSERT_TRUE(ip("nexthop flush"));
    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("nexthop id 7 via 10.0.0.2 dev v0 scope link: added\n"), std::string::npos)
        << restored.out;
    EXPECT_EQ(rode_test::capture("ip -d nexthop show id 7"), object);
    for (const row& r : rows) {
        EXPECT_NE(restored.out.find(std::string(r.said) + ": added\n"), std::string::npos) << r.said << "\n"
                                                                                           << restored.out;
        const std::string dst = std::string(r.said).substr(0, 12);
        EXPECT_EQ(rode_test::capture("ip route show " + dst), r.held) << dst;
    }
    const outcome compared = run_tool("diff -4 " + snapshot);
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    EXPECT_EQ(compared.out, "");
}

// A million /32 routes through lo, each with its line.
TEST_F(RouteRestore, MillionRoutesRestore)
{
    constexpr uint32_t routes = 1000000;
    write_numbered_snapshot(snapshot, routes);
    const std::string report = dir + "/report";
    const outcome restored =
        rode_test::run_capturing("{ " + tool + " restore -4 " + snapshot + " >" + report + "; s=$?; tail -n 1 " +
                                     report + "; grep -c ': added$' " + report + "; exit $s; }",
                                 dir);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, std::to_string(routes) +
                                " added, 0 already present, 0 left to the kernel, 0 failed, 0 "
                                "not added\n" +
                                std::to_string(routes) + "\n");
    EXPECT_EQ(rode_test::capture("ip -4 route show table main | wc -l"), std::to_string(routes) + "\n");
    EXPECT_EQ(rode_test::capture("ip -4 route show table main 10.143.66.63"), "10.143.66.63 dev lo scope link \n");
}

// --quiet keeps only the failures and the summary (a dry run's too), with
// the exit status they have without it. A restore of many routes shows its
// progress on standard error where that is a terminal (here `script`'s),
// and takes the line off at the end; piped, standard error holds none.
TEST_F(RouteRestore, QuietSaysFailuresAndSummaryAndATerminalSeesProgress)
{
    constexpr uint32_t routes = 6000;
    write_numbered_snapshot(snapshot, routes);
    ASSERT_TRUE(ip("route add 10.128.0.5/32 dev lo proto static"));
    const std::string failure =
        "10.128.0.5/32 dev lo scope link: failed: a different route holds its place: protocol boot -> "
        "static";
    const outcome on_terminal = rode_test::run_capturing("script -qec '" + tool + " restore -4 -q " + snapshot + " >" +
                                                             dir + "/out; echo status=$?' /dev/null </dev/null",
                                                         dir);
    ASSERT_EQ(on_terminal.status, 0) << on_terminal.err;
    EXPECT_EQ(rode_test::capture("cat " + dir + "/out"),
              failure + "\n" + std::to_string(routes - 1) +
                  " added, 0 already present, 0 left to the kernel, 1 failed, 0 not added\n");
    // Frames of "restore: N of 6000 routes (P%)", each after a carriage
    // return (spaces cover a longer one before it), then the line covered
    // with spaces.
    EXPECT_TRUE(rode_test::matches_whole(on_terminal.out,
                                         "(\rrestore: [0-9]+ of 6000 routes \\([0-9]+%\\) *)+"
                                         "\r +\rstatus=1\r\n"))
        << "[" << on_terminal.out << "]";

    const outcome listed = run_tool("restore -4 -q --dry-run " + snapshot);
    EXPECT_EQ(listed.status, 1) << listed.err;
    EXPECT_EQ(split_lines(listed.out).size(), 2u) << listed.out;
    EXPECT_TRUE(listed.out.starts_with("10.128.0.5/32 dev lo (index 1) scope link: would fail: ")) << listed.out;
    const outcome piped = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(count_ending(piped.out, ": already present"), routes - 1) << piped.out.substr(0, 400);
}

// Interrupted with its output in a pipe: every route it installed has its
// line, and the summary comes last.
TEST_F(RouteRestore, InterruptedRestoreReportsWhatItInstalled)
{
    constexpr uint32_t routes = 200000;
    write_numbered_snapshot(snapshot, routes);
    const std::string report = dir + "/report";
    const std::string pid = dir + "/pid";
    // The tool's own process id, for the signal: sh replaces itself with it.
    run_tool("restore -4 " + snapshot + " | cat >" + report + " & sleep 0.3; kill -INT $(cat " + pid + "); wait",
             "sh -c 'echo $$ >" + pid + "; exec \"$0\" \"$@\"'");
    const std::string text = rode_test::capture("cat " + report);
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_FALSE(lines.empty());
    const size_t installed = std::stoul(rode_test::capture("ip -4 route show table main | wc -l"));
    EXPECT_EQ(count_ending(text, ": added"), installed);
    EXPECT_NE(lines.back().find(std::to_string(installed) + " added, "), std::string::npos) << lines.back();
    if (installed < routes) {
        EXPECT_TRUE(lines.back().ends_with(" not sent (stopped by a signal)")) << lines.back();
    }
}

}  // namespace
