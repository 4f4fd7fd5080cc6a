// SPDX-License-Identifier: MIT
// IPv6 beside IPv4 on a dual-stack host in a namespace of its own: show
// lists every IPv6 route as ip -6 -d -j does, save keeps the IPv6 routes
// and rules in sections of their own, diff names each IPv6 drift, and -4
// and -6 take one family.
#include "kinds/route/lifetime.h"
#include "kinds/route/payload.h"
#include "kinds/route/words.h"
#include "netns.h"
#include "snapshot/io.h"
#include "text_match.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using rode_test::ip;
using result = rode_test::command_output;

const std::string tool = ROUTE_SNAPSHOT_PATH;

class Inet6 : public KernelTest {
protected:
    rode_test::scratch_folder folder;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("inet6"));
        snapshot = folder.path + "/routes.snap";
        // Addresses without duplicate address detection, so that routes
        // through them are usable at once, the links' own link-local
        // addresses (and their local routes) too.
        ASSERT_EQ(rode_test::run("sysctl -qw net.ipv6.conf.default.accept_dad=0"), 0);
        ASSERT_TRUE(rode_test::ip_batch({
            "link add d0 type veth peer name d0-peer",
            "link add d1 type veth peer name d1-peer",
            "link set d0 up",
            "link set d0-peer up",
            "link set d1 up",
            "link set d1-peer up",
            "address add 10.0.0.1/24 dev d0",
            "address add 2001:db8:1::1/64 dev d0 nodad",
            "address add 2001:db8:2::1/64 dev d1 nodad",
            "route add default via 2001:db8:1::fe dev d0",
            "route add 2001:db8:10::/48 from 2001:db8:99::/64 via 2001:db8:1::fe dev d0 pref high mtu 1400",
            "route add 2001:db8:11::/48 nexthop via 2001:db8:1::fe dev d0 weight 3 nexthop via 2001:db8:2::fe "
            "dev d1 weight 1",
            "route add blackhole 2001:db8:12::/48",
            "route add unreachable 2001:db8:13::/48 table 100",
            "route add prohibit 2001:db8:14::/48 table 200",
            "route add 2001:db8:15::/48 via 2001:db8:1::fe dev d0 metric 0",
            "nexthop add id 6 via 2001:db8:2::fe dev d1",
            "route add 2001:db8:16::/48 nhid 6",
            "route add 2001:db8:17::/48 via 2001:db8:1::fe dev d0 proto ra expires 600",
            "route add 10.9.0.0/24 via 10.0.0.2",
        }));
        ASSERT_TRUE(ip("-6 rule add from 2001:db8:99::/64 lookup 100 pref 100") &&
                    ip("-6 rule add to 2001:db8:77::/48 fwmark 0x10 iif d0 lookup 200 pref 200"));
    }
    result tool_says(const std::string& args) { return rode_test::run_capturing(tool + " " + args, folder.path); }
};

// The key ip -6 -d -j and the tool's JSON share, for one route.
std::string key_of(const json& r)
{
    return r.value("type", "") + " " + r.at("dst").get<std::string>() + " from " + r.value("from", "") + " table " +
           r.at("table").get<std::string>() + " metric " + std::to_string(r.value("metric", 0)) + " dev " +
           r.value("dev", "");
}

TEST_F(Inet6, ShowListsEveryIpv6RouteAsIpSixDoes)
{
    const result listed = tool_says("show -6 --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json tool_routes = json::parse(listed.out);
    const json ip_routes = rode_test::ip_json("-6 -d route show table all");
    ASSERT_EQ(tool_routes.size(), ip_routes.size()) << listed.out;
    std::map<std::string, json> by_key;
    for (const json& r : tool_routes) {
        EXPECT_EQ(r.at("family"), "inet6") << r;
        by_key[key_of(r)] = r;
    }
    for (const json& theirs : ip_routes) {
        const auto found = by_key.find(key_of(theirs));
        ASSERT_NE(found, by_key.end()) << theirs;
        const json& mine = found->second;
        for (const char* field : {"gateway", "dev", "protocol", "pref", "from", "nhid"})
            EXPECT_EQ(mine.value(field, json()), theirs.value(field, json())) << field << ": " << theirs;
        if (theirs.contains("expires")) {
            EXPECT_GT(mine.at("expires").get<int>(), 590) << mine;
            EXPECT_LE(mine.at("expires").get<int>(), theirs.at("expires").get<int>() + 1) << mine;
        }
        if (theirs.contains("nexthops")) {
            ASSERT_EQ(mine.at("nexthops").size(), theirs.at("nexthops").size()) << mine;
            for (size_t n = 0; n < theirs.at("nexthops").size(); ++n)
                for (const char* field : {"gateway", "dev", "weight"})
                    EXPECT_EQ(mine.at("nexthops")[n].at(field), theirs.at("nexthops")[n].at(field)) << field;
        }
    }
    // A metric of 0 is stored as 1024; the route added so reads back so.
    EXPECT_EQ(by_key.at("unicast 2001:db8:15::/48 from  table main metric 1024 dev d0").at("metric"), 1024);

    // The default: both families in one listing, IPv4 first.
    const result both = tool_says("show --json");
    ASSERT_EQ(both.status, 0) << both.err;
    const json all = json::parse(both.out);
    EXPECT_EQ(all.size(), rode_test::ip_json("-4 route show table all").size() + ip_routes.size());
    EXPECT_EQ(all.front().at("family"), "inet");
    EXPECT_EQ(all.back().at("family"), "inet6");
    const result only4 = tool_says("show -4 --json");
    EXPECT_EQ(json::parse(only4.out).size(), rode_test::ip_json("-4 route show table all").size());
}

TEST_F(Inet6, SavedIpv6RoutesAndRulesAreComparedAndEachDriftNamed)
{
    const result saved = tool_says("save " + snapshot);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, rode_test::saved_line(rode_test::ip_json("-4 route show table all").size(), snapshot));
    const result same = tool_says("diff " + snapshot);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "");

    ASSERT_TRUE(rode_test::ip_batch({
        "route change default via 2001:db8:2::fe dev d1",
        "route del 2001:db8:10::/48 from 2001:db8:99::/64",
        "route add 2001:db8:20::/48 via 2001:db8:1::fe dev d0",
        "route add 2001:db8:21::/48 via 2001:db8:2::fe dev d1 proto bgp",
    }));
    ASSERT_TRUE(ip("-6 rule del pref 200"));
    const result drift = tool_says("diff " + snapshot);
    EXPECT_EQ(drift.status, 1) << drift.err;
    EXPECT_EQ(drift.out,
              "- 2001:db8:10::/48 from 2001:db8:99::/64 via 2001:db8:1::fe dev d0 metric 1024 mtu 1400 pref high\n"
              "~ default metric 1024: gateway 2001:db8:1::fe -> 2001:db8:2::fe, device d0 -> d1\n"
              "+ 2001:db8:20::/48 via 2001:db8:1::fe dev d0 metric 1024 pref medium\n"
              "+ 2001:db8:21::/48 via 2001:db8:2::fe dev d1 proto bgp metric 1024 pref medium\n"
              "- inet6 rule 200: from all to 2001:db8:77::/48 fwmark 0x10 iif d0 lookup 200\n");
    const result as_json = tool_says("diff --json " + snapshot);
    const json changes = json::parse(as_json.out);
    ASSERT_EQ(changes.size(), 5u) << as_json.out;
    for (const json& c : changes)
        EXPECT_EQ(c.at("family"), "inet6") << c;
    EXPECT_EQ(changes[0].at("from"), "2001:db8:99::/64");

    // -4 compares the IPv4 routes and rules alone.
    const result inet = tool_says("diff -4 " + snapshot);
    EXPECT_EQ(inet.status, 0) << inet.out;
    EXPECT_EQ(tool_says("diff -6 " + snapshot).out, drift.out);

    // restore puts back what is missing, fails the changed default route
    // (never replacing it) and leaves the routes only the host has.
    const result restored = tool_says("restore " + snapshot);
    EXPECT_EQ(restored.status, 1) << restored.out;
    EXPECT_NE(restored.out.find("default via 2001:db8:1::fe dev d0 metric 1024 pref medium: failed: a different "
                                "route holds its place: gateway 2001:db8:1::fe -> 2001:db8:2::fe, device d0 -> d1\n"),
              std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find("2001:db8:10::/48 from 2001:db8:99::/64 via 2001:db8:1::fe dev d0 metric 1024 mtu 1400 "
                                "pref high: added\n"),
              std::string::npos)
        << restored.out;
    EXPECT_EQ(tool_says("diff " + snapshot).out,
              "~ default metric 1024: gateway 2001:db8:1::fe -> 2001:db8:2::fe, device d0 -> d1\n"
              "+ 2001:db8:20::/48 via 2001:db8:1::fe dev d0 metric 1024 pref medium\n"
              "+ 2001:db8:21::/48 via 2001:db8:2::fe dev d1 proto bgp metric 1024 pref medium\n");
}

// A file of one family leaves the other alone: saved with -6, an IPv4 drift
// is no change; saved with -4, an IPv6 one is none.
TEST_F(Inet6, AFileOfOneFamilyLeavesTheOtherAlone)
{
    const std::string six = folder.path + "/six.snap", four = folder.path + "/four.snap";
    const result saved6 = tool_says("save -6 " + six);
    ASSERT_EQ(saved6.status, 0) << saved6.err;
    EXPECT_EQ(saved6.out.rfind("saved " + std::to_string(rode_test::ip_json("-6 route show table all").size()) +
                                   " inet6 routes, 1 nexthop object and 4 inet6 rules to ",
                               0),
              0u)
        << saved6.out;
    ASSERT_EQ(tool_says("save -4 " + four).status, 0);
    ASSERT_TRUE(ip("route del 10.9.0.0/24") && ip("route del blackhole 2001:db8:12::/48"));
    const result by_six = tool_says("diff " + six);
    EXPECT_EQ(by_six.out, "- blackhole 2001:db8:12::/48 dev lo metric 1024 pref medium\n");
    const result by_four = tool_says("diff " + four);
    EXPECT_EQ(by_four.out, "- 10.9.0.0/24 via 10.0.0.2 dev d0\n");
}

// The routes ip -6 -d -j lists, the kernel's own aside, without the seconds
// left of those that expire.
json routes_but_the_kernels()
{
    json out = json::array();
    for (json r : rode_test::ip_json("-6 -d route show table all")) {
        if (r.value("protocol", "") == "kernel")
            continue;
        r.erase("expires");
        out.push_back(r);
    }
    return out;
}

// Save, flush the IPv6 routes, rules and objects, restore: ip -6 -d -j
// lists the same routes and rules. A router's route that expires is left
// alone unless --include-kernel, then comes back with the seconds it had
// left; a second restore finds everything present.
TEST_F(Inet6, RestoreBringsBackEveryIpv6RouteAndRule)
{
    const json routes = routes_but_the_kernels(), rules = rode_test::ip_json("-6 -d rule show");
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    // The object first: its route goes with it.
    ASSERT_TRUE(ip("nexthop flush") && ip("-6 route flush table main proto boot") && ip("-6 route flush table 100") &&
                ip("-6 route flush table 200") && ip("-6 route del 2001:db8:17::/48") && ip("-6 rule del pref 100") &&
                ip("-6 rule del pref 200"));
    ASSERT_NE(routes_but_the_kernels(), routes);

    const result restored = tool_says("restore " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("2001:db8:17::/48 via 2001:db8:1::fe dev d0 proto ra metric 1024 expires "),
              std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find(" pref medium: left alone: it expires (--include-kernel takes it)\n"),
              std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find("2001:db8:16::/48 nhid 6 metric 1024 pref medium: added\n"), std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find("inet6 rule 200: from all to 2001:db8:77::/48 fwmark 0x10 iif d0 lookup 200: added\n"),
              std::string::npos)
        << restored.out;
    EXPECT_EQ(rode_test::ip_json("-6 -d rule show"), rules);
    EXPECT_EQ(rode_test::ip_json("-6 route show 2001:db8:17::/48").size(), 0u);

    const result with_kernel = tool_says("restore --include-kernel " + snapshot);
    EXPECT_EQ(with_kernel.status, 0) << with_kernel.out << with_kernel.err;
    EXPECT_EQ(routes_but_the_kernels(), routes);
    const json expiring = rode_test::ip_json("-6 route show 2001:db8:17::/48");
    ASSERT_EQ(expiring.size(), 1u);
    EXPECT_GT(expiring[0].value("expires", 0), 0) << expiring;
    EXPECT_LE(expiring[0].value("expires", 0), 600) << expiring;

    const result again = tool_says("restore --include-kernel " + snapshot);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("inet6 routes: 0 added, "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("IPv6 rules: 0 added, 4 already present, 0 failed\n"), std::string::npos) << again.out;
    // -4 leaves the IPv6 half alone.
    ASSERT_TRUE(ip("-6 route del blackhole 2001:db8:12::/48"));
    const result inet = tool_says("restore -4 " + snapshot);
    EXPECT_EQ(inet.out.find("2001:db8:12::/48"), std::string::npos) << inet.out;
    EXPECT_EQ(rode_test::ip_json("-6 route show 2001:db8:12::/48").size(), 0u);
}

// The router's route that expires is saved with its deadline. Put back
// later, it has the time left to that deadline, and once that ran out,
// restore skips it, saying so, and diff does not call it missing; a file
// from before deadlines gives it the seconds it had left when saved.
TEST_F(Inet6, ARouteThatExpiresComesBackWithTheTimeItHasLeftOrIsSkipped)
{
    const uint64_t saved_at = route_lifetime::now();
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    const snapshot_file::decoded saved = snapshot_io::read_snapshot(snapshot);
    ASSERT_EQ(saved.error, "");
    ASSERT_EQ(saved.deadlines6.size(), 1u);
    const std::span<const unsigned char> p = saved.routes6.payload(saved.deadlines6[0].route);
    EXPECT_EQ(route_words::describe(route_payload::decode(p.data(), p.size()), {}).substr(0, 17), "2001:db8:17::/48 ");
    EXPECT_GE(saved.deadlines6[0].at, saved_at + 590);
    EXPECT_LE(saved.deadlines6[0].at, route_lifetime::now() + 600);

    // The saved file with its deadline moved (or without the deadlines).
    const auto file_with = [&](const std::string& name, const std::vector<snapshot_file::deadline>& deadlines) {
        snapshot_file::decoded copy = snapshot_io::read_snapshot(snapshot);
        const std::string path = folder.path + "/" + name;
        EXPECT_EQ(snapshot_io::write_atomically(path, snapshot_file::encode(std::move(copy.routes), copy.nexthops,
                                                                            &copy.rules, &copy.routes6, &copy.rules6,
                                                                            deadlines)),
                  "");
        return path;
    };
    const uint32_t route = saved.deadlines6[0].route;
    const std::string ahead = file_with("ahead.snap", {{route, route_lifetime::now() + 100}});
    const std::string past = file_with("past.snap", {{route, route_lifetime::now() - 50}});
    const std::string older = file_with("older.snap", {});
    const auto expires_now = [] {
        const json r = rode_test::ip_json("-6 route show 2001:db8:17::/48");
        return r.size() == 1 ? r[0].value("expires", 0) : -1;
    };
    ASSERT_TRUE(ip("-6 route del 2001:db8:17::/48"));

    // The route's line, with the seconds left now (a second may have gone).
    const auto says_route = [](const result& r, const std::string& before, const std::string& after) {
        const std::string line = before +
                                 "2001:db8:17::/48 via 2001:db8:1::fe dev d0 proto ra metric 1024 expires (99|100)sec "
                                 "pref medium" +
                                 after;
        return rode_test::matches_whole(r.out, ("(.*\n)?" + line + "\n.*").c_str());
    };
    const result missing = tool_says("diff " + ahead);
    EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
    EXPECT_TRUE(says_route(missing, "- ", "")) << missing.out;
    const result back = tool_says("restore --include-kernel " + ahead);
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_TRUE(says_route(back, "", ": added")) << back.out;
    EXPECT_GT(expires_now(), 90);
    EXPECT_LE(expires_now(), 100);

    ASSERT_TRUE(ip("-6 route del 2001:db8:17::/48"));
    const result skipped = tool_says("restore --include-kernel " + past);
    EXPECT_EQ(skipped.status, 0) << skipped.out << skipped.err;
    EXPECT_NE(skipped.out.find("2001:db8:17::/48 via 2001:db8:1::fe dev d0 proto ra metric 1024 expires -5"),
              std::string::npos)
        << skipped.out;
    EXPECT_NE(skipped.out.find(" pref medium: skipped: its lifetime ran out 5"), std::string::npos) << skipped.out;
    EXPECT_EQ(expires_now(), -1);
    const result gone = tool_says("diff " + past);
    EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
    EXPECT_NE(gone.err.find("route_snapshot: left out: 1 route of " + past + " whose lifetime has run out\n"),
              std::string::npos)
        << gone.err;

    const result old = tool_says("restore --include-kernel " + older);
    EXPECT_EQ(old.status, 0) << old.out << old.err;
    EXPECT_GT(expires_now(), 500);
    EXPECT_LE(expires_now(), 600);
}

// The kernel makes an IPv6 address's local route, and on a link that
// forwards the anycast route of its prefix, with metric 0, which a request
// cannot give, and its prefix route. Those of an address the host no longer
// holds are left to the kernel with that reason; the local and anycast
// routes of an address it still holds cannot be made again and fail, naming
// why, with nothing installed in their stead.
// The default IPv6 rules (0 and 32766; there is no 32767) come back, and
// nothing else does.
TEST_F(Inet6, RoutesOfAnAddressAreLeftToTheKernelOnceItIsGoneAndDefaultRulesComeBack)
{
    ASSERT_EQ(rode_test::run("sysctl -qw net.ipv6.conf.all.forwarding=1"), 0);
    ASSERT_TRUE(ip("-6 address add 2001:db8:1::50/64 dev d0 nodad") &&
                ip("-6 address add 2001:db8:3::1/64 dev d0 nodad noprefixroute") &&
                ip("-6 address add 2001:db8:5::1/64 dev d0 nodad"));
    ASSERT_EQ(rode_test::ip_json("-6 route show table local type anycast 2001:db8:3::").size(), 1u);
    const json rules = rode_test::ip_json("-6 -d rule show");
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    // An address's prefix route goes with it; one deleted while its address
    // stays is made again like any other route.
    ASSERT_TRUE(ip("-6 address del 2001:db8:5::1/64 dev d0") && ip("-6 route del 2001:db8:2::/64 dev d1") &&
                ip("-6 address del 2001:db8:1::50/64 dev d0") && ip("-6 address del 2001:db8:3::1/64 dev d0") &&
                ip("-6 route del local 2001:db8:1::1 table local dev d0") &&
                ip("-6 route del anycast 2001:db8:1:: table local dev d0") && ip("-6 rule del pref 0") &&
                ip("-6 rule del pref 32766"));

    const result restored = tool_says("restore -6 " + snapshot);
    EXPECT_EQ(restored.status, 1) << restored.out << restored.err;
    const std::string cannot =
        " table local proto kernel metric 0 pref medium: failed: a request for an IPv6 route of metric 0 makes one of "
        "metric 1024: only the kernel makes metric 0, with an address\n";
    for (const std::string& line : std::vector<std::string>{
             "local 2001:db8:1::50/128 dev d0 table local proto kernel metric 0 pref medium: left to the kernel (it "
             "comes back with 2001:db8:1::50 on d0)\n",
             "local 2001:db8:3::1/128 dev d0 table local proto kernel metric 0 pref medium: left to the kernel (it "
             "comes back with 2001:db8:3::1 on d0)\n",
             "anycast 2001:db8:3::/128 dev d0 table local proto kernel metric 0 pref medium: left to the kernel (it "
             "comes back with an address of the prefix 2001:db8:3:: on d0)\n",
             "2001:db8:5::/64 dev d0 proto kernel metric 256 pref medium: left to the kernel (it comes back with an "
             "address of the prefix 2001:db8:5::/64 on d0)\n",
             "2001:db8:2::/64 dev d1 proto kernel metric 256 pref medium: added\n",
             "local 2001:db8:1::1/128 dev d0" + cannot,
             "anycast 2001:db8:1::/128 dev d0" + cannot,
             "inet6 rule 0: from all lookup local: added\n",
             "inet6 rule 32766: from all lookup main: added\n",
         })
        EXPECT_NE(restored.out.find(line), std::string::npos) << line << "in:\n" << restored.out;
    EXPECT_EQ(rode_test::ip_json("-6 -d rule show"), rules);
    EXPECT_EQ(rode_test::ip_json("-6 route show table local 2001:db8:1::1").size(), 0u);
    EXPECT_EQ(rode_test::ip_json("-6 route show table local 2001:db8:1::").size(), 0u);
    EXPECT_EQ(rode_test::ip_json("-6 route show 2001:db8:5::/64").size(), 0u);
    EXPECT_EQ(rode_test::capture("ip -6 route show 2001:db8:2::/64"),
              "2001:db8:2::/64 dev d1 proto kernel metric 256 pref medium\n");
    // The address brought back brings its routes back (added without ip(),
    // which would wait for the local route of 2001:db8:1::1 too).
    ASSERT_EQ(rode_test::run("ip -6 address add 2001:db8:3::1/64 dev d0 nodad noprefixroute"), 0);
    size_t anycast = 0;
    for (int attempt = 0; attempt < 200 && anycast == 0; ++attempt) {
        usleep(10000);
        anycast = rode_test::ip_json("-6 route show table local type anycast 2001:db8:3::").size();
    }
    EXPECT_EQ(anycast, 1u);
}

// The links deleted and made again (new indexes, new MAC addresses, so new
// link-local addresses): restore puts the routes back on the links of their
// saved names, and diff then finds the tables equal, leaving out the local
// routes of the old and new link-local addresses and saying so.
TEST_F(Inet6, RoutesFollowTheirLinksMadeAgain)
{
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    const json routes = routes_but_the_kernels();
    ASSERT_TRUE(ip("link del d0") && ip("link del d1"));
    ASSERT_TRUE(rode_test::ip_batch({
        "link add spare type veth peer name spare-peer",  // other indexes than before
        "link add d1 type veth peer name d1-peer",
        "link add d0 type veth peer name d0-peer",
        "link set d0 up",
        "link set d0-peer up",
        "link set d1 up",
        "link set d1-peer up",
        "address add 10.0.0.1/24 dev d0",
        "address add 2001:db8:1::1/64 dev d0 nodad",
        "address add 2001:db8:2::1/64 dev d1 nodad",
    }));
    const result restored = tool_says("restore --include-kernel " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("(the kernel makes it from its link's MAC address)"), std::string::npos)
        << restored.out;
    EXPECT_EQ(routes_but_the_kernels(), routes);
    const result compared = tool_says("diff " + snapshot);
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    EXPECT_EQ(compared.out, "");
    EXPECT_NE(compared.err.find("route_snapshot: left out: the local routes of IPv6 link-local addresses (file "),
              std::string::npos)
        << compared.err;
}

// Every route of one family as ip -d -j lists it, without the seconds
// left of those that expire: the kernel's own routes too, which apply must
// leave as they are.
json listing(const std::string& family)
{
    json out = json::array();
    for (json r : rode_test::ip_json(family + " -d route show table all")) {
        r.erase("expires");
        out.push_back(r);
    }
    return out;
}

// The state apply manages, both families: routes, rules and objects.
json whole_state()
{
    return json{listing("-6"), listing("-4"), rode_test::ip_json("-6 -d rule show"),
                rode_test::ip_json("-4 -d rule show"), rode_test::ip_json("-d nexthop show")};
}

// The routes of `all` but those whose destination is `dst`.
json without(const json& all, const std::string& dst)
{
    json out = json::array();
    for (const json& r : all)
        if (r.at("dst") != dst)
            out.push_back(r);
    return out;
}

// apply on the dual-stack host, its run folder below the test's own.
class Inet6Apply : public Inet6 {
protected:
    void SetUpInNamespace() override
    {
        Inet6::SetUpInNamespace();
        if (IsSkipped() || HasFatalFailure())
            return;
        setenv("ROUTE_SNAPSHOT_RUN_DIR", (folder.path + "/run").c_str(), 1);
    }
    void TearDown() override { unsetenv("ROUTE_SNAPSHOT_RUN_DIR"); }

    // The drift of the issue, in both families: the default gateway changed,
    // the `from` route deleted, a route added, a foreign bgp route added, a
    // leg of the multipath route changed, an IPv6 rule and an IPv4 route
    // deleted.
    void drift()
    {
        ASSERT_TRUE(rode_test::ip_batch({
            "route change default via 2001:db8:2::fe dev d1",
            "route del 2001:db8:10::/48 from 2001:db8:99::/64",
            "route add 2001:db8:20::/48 via 2001:db8:1::fe dev d0",
            "route add 2001:db8:21::/48 via 2001:db8:2::fe dev d1 proto bgp",
            "route replace 2001:db8:11::/48 nexthop via 2001:db8:1::fe dev d0 weight 3 nexthop via 2001:db8:2::fd "
            "dev d1 weight 1",
            "route del 10.9.0.0/24",
        }));
        ASSERT_TRUE(ip("-6 rule del pref 200"));
    }
};

// After the drift apply brings back the file within its scope, in both
// families, and leaves the bgp route and the kernel's own routes: the
// kernel's listings afterwards are those saved, plus the bgp route. The
// multipath route changes in one replace, all its legs at once, so that no
// moment leaves the place without it.
TEST_F(Inet6Apply, DriftComesBackWithinTheScopeAndTheBgpRouteStays)
{
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    const json routes6 = listing("-6"), routes4 = listing("-4"), rules6 = rode_test::ip_json("-6 -d rule show");
    drift();

    // The dry run's plan names each step's family, as ip names it.
    const result dry = tool_says("apply --dry-run --json " + snapshot);
    EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
    std::map<std::string, int> families;
    const json document = json::parse(dry.out);
    for (const json& step : document.at("plan"))
        ++families[step.value("family", "none") + " " + step.at("kind").get<std::string>()];
    EXPECT_EQ(families, (std::map<std::string, int>{{"inet route", 1}, {"inet6 route", 4}, {"inet6 rule", 1}}))
        << dry.out;

    const result applied = tool_says("apply " + snapshot);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("~ 2001:db8:11::/48 metric 1024 pref medium nexthop via 2001:db8:1::fe dev d0 weight 3 "
                               "nexthop via 2001:db8:2::fe dev d1 weight 1 (nexthop 2 via 2001:db8:2::fd dev d1 weight "
                               "1 -> via 2001:db8:2::fe dev d1 weight 1)\n"),
              std::string::npos)
        << applied.out;
    EXPECT_NE(applied.out.find("left alone: 1 route of protocol bgp (not in scope) (live 1, file 0)\n"),
              std::string::npos)
        << applied.out;
    const json now6 = listing("-6");
    EXPECT_EQ(without(now6, "2001:db8:21::/48"), routes6);
    EXPECT_EQ(now6.size(), routes6.size() + 1);
    EXPECT_EQ(rode_test::ip_json("-6 route show 2001:db8:21::/48 proto bgp").size(), 1u);
    EXPECT_EQ(listing("-4"), routes4);
    EXPECT_EQ(rode_test::ip_json("-6 -d rule show"), rules6);

    const result again = tool_says("apply " + snapshot);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("nothing to change"), std::string::npos) << again.out;

    // -4 leaves the IPv6 half alone, -6 the IPv4 half.
    ASSERT_TRUE(ip("-6 route del 2001:db8:21::/48"));
    drift();
    const json drifted6 = listing("-6");
    const result inet = tool_says("apply -4 " + snapshot);
    EXPECT_EQ(inet.status, 0) << inet.out << inet.err;
    EXPECT_NE(inet.out.find("left alone: every IPv6 route (-4 takes IPv4 alone)\n"), std::string::npos) << inet.out;
    EXPECT_EQ(inet.out.find("of family inet6"), std::string::npos) << "said twice:\n" << inet.out;
    EXPECT_EQ(listing("-4"), routes4);
    EXPECT_EQ(listing("-6"), drifted6);
    const result inet6 = tool_says("apply -6 " + snapshot);
    EXPECT_EQ(inet6.status, 0) << inet6.out << inet6.err;
    EXPECT_EQ(without(listing("-6"), "2001:db8:21::/48"), routes6);
}

// A file saved before IPv6 was kept (no IPv6 sections) leaves the host's
// IPv6 state alone, whatever it holds.
TEST_F(Inet6Apply, AFileWithoutIpv6SectionsLeavesIpv6Alone)
{
    const std::string four = folder.path + "/four.snap";
    ASSERT_EQ(tool_says("save -4 " + four).status, 0);
    drift();
    const json drifted6 = listing("-6"), rules6 = rode_test::ip_json("-6 -d rule show");
    const result applied = tool_says("apply --all-protocols " + four);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("left alone: every IPv6 route (" + four + " holds no IPv6 routes section)\n"),
              std::string::npos)
        << applied.out;
    EXPECT_EQ(applied.out.find("(the file holds no"), std::string::npos) << "said twice:\n" << applied.out;
    EXPECT_EQ(listing("-6"), drifted6);
    EXPECT_EQ(rode_test::ip_json("-6 -d rule show"), rules6);
}

// The routes the kernel makes for its IPv6 links and addresses are never in
// scope, even with --include-kernel: with the links made again (new
// indexes, new MAC addresses, so new link-local addresses), apply brings
// back the file's routes on them and leaves the kernel's own as the kernel
// made them for the new links.
TEST_F(Inet6Apply, TheKernelsOwnRoutesStayWithIncludeKernel)
{
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    const json routes = routes_but_the_kernels();
    ASSERT_TRUE(ip("link del d0") && ip("link del d1"));
    ASSERT_TRUE(rode_test::ip_batch({
        "link add spare type veth peer name spare-peer",
        "link add d1 type veth peer name d1-peer",
        "link add d0 type veth peer name d0-peer",
        "link set d0 up",
        "link set d0-peer up",
        "link set d1 up",
        "link set d1-peer up",
        "address add 10.0.0.1/24 dev d0",
        "address add 2001:db8:1::1/64 dev d0 nodad",
        "address add 2001:db8:2::1/64 dev d1 nodad",
        "nexthop add id 6 via 2001:db8:2::fe dev d1",
    }));
    const auto kernels_own = [] {
        json out = json::array();
        for (const json& r : listing("-6"))
            if (r.value("protocol", "") == "kernel" && (r.value("type", "") != "unicast" || r.at("dst") == "fe80::/64"))
                out.push_back(r);
        return out;
    };
    const json made = kernels_own();
    const result applied = tool_says("apply --include-kernel --proto boot --proto ra " + snapshot);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("routes the kernel makes with its links and addresses (never changed)"),
              std::string::npos)
        << applied.out;
    EXPECT_EQ(kernels_own(), made);
    EXPECT_EQ(routes_but_the_kernels(), routes);
}

// With IPv6 in scope (every protocol: the bgp route and the router's route
// that expires too), an apply without its confirmation is rolled back: the
// state of both families is the one before it.
TEST_F(Inet6Apply, ARollbackPutsBackBothFamilies)
{
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    drift();
    ASSERT_TRUE(ip("-6 route del 2001:db8:17::/48"));
    const json before = whole_state();
    const result applied = tool_says("apply --all-protocols --confirm 1 " + snapshot);
    EXPECT_EQ(applied.status, 1) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("+ 2001:db8:17::/48 via 2001:db8:1::fe dev d0 proto ra metric 1024 expires "),
              std::string::npos)
        << applied.out;
    EXPECT_NE(applied.out.find("- 2001:db8:21::/48 via 2001:db8:2::fe dev d1 proto bgp"), std::string::npos)
        << applied.out;
    EXPECT_NE(applied.out.find("rolled back"), std::string::npos) << applied.out;
    EXPECT_EQ(whole_state(), before);
}

// A multipath route whose second leg is another daemon's lists with the
// first leg's protocol alone; its delete takes the leg in scope and fails
// on the other. The rollback then cannot make the route again without
// joining the other daemon's leg: it says so and keeps its undo file, and
// never says the state is as it was while a leg is missing.
TEST_F(Inet6Apply, ARollbackThatCannotPutALegBackSaysSo)
{
    ASSERT_TRUE(ip("-6 route add 2001:db8:30::/48 dev d0"));
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    ASSERT_TRUE(ip("-6 route append 2001:db8:30::/48 via 2001:db8:1::fe dev d0") &&
                ip("-6 route append 2001:db8:30::/48 via 2001:db8:1::fd dev d0 proto bgp"));
    const json before = listing("-6");
    const result applied = tool_says("apply " + snapshot);
    const json after = listing("-6");
    if (after == before) {
        EXPECT_EQ(applied.status, 1) << applied.out << applied.err;
    } else {
        EXPECT_EQ(applied.status, 3) << applied.out << applied.err;
        EXPECT_EQ(applied.out.find("rolled back: the state in scope is as it was"), std::string::npos) << applied.out;
        EXPECT_NE(applied.err.find("the rollback is incomplete"), std::string::npos) << applied.err;
        EXPECT_NE(applied.err.find("the place of 2001:db8:30::/48 via 2001:db8:1::fd dev d0 proto bgp"),
                  std::string::npos)
            << applied.err;
    }
}

// A router's route that expires is taken only with protocol ra in scope,
// and comes back with the seconds it had left.
TEST_F(Inet6Apply, ARouteThatExpiresIsTakenWithProtocolRa)
{
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    ASSERT_TRUE(ip("-6 route del 2001:db8:17::/48"));
    const result usual = tool_says("apply " + snapshot);
    EXPECT_EQ(usual.status, 0) << usual.out << usual.err;
    EXPECT_NE(usual.out.find("left alone: 1 route of protocol ra (not in scope) (live 0, file 1)\n"), std::string::npos)
        << usual.out;
    EXPECT_EQ(rode_test::ip_json("-6 route show 2001:db8:17::/48").size(), 0u);
    const result ra = tool_says("apply --proto ra " + snapshot);
    EXPECT_EQ(ra.status, 0) << ra.out << ra.err;
    const json back = rode_test::ip_json("-6 route show 2001:db8:17::/48");
    ASSERT_EQ(back.size(), 1u) << ra.out;
    EXPECT_GT(back[0].value("expires", 0), 0) << back;
    EXPECT_LE(back[0].value("expires", 0), 600) << back;
    EXPECT_EQ(back[0].value("protocol", ""), "ra") << back;
    EXPECT_NE(tool_says("apply --proto ra " + snapshot).out.find("nothing to change"), std::string::npos);

    // Once its lifetime has run out, the route is not put back.
    ASSERT_TRUE(ip("-6 route replace 2001:db8:17::/48 via 2001:db8:1::fe dev d0 proto ra expires 1"));
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_TRUE(ip("-6 route flush 2001:db8:17::/48"));
    const result late = tool_says("apply --proto ra " + snapshot);
    EXPECT_EQ(late.status, 0) << late.out << late.err;
    EXPECT_NE(late.out.find("left alone: 1 route whose lifetime has run out (live 0, file 1)\n"), std::string::npos)
        << late.out;
    EXPECT_EQ(rode_test::ip_json("-6 route show 2001:db8:17::/48").size(), 0u);
}

}  // namespace
