// SPDX-License-Identifier: MIT
// `route_snapshot metrics` run as a program in a namespace of its own, on a
// dual-stack host, with `ip -4 -j` and `ip -6 -j` as the oracle: the route
// count of every family, table, protocol and type, the default routes, the
// nexthop objects and rules of each family, -4 and -6, the drift series of
// each section and family against a saved baseline after routes, objects
// and rules were changed, added and removed, and the output file: mode
// 0644 whatever the umask and the old mode, a failed read (netlink sockets
// refused by a preloaded shim) that keeps the file well-formed with
// route_snapshot_read_success 0 and the last success of the text before it.
#include "netns.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using rode_test::ip;

const std::string tool = ROUTE_SNAPSHOT_PATH;
const std::string netlink_fault_shim = ROUTE_SNAPSHOT_NETLINK_FAULT_SHIM;

// The samples of an exposition text: "name{labels}" (or "name") -> value.
using samples = std::map<std::string, double>;

samples samples_of(const std::string& text)
{
    samples out;
    for (const std::string& line : rode_test::split_lines(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// The samples of one metric only.
samples only(const samples& all, const std::string& name)
{
    samples out;
    for (const auto& [series, value] : all)
        if (series == name || series.starts_with(name + "{"))
            out[series] = value;
    return out;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::vector<std::string> both_families = {"inet", "inet6"};

// The route_snapshot_routes series `ip -d -j` gives for each family: it
// names table, protocol and type of every route with details on.
samples routes_by_ip(const std::vector<std::string>& families = both_families)
{
    samples out;
    for (const std::string& family : families)
        for (const json& r :
             rode_test::ip_json(std::string(family == "inet" ? "-4" : "-6") + " -d route show table all"))
            out["route_snapshot_routes{family=\"" + family + "\",table=\"" + r.at("table").get<std::string>() +
                "\",protocol=\"" + r.at("protocol").get<std::string>() + "\",type=\"" +
                r.at("type").get<std::string>() + "\"}"] += 1;
    return out;
}

// True for the local route of an IPv6 link-local address, which diff and
// the drift leave out.
bool of_a_link_local_address(const json& r)
{
    return r.value("type", "") == "local" && r.value("dst", "").starts_with("fe80:");
}

// A section as ip prints it, each item by its key: a route by the kernel's
// key (table, destination, tos, metric), a nexthop object by id, a rule by
// priority. The test's items hold one item per key.
using keyed = std::map<std::string, std::string>;

keyed by_key(const std::string& ip_args, const std::vector<std::string>& key_fields)
{
    keyed out;
    for (const json& item : rode_test::ip_json(ip_args)) {
        if (of_a_link_local_address(item))
            continue;
        std::string key;
        for (const std::string& field : key_fields)
            key += item.value(field, json("-")).dump() + " ";
        EXPECT_EQ(out.count(key), 0u) << "two items of one key: " << key;
        out[key] = item.dump();
    }
    return out;
}

keyed routes_by_key()
{
    return by_key("-d -4 route show table all", {"table", "dst", "tos", "metric"});
}
// The kernel's routes of each IPv6 link share a key; the device tells
// them apart, and the test changes none of them.
keyed routes6_by_key()
{
    return by_key("-d -6 route show table all", {"table", "dst", "from", "metric", "dev"});
}
keyed nexthops_by_key()
{
    return by_key("-d nexthop show", {"id"});
}
keyed rules_by_key()
{
    return by_key("-d -4 rule show", {"priority"});
}
keyed rules6_by_key()
{
    return by_key("-d -6 rule show", {"priority"});
}

// The drift series ip's listings before and after give a section (of a
// family, or "" for the nexthop objects).
samples drift_by_ip(const std::string& family, const std::string& section, const keyed& before, const keyed& after)
{
    double added = 0, removed = 0, changed = 0;
    for (const auto& [key, item] : after)
        added += before.count(key) == 0 ? 1 : 0;
    for (const auto& [key, item] : before) {
        const auto now = after.find(key);
        removed += now == after.end() ? 1 : 0;
        changed += now != after.end() && now->second != item ? 1 : 0;
    }
    const std::string series = "route_snapshot_drift{" + (family.empty() ? "" : "family=\"" + family + "\",") +
                               "section=\"" + section + "\",kind=\"";
    return {{series + "added\"}", added}, {series + "removed\"}", removed}, {series + "changed\"}", changed}};
}

class RouteMetrics : public KernelTest {
protected:
    rode_test::scratch_folder folder;  // removed with the fixture
    std::string dir;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("route-metrics"));
        dir = folder.path;
        // The links' link-local addresses at once, without duplicate
        // address detection.
        ASSERT_EQ(rode_test::run("sysctl -qw net.ipv6.conf.default.accept_dad=0"), 0);
        ASSERT_TRUE(rode_test::add_veth("rm0", "192.0.2.10/24"));
        ASSERT_TRUE(rode_test::add_veth("rm1", "198.51.100.10/24"));
        for (const char* route : {
                 "route add 10.1.0.0/16 via 192.0.2.1",
                 "route add 10.2.0.0/16 via 192.0.2.2 proto static metric 20",
                 "route add 10.3.0.0/16 via 198.51.100.1 proto bird table 100",
                 "route add blackhole 10.4.0.0/16",
                 "route add unreachable 10.5.0.0/16 table 100",
                 "route add prohibit 10.6.0.0/16 proto static",
                 "route add throw 10.7.0.0/16 table 200",
                 "nexthop add id 7 via 192.0.2.7 dev rm0",
                 "nexthop add id 8 via 198.51.100.8 dev rm1",
                 "nexthop add id 9 group 7/8",
                 "nexthop add id 11 via 198.51.100.11 dev rm1",
                 "nexthop add id 12 blackhole",
                 "route add 10.8.0.0/16 nhid 9",
                 "rule add from 10.1.0.0/16 table 100 priority 100",
                 "rule add fwmark 0x51820 table 200 priority 200",
                 "-6 addr add 2001:db8:a::10/64 dev rm0 nodad",
                 "-6 route add 2001:db8:1::/48 via 2001:db8:a::1",
                 "-6 route add 2001:db8:2::/48 via 2001:db8:a::2 proto static metric 20",
                 "-6 route add blackhole 2001:db8:3::/48 proto bird table 100",
                 "-6 route add 2001:db8:4::/48 from 2001:db8:b::/64 via 2001:db8:a::4",
                 "-6 rule add from 2001:db8:1::/48 table 100 priority 100",
             })
            ASSERT_TRUE(ip(route));
        settle();
    }

    // Until the kernel has made the routes of every link's link-local
    // address (each of the `links`: fe80::/64, its local route), which it
    // does when a link's carrier comes.
    static void settle(size_t links = 4)
    {
        for (int wait = 0; wait < 100; ++wait) {
            size_t link_routes = 0, locals = 0;
            for (const json& r : rode_test::ip_json("-6 route show table all")) {
                if (r.value("dst", "") == "fe80::/64")
                    ++link_routes;
                if (of_a_link_local_address(r))
                    ++locals;
            }
            if (link_routes == links && locals == links)
                return;
            usleep(100000);
        }
        ADD_FAILURE() << "the links' link-local routes did not come";
    }

    rode_test::command_output metrics(const std::string& args, const std::string& env = "")
    {
        return rode_test::run_capturing(env + " '" + tool + "' metrics " + args, dir);
    }
};

TEST_F(RouteMetrics, CountsEveryTableProtocolAndTypeAsIpShowsThem)
{
    const rode_test::command_output r = metrics("");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const samples all = samples_of(r.out);
    EXPECT_EQ(only(all, "route_snapshot_routes"), routes_by_ip());
    EXPECT_EQ(all.at("route_snapshot_nexthop_objects"), static_cast<double>(rode_test::ip_json("nexthop show").size()));
    EXPECT_EQ(all.at("route_snapshot_nexthop_objects"), 5);  // the group counts as an object of its own
    EXPECT_EQ(all.at("route_snapshot_rules{family=\"inet\"}"),
              static_cast<double>(rode_test::ip_json("-4 rule show").size()));
    EXPECT_EQ(all.at("route_snapshot_rules{family=\"inet6\"}"),
              static_cast<double>(rode_test::ip_json("-6 rule show").size()));
    EXPECT_EQ(all.at("route_snapshot_read_success"), 1);
    EXPECT_GT(all.at("route_snapshot_read_duration_seconds"), 0);
    EXPECT_NEAR(all.at("route_snapshot_last_success_timestamp_seconds"), static_cast<double>(time(nullptr)), 60);
    EXPECT_TRUE(only(all, "route_snapshot_drift").empty()) << "no baseline, no drift";
    EXPECT_EQ(all.count("route_snapshot_baseline_timestamp_seconds"), 0u);
    EXPECT_EQ(all.count("route_snapshot_baseline_usable"), 0u);

    // Default routes: the main table's of each family is given while it
    // has none (the host holds a global IPv6 address); an unreachable
    // default route, or one from some sources only, is no way out.
    const std::string series = "route_snapshot_default_routes{family=\"inet\",table=";
    const std::string series6 = "route_snapshot_default_routes{family=\"inet6\",table=";
    EXPECT_EQ(only(all, "route_snapshot_default_routes"),
              (samples{{series + "\"main\"}", 0}, {series6 + "\"main\"}", 0}}));
    for (const char* route : {"route add default via 198.51.100.1 table 100", "route add unreachable default table 200",
                              "route add default via 192.0.2.1",
                              "-6 route add default from 2001:db8:c::/64 via "
                              "2001:db8:a::1",
                              "-6 route add unreachable default table 200", "-6 route add default via 2001:db8:a::1"})
        ASSERT_TRUE(ip(route));
    EXPECT_EQ(only(samples_of(metrics("").out), "route_snapshot_default_routes"),
              (samples{{series + "\"main\"}", 1}, {series + "\"100\"}", 1}, {series6 + "\"main\"}", 1}}));
    // The global address's local route is in table local, which --table
    // main leaves out: the host needs its IPv6 way out all the same.
    ASSERT_TRUE(ip("-6 route del default via 2001:db8:a::1"));
    EXPECT_EQ(only(samples_of(metrics("--table main").out), "route_snapshot_default_routes"),
              (samples{{series + "\"main\"}", 1}, {series6 + "\"main\"}", 0}}));

    // -4 and -6 take one family's routes, rules and default routes; the
    // nexthop objects are of every family.
    for (const std::string& family : both_families) {
        const rode_test::command_output one = metrics(family == "inet" ? "-4" : "-6");
        ASSERT_EQ(one.status, 0) << one.err;
        const samples taken = samples_of(one.out);
        EXPECT_EQ(only(taken, "route_snapshot_routes"), routes_by_ip({family}));
        EXPECT_EQ(only(taken, "route_snapshot_rules"),
                  (samples{{"route_snapshot_rules{family=\"" + family + "\"}",
                            all.at("route_snapshot_rules{family=\"" + family + "\"}")}}));
        for (const auto& [s, value] : only(taken, "route_snapshot_default_routes"))
            EXPECT_NE(s.find("family=\"" + family + "\""), std::string::npos) << s;
        EXPECT_EQ(taken.at("route_snapshot_nexthop_objects"), 5);
    }
}

TEST_F(RouteMetrics, AHostOfLinkLocalIpv6AloneNeedsNoIpv6DefaultRoute)
{
    ASSERT_TRUE(ip("-6 addr del 2001:db8:a::10/64 dev rm0"));
    const samples all = samples_of(metrics("").out);
    EXPECT_EQ(only(all, "route_snapshot_default_routes"),
              (samples{{"route_snapshot_default_routes{family=\"inet\",table=\"main\"}", 0}}));
    // Asked for IPv6 alone, the host is taken to need a way out of it.
    EXPECT_EQ(only(samples_of(metrics("-6").out), "route_snapshot_default_routes"),
              (samples{{"route_snapshot_default_routes{family=\"inet6\",table=\"main\"}", 0}}));
}

TEST_F(RouteMetrics, DriftAgainstABaselineCountsWhatIpSeesChanged)
{
    const std::string baseline = dir + "/baseline.snap";
    const rode_test::command_output saved = rode_test::run_capturing("'" + tool + "' save " + baseline, dir);
    ASSERT_EQ(saved.status, 0) << saved.err;
    {
        const rode_test::command_output r = metrics("--against " + baseline);
        ASSERT_EQ(r.status, 0) << r.err;
        const samples drift = only(samples_of(r.out), "route_snapshot_drift");
        ASSERT_FALSE(drift.empty());
        for (const auto& [series, value] : drift)
            EXPECT_EQ(value, 0) << series << " on the host the baseline was saved from";
    }

    const keyed routes = routes_by_key(), routes6 = routes6_by_key(), nexthops = nexthops_by_key(),
                rules = rules_by_key(), rules6 = rules6_by_key();
    for (const char* change : {
             "route change 10.1.0.0/16 via 192.0.2.9",                                  // changed
             "route change 10.2.0.0/16 via 192.0.2.2 proto static metric 20 mtu 1400",  // changed
             "route add 10.20.0.0/16 via 198.51.100.20",                                // added
             "route add blackhole 10.21.0.0/16 table 300",                              // added
             "route add 10.22.0.0/16 via 192.0.2.22",                                   // added
             "route del 10.3.0.0/16 table 100",                                         // removed
             "nexthop replace id 11 via 198.51.100.99 dev rm1",                         // changed
             "nexthop del id 12",                                                       // removed
             "nexthop add id 13 via 192.0.2.13 dev rm0",                                // added
             "nexthop add id 14 blackhole",                                             // added
             "rule del priority 100",                                                   // changed,
             "rule add from 10.1.0.0/16 table 101 priority 100",                        //   as one
             "rule del priority 200",                                                   // removed
             "rule add to 10.9.0.0/16 table 100 priority 300",                          // added
             "-6 route change 2001:db8:1::/48 via 2001:db8:a::9",                       // changed
             "-6 route del 2001:db8:4::/48 from 2001:db8:b::/64",                       // removed
             "-6 route add 2001:db8:4::/48 from 2001:db8:d::/64 via 2001:db8:a::4",     // added
             "-6 route add 2001:db8:5::/48 via 2001:db8:a::5 table 300",                // added
             "-6 rule add fwmark 0x6 table 200 priority 200",                           // added
         })
        ASSERT_TRUE(ip(change));
    samples expected = drift_by_ip("inet", "routes", routes, routes_by_key());
    expected.merge(drift_by_ip("inet6", "routes", routes6, routes6_by_key()));
    expected.merge(drift_by_ip("", "nexthops", nexthops, nexthops_by_key()));
    expected.merge(drift_by_ip("inet", "rules", rules, rules_by_key()));
    expected.merge(drift_by_ip("inet6", "rules", rules6, rules6_by_key()));
    const std::string series = "route_snapshot_drift{family=\"inet\",section=";
    const std::string series6 = "route_snapshot_drift{family=\"inet6\",section=";
    ASSERT_EQ(expected.at(series + "\"routes\",kind=\"added\"}"), 3);
    ASSERT_EQ(expected.at(series + "\"routes\",kind=\"removed\"}"), 1);
    ASSERT_EQ(expected.at(series + "\"routes\",kind=\"changed\"}"), 2);
    ASSERT_EQ(expected.at("route_snapshot_drift{section=\"nexthops\",kind=\"added\"}"), 2);
    ASSERT_EQ(expected.at(series + "\"rules\",kind=\"changed\"}"), 1);
    ASSERT_EQ(expected.at(series6 + "\"routes\",kind=\"added\"}"), 2);
    ASSERT_EQ(expected.at(series6 + "\"routes\",kind=\"removed\"}"), 1);
    ASSERT_EQ(expected.at(series6 + "\"routes\",kind=\"changed\"}"), 1);
    ASSERT_EQ(expected.at(series6 + "\"rules\",kind=\"added\"}"), 1);

    const rode_test::command_output r = metrics("--against " + baseline);
    ASSERT_EQ(r.status, 0) << r.err;
    const samples all = samples_of(r.out);
    EXPECT_EQ(only(all, "route_snapshot_drift"), expected);
    EXPECT_EQ(only(all, "route_snapshot_routes"), routes_by_ip());
    // -6 measures the IPv6 sections and the objects alone.
    samples expected6;
    for (const auto& [s, value] : expected)
        if (s.find("family=\"inet\"") == std::string::npos)
            expected6[s] = value;
    EXPECT_EQ(only(samples_of(metrics("-6 --against " + baseline).out), "route_snapshot_drift"), expected6);
    struct stat st;
    ASSERT_EQ(stat(baseline.c_str(), &st), 0);
    EXPECT_NEAR(all.at("route_snapshot_baseline_timestamp_seconds"), static_cast<double>(st.st_mtim.tv_sec), 1.0);
    EXPECT_EQ(all.at("route_snapshot_baseline_usable"), 1);
}

// A link deleted and made again has another index and MAC address, so
// other link-local addresses; their local routes are left out as diff leaves
// them out, and the routes the kernel makes for each link come back in
// another order: no drift.
TEST_F(RouteMetrics, ALinkMadeAgainIsNoIpv6Drift)
{
    const auto make_link = [] {
        ASSERT_TRUE(rode_test::ip_batch({"link add rm2 type veth peer name rm2-peer", "link set rm2 up",
                                         "link set rm2-peer up", "address add 2001:db8:e::10/64 dev rm2 nodad",
                                         "route add 2001:db8:f::/48 via 2001:db8:e::1 dev rm2"}));
        settle(6);
    };
    make_link();
    const std::string baseline = dir + "/baseline.snap";
    ASSERT_EQ(rode_test::run_capturing("'" + tool + "' save " + baseline, dir).status, 0);
    ASSERT_TRUE(ip("link del rm2"));
    make_link();
    const rode_test::command_output diff = rode_test::run_capturing("'" + tool + "' diff " + baseline, dir);
    EXPECT_EQ(diff.status, 0) << diff.out;
    const rode_test::command_output r = metrics("--against " + baseline);
    ASSERT_EQ(r.status, 0) << r.err;
    const samples drift = only(samples_of(r.out), "route_snapshot_drift");
    EXPECT_EQ(drift.size(), 15u);  // routes and rules of both families, the objects
    for (const auto& [series, value] : drift)
        EXPECT_EQ(value, 0) << series;
}

TEST_F(RouteMetrics, ABaselineThatCannotBeReadGivesCountsWithoutDrift)
{
    const std::string bad = dir + "/bad.snap";
    std::ofstream(bad) << "not a snapshot";
    for (const std::string& baseline : {bad, dir + "/missing.snap"}) {
        const rode_test::command_output r = metrics("--against " + baseline);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(baseline), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no drift measured"), std::string::npos) << r.err;
        const samples all = samples_of(r.out);
        EXPECT_EQ(only(all, "route_snapshot_routes"), routes_by_ip());
        EXPECT_TRUE(only(all, "route_snapshot_drift").empty());
        // The missing drift is visible: an alert on drift does not go quiet.
        EXPECT_EQ(all.at("route_snapshot_baseline_usable"), 0);
        EXPECT_EQ(all.at("route_snapshot_read_success"), 1);
    }
}

TEST_F(RouteMetrics, OutputFileIsReplacedWithMode0644AndAFailedReadKeepsTheLastSuccess)
{
    if (netlink_fault_shim.empty())
        GTEST_SKIP() << "the netlink fault shim is not built";
    const std::string out = dir + "/route_snapshot.prom";
    std::ofstream(out) << "old\n";
    ASSERT_EQ(chmod(out.c_str(), 0600), 0);
    const rode_test::command_output first = metrics("--output " + out, "umask 077;");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const samples good = samples_of(read_text(out));
    EXPECT_EQ(only(good, "route_snapshot_routes"), routes_by_ip());

    // The shim comes before the sanitizers' runtime in a sanitizer build.
    const std::string refused = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" + netlink_fault_shim + "'";
    const rode_test::command_output failed = metrics("--output " + out, refused);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("cannot read the routing state"), std::string::npos) << failed.err;
    const std::string text = read_text(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const samples after = samples_of(text);
    EXPECT_EQ(after.at("route_snapshot_read_success"), 0);
    EXPECT_EQ(after.at("route_snapshot_last_success_timestamp_seconds"),
              good.at("route_snapshot_last_success_timestamp_seconds"));
    EXPECT_TRUE(only(after, "route_snapshot_routes").empty()) << "a failed read claims no counts";
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A folder that does not exist: nothing written, the path named.
    const std::string nowhere = dir + "/no/such/folder/route_snapshot.prom";
    const rode_test::command_output unwritable = metrics("--output " + nowhere);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find(nowhere), std::string::npos) << unwritable.err;
    EXPECT_EQ(unwritable.out, "");

    // Written to standard output, a failed read has no last success to keep.
    const rode_test::command_output to_stdout = metrics("", refused);
    EXPECT_EQ(to_stdout.status, 1);
    const samples alone = samples_of(to_stdout.out);
    EXPECT_EQ(alone.size(), 3u) << to_stdout.out;
    EXPECT_EQ(alone.count("route_snapshot_read_duration_seconds"), 1u);
    EXPECT_EQ(alone.at("route_snapshot_apply_undo_waiting"), 0);
    EXPECT_EQ(alone.at("route_snapshot_read_success"), 0);
}

TEST_F(RouteMetrics, UsageErrorsWriteNothingAndVerboseTellsTheDumps)
{
    const std::string out = dir + "/never.prom";
    for (const std::string& args : {std::string("--output"), std::string("--against"), std::string("extra"),
                                    "--output " + out + " --output " + out}) {
        const rode_test::command_output r = metrics(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("route_snapshot: "), std::string::npos) << args;
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0);

    // Of the other commands' options only -v goes, and it gives the layer's account of the dumps.
    const rode_test::command_output with_json = rode_test::run_capturing("'" + tool + "' --json metrics", dir);
    EXPECT_EQ(with_json.status, 2);
    EXPECT_NE(with_json.err.find("--json belongs to show, diff, apply and watch"), std::string::npos) << with_json.err;
    const rode_test::command_output verbose = rode_test::run_capturing("'" + tool + "' -v metrics", dir);
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("dump of inet routes"), std::string::npos) << verbose.err;
    EXPECT_EQ(samples_of(verbose.out).at("route_snapshot_read_success"), 1);
}

}  // namespace
