// SPDX-License-Identifier: MIT
// route_snapshot show and diff run as a program against the live kernel, each
// test in a namespace of its own: show tells apart routes that differ only in
// their key, --json agrees with `ip -j -d` on every key both print, names with
// control bytes never reach the terminal raw, diff names each drift from a
// saved table, and a failed read names the limit that was hit.
#include "netns.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using nlohmann::json;
using rode_test::ip;
using lines = std::vector<std::string>;

const std::string tool = ROUTE_SNAPSHOT_PATH;

using result = rode_test::command_output;

// The tool with ARGS, its outputs kept in SCRATCH.
result run_tool(const std::string& scratch, const std::string& args)
{
    return rode_test::run_capturing(tool + " " + args, scratch);
}

// A folder of the test's own under /tmp, removed with everything in it.
struct scratch_folder {
    std::string path;
    scratch_folder()
    {
        char templ[] = "/tmp/rode-route-show-XXXXXX";
        if (mkdtemp(templ) != nullptr)
            path = templ;
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder()
    {
        if (!path.empty())
            rode_test::run("rm -rf '" + path + "'");
    }
};

class RouteShow : public KernelTest {
protected:
    std::unique_ptr<scratch_folder> folder;
    std::string scratch;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        folder = std::make_unique<scratch_folder>();
        ASSERT_FALSE(folder->path.empty());
        scratch = folder->path;
    }
    result tool_says(const std::string& args) { return run_tool(scratch, args); }
};

// Routes that differ only in metric, only in table and only in tos; a
// multipath route, an IPv6 gateway (RTA_VIA), a nexthop object and a group
// of them; protocols, scopes, dsfields and flags that ip names.
bool build_table_of_lookalikes()
{
    std::vector<std::string> batch = {
        "link add v2 type veth peer name v2-peer",  // its peer stays down: linkdown
        "link set v2 up",
        "address add 10.2.0.1/24 dev v2",
        "route add 10.10.0.0/24 via 10.0.0.2 metric 10",
        "route add 10.10.0.0/24 via 10.0.0.2 metric 20",
        "route add 10.10.0.0/24 via 10.0.0.2 metric 10 table 100",
        "route add 10.10.0.0/24 via 10.0.0.2 metric 10 tos 0x10",
        "route add 10.10.0.0/24 via 10.0.0.2 metric 10 tos 0x28",
        "route add 10.20.0.0/24 nexthop via 10.0.0.2 dev v0 weight 2 nexthop via 10.1.0.2 dev v1",
        "route add 10.30.0.0/24 via inet6 fe80::2 dev v0",
        "nexthop add id 7 via 10.0.0.2 dev v0",
        "nexthop add id 8 via 10.1.0.2 dev v1",
        "nexthop add id 9 group 7/8",
        "route add 10.40.0.0/24 nhid 7",
        "route add 10.41.0.0/24 nhid 9",
        "route add 10.60.0.0/24 dev v0 scope host",
        "route add 10.61.0.0/24 via 10.0.0.2 dev v0 onlink mtu lock 1400 advmss 1360",
        "route add 10.62.0.0/24 via 10.0.0.3 dev v0 table 1000 metric 7",
        "route add default via 10.0.0.254",
    };
    const int protocols[] = {0, 2, 4, 8, 16, 18, 42, 99, 186, 188, 192, 250};
    for (const int p : protocols)
        batch.push_back("route add 10.50." + std::to_string(p) + ".0/24 dev v1 proto " + std::to_string(p));
    return rode_test::add_veth("v0", "10.0.0.1/24") && rode_test::add_veth("v1", "10.1.0.1/24") &&
           rode_test::ip_batch(batch);
}

// `ip -j -d` names a route by these; so does the tool's record once put in
// ip's words (ip writes a /32 destination without its length); the type
// tells a local route from a broadcast one of the same address.
std::string ip_key(const json& r)
{
    return r.at("dst").get<std::string>() + "|" + r.value("table", "main") + "|" + r.value("tos", "") + "|" +
           std::to_string(r.value("metric", 0)) + "|" + r.at("type").get<std::string>();
}

std::string tool_key(const json& r)
{
    const int len = r.at("prefix_len");
    const std::string dst = r.at("dest_ip");
    const std::string in_ip_words = len == 0 && dst == "0.0.0.0" ? "default"
                                    : len == 32                  ? dst
                                                                 : dst + "/" + std::to_string(len);
    // ip leaves tos 0 out; the tool names it as ip's dsfield names do.
    const std::string tos = r.at("tos");
    return in_ip_words + "|" + r.at("table").get<std::string>() + "|" + (tos == "default" || tos == "0x00" ? "" : tos) +
           "|" + std::to_string(r.at("metric").get<unsigned>()) + "|" + r.at("type").get<std::string>();
}

TEST_F(RouteShow, EveryRouteHasALineOfItsOwnAndJsonAgreesWithIp)
{
    ASSERT_TRUE(build_table_of_lookalikes());
    const result shown = tool_says("show -4");
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Every route of every type, the local table's included.
    const std::vector<json> from_ip = rode_test::ip_json("-d -4 route show table all");

    // One line a route, nexthops below it; no two route lines alike.
    const lines rows = rode_test::split_lines(shown.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].rfind("DESTINATION", 0), 0u) << rows[0];
    std::set<std::string> route_lines;
    size_t nexthop_lines = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].rfind("  nexthop ", 0) == 0) {
            ++nexthop_lines;
            continue;
        }
        EXPECT_TRUE(route_lines.insert(rows[i]).second) << "printed twice: " << rows[i] << "\n" << shown.out;
    }
    EXPECT_EQ(route_lines.size(), from_ip.size()) << shown.out;
    EXPECT_EQ(nexthop_lines, 4u) << shown.out;
    for (const char* expected :
         {"\n  nexthop via 10.0.0.2 dev v0 weight 2\n", "  nexthop via 10.1.0.2 dev v1 weight 1\n",
          "  inet6 fe80::2    v0 ", " nhid 7", " nhid 9", "tos 0x10", "tos AF11", " linkdown",
          " onlink mtu lock 1400 advmss 1360", " scope host"})
        EXPECT_NE(shown.out.find(expected), std::string::npos) << expected << "\n" << shown.out;

    // Every key the tool and ip both print holds the same value; the
    // record's texts hold what ip calls gateway, dev and prefsrc.
    const result listed = tool_says("show -4 --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json records = json::parse(listed.out);
    std::map<std::string, json> by_key;
    for (const json& r : records)
        EXPECT_TRUE(by_key.emplace(tool_key(r), r).second) << r;
    ASSERT_EQ(by_key.size(), from_ip.size()) << listed.out;
    for (const json& theirs : from_ip) {
        const auto found = by_key.find(ip_key(theirs));
        ASSERT_NE(found, by_key.end()) << "ip lists " << theirs << "\nthe tool:\n" << listed.out;
        const json& ours = found->second;
        for (const auto& [key, value] : theirs.items()) {
            if (ours.contains(key) && key != "nexthops") {
                json mine = ours.at(key);
                if (key == "nh_info")
                    mine.erase("kind");  // the object says what it is; ip's does not
                EXPECT_EQ(mine, value) << key << "\nip: " << theirs << "\ntool: " << ours;
            }
        }
        // ip's own keys stand in every object where ip has them, and only there.
        EXPECT_EQ(ours.at("kind"), "route");
        for (const char* key : {"dst", "gateway", "dev", "prefsrc"}) {
            EXPECT_EQ(ours.contains(key), theirs.contains(key)) << key << "\nip: " << theirs << "\ntool: " << ours;
        }
        EXPECT_EQ(ours.at("gw_ip"), theirs.value("gateway", "0.0.0.0")) << theirs;
        EXPECT_EQ(ours.at("itf_name"), theirs.contains("nexthops") ? "" : theirs.value("dev", "")) << theirs;
        EXPECT_EQ(ours.at("src_ip"), theirs.value("prefsrc", "")) << theirs;
        if (!theirs.contains("metric")) {
            EXPECT_EQ(ours.at("metric"), 0) << ours;
        }
        ASSERT_EQ(ours.contains("nexthops"), theirs.contains("nexthops")) << "ip: " << theirs << "\ntool: " << ours;
        if (!theirs.contains("nexthops"))
            continue;
        const json& mine = ours.at("nexthops");
        ASSERT_EQ(mine.size(), theirs.at("nexthops").size()) << ours;
        for (size_t i = 0; i < mine.size(); ++i) {
            const json& nh = theirs.at("nexthops")[i];
            EXPECT_EQ(mine[i].value("gateway", "(none)"), nh.value("gateway", "(none)")) << nh;
            EXPECT_EQ(mine[i].at("dev"), nh.at("dev")) << nh;
            EXPECT_EQ(mine[i].at("gw_ip"), nh.value("gateway", "0.0.0.0")) << nh;
            EXPECT_EQ(mine[i].at("itf_name"), nh.at("dev")) << nh;
            EXPECT_EQ(mine[i].at("weight"), nh.at("weight")) << nh;
            EXPECT_EQ(mine[i].at("flags"), nh.at("flags")) << nh;
        }
    }
}

// The name holds ESC [ 3 1 m, which would turn a terminal red.
TEST_F(RouteShow, ControlBytesInNamesNeverReachTheTerminal)
{
    const std::string evil = "\"$(printf 'e\\033[31mvil')\"";
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    ASSERT_TRUE(ip("link add " + evil + " type veth peer name evil-peer") && ip("link set " + evil + " up") &&
                ip("link set evil-peer up") && ip("address add 10.3.0.1/24 dev " + evil) &&
                ip("route add 10.4.0.0/24 via 10.3.0.2") &&
                ip("route add 10.5.0.0/24 nexthop via 10.3.0.2 nexthop via 10.0.0.2"));
    const std::string snapshot = scratch + "/routes.snap";
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    ASSERT_TRUE(ip("route change 10.4.0.0/24 via 10.0.0.9 dev v0"));

    for (const char* args : {"show", "-v show", "diff FILE", "restore --dry-run FILE"}) {
        std::string with_file = args;
        if (const size_t at = with_file.find("FILE"); at != std::string::npos)
            with_file.replace(at, 4, snapshot);
        const result r = tool_says(with_file);
        EXPECT_LE(r.status, 1) << args << "\n" << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << args << "\n" << r.out;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << args << "\n" << r.err;
        EXPECT_NE(r.out.find("e\\x1b[31mvil"), std::string::npos) << args << "\n" << r.out;
    }
    // JSON escapes in its own way, and a parser gets the name back.
    const result listed = tool_says("show -4 --json");
    bool found = false;
    for (const json& r : json::parse(listed.out))
        found = found || r.at("itf_name") == "e\x1b[31mvil";
    EXPECT_TRUE(found) << listed.out;
}

TEST_F(RouteShow, DiffNamesEachDriftFromASavedTable)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24") && rode_test::add_veth("v1", "10.1.0.1/24"));
    ASSERT_TRUE(rode_test::ip_batch({
        "route add 10.7.0.0/24 via 10.0.0.2",
        "route add 10.8.0.0/24 via 10.0.0.2 metric 5",
        "route add 10.9.0.0/24 via 10.1.0.2 table 100",
    }));
    const std::string snapshot = scratch + "/routes.snap";
    ASSERT_EQ(tool_says("save " + snapshot).status, 0);
    const result equal = tool_says("diff -4 " + snapshot);
    EXPECT_EQ(equal.status, 0) << equal.out << equal.err;
    EXPECT_EQ(equal.out, "");
    EXPECT_EQ(equal.err, "");

    // Not drift: a flag only the kernel sets (the peer went down: linkdown),
    // and a link made again under its name, with a new index.
    ASSERT_TRUE(ip("link set v0-peer down") && ip("link del v1") && rode_test::add_veth("v1", "10.1.0.1/24") &&
                ip("route add 10.9.0.0/24 via 10.1.0.2 table 100"));
    ASSERT_NE(rode_test::capture("ip -4 route show dev v0"), "");
    const result still_equal = tool_says("diff -4 " + snapshot);
    EXPECT_EQ(still_equal.status, 0) << still_equal.out << still_equal.err;
    EXPECT_EQ(still_equal.out, "");

    ASSERT_TRUE(ip("route del 10.7.0.0/24") && ip("route add 10.6.0.0/24 via 10.1.0.3 metric 3") &&
                ip("route change 10.8.0.0/24 via 10.0.0.3 metric 5"));
    const result drift = tool_says("diff -4 " + snapshot);
    EXPECT_EQ(drift.status, 1) << drift.err;
    EXPECT_EQ(drift.out,
              "- 10.7.0.0/24 via 10.0.0.2 dev v0\n"
              "~ 10.8.0.0/24 metric 5: gateway 10.0.0.2 -> 10.0.0.3\n"
              "+ 10.6.0.0/24 via 10.1.0.3 dev v1 metric 3\n");
    const result as_json = tool_says("diff -4 --json " + snapshot);
    EXPECT_EQ(as_json.status, 1) << as_json.err;
    const json changes = json::parse(as_json.out);
    ASSERT_EQ(changes.size(), 3u) << as_json.out;
    EXPECT_EQ(changes[0].at("change"), "-");
    EXPECT_EQ(changes[1].at("differences"), json::parse(R"([{"what":"gateway","file":"10.0.0.2","live":"10.0.0.3"}])"));
    EXPECT_EQ(changes[2].at("route"), "10.6.0.0/24 via 10.1.0.3 dev v1 metric 3");

    // A damaged file is trouble, and nothing is compared.
    std::string bytes;
    {
        std::ifstream in(snapshot, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 20u);
    bytes[bytes.size() - 1] ^= 0x20;  // the checksum itself
    std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << bytes;
    const result damaged = tool_says("diff " + snapshot);
    EXPECT_EQ(damaged.status, 2);
    EXPECT_EQ(damaged.out, "");
    EXPECT_NE(damaged.err.find("checksum"), std::string::npos) << damaged.err;
    EXPECT_NE(damaged.err.find("nothing was compared"), std::string::npos) << damaged.err;
}

// The library stores 2048 routes; the tool reads through the netlink layer,
// with no limit of its own: a larger table is shown, saved and compared
// whole.
TEST_F(RouteShow, ATableAboveTheLibrarysLimitIsReadWhole)
{
    std::vector<std::string> batch;
    for (int i = 0; i < 2100; ++i)
        batch.push_back("route add 10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32 dev v0");
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24") && rode_test::ip_batch(batch));
    const size_t routes = rode_test::ip_json("-4 route show table all").size();
    ASSERT_GT(routes, 2100u);
    const result shown = tool_says("show -4");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(rode_test::split_lines(shown.out).size(), routes + 1);  // the heading
    const std::string snapshot = scratch + "/routes.snap";
    const result saved = tool_says("save " + snapshot);
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, rode_test::saved_line(routes, snapshot));
    const result same = tool_says("diff " + snapshot);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "");
}

// One row for each field in which a saved route can differ from the live
// one: the routes of 10.77.0.0/16 made before the save, the commands that
// change them after it, and diff's whole output. A field of the key (table,
// destination, prefix length, tos, metric) moves the route to another
// place: a '-' and a '+' line, never a '~' or nothing.
struct diff_row {
    const char* field;
    std::vector<std::string> saved;
    std::vector<std::string> live;
    std::string expected;
};

std::vector<diff_row> diff_rows()
{
    const std::string r = "route add 10.77.1.0/24 ";
    const std::string c = "route change 10.77.1.0/24 ";
    std::vector<diff_row> rows = {
        {"table",
         {r + "via 10.0.0.2 table 100"},
         {"route del 10.77.1.0/24 table 100", r + "via 10.0.0.2 table 200"},
         "- 10.77.1.0/24 via 10.0.0.2 dev v0 table 100\n+ 10.77.1.0/24 via 10.0.0.2 dev v0 table 200\n"},
        {"destination",
         {r + "via 10.0.0.2"},
         {"route del 10.77.1.0/24", "route add 10.77.2.0/24 via 10.0.0.2"},
         "- 10.77.1.0/24 via 10.0.0.2 dev v0\n+ 10.77.2.0/24 via 10.0.0.2 dev v0\n"},
        {"prefix length",
         {r + "via 10.0.0.2"},
         {"route del 10.77.1.0/24", "route add 10.77.1.0/25 via 10.0.0.2"},
         "- 10.77.1.0/24 via 10.0.0.2 dev v0\n+ 10.77.1.0/25 via 10.0.0.2 dev v0\n"},
        {"tos",
         {r + "via 10.0.0.2 tos 0x10"},
         {"route del 10.77.1.0/24 tos 0x10", r + "via 10.0.0.2 tos 0x08"},
         "- 10.77.1.0/24 tos 0x10 via 10.0.0.2 dev v0\n+ 10.77.1.0/24 tos 0x08 via 10.0.0.2 dev v0\n"},
        {"metric",
         {r + "via 10.0.0.2 metric 5"},
         {"route del 10.77.1.0/24 metric 5", r + "via 10.0.0.2 metric 6"},
         "- 10.77.1.0/24 via 10.0.0.2 dev v0 metric 5\n+ 10.77.1.0/24 via 10.0.0.2 dev v0 metric 6\n"},
        {"type",
         {"route add blackhole 10.77.1.0/24"},
         {"route replace unreachable 10.77.1.0/24"},
         "~ 10.77.1.0/24: type blackhole -> unreachable\n"},
        {"gateway", {r + "via 10.0.0.2"}, {c + "via 10.0.0.3"}, "~ 10.77.1.0/24: gateway 10.0.0.2 -> 10.0.0.3\n"},
        {"device", {r + "dev v0"}, {c + "dev v1"}, "~ 10.77.1.0/24: device v0 -> v1\n"},
        {"source", {r + "dev v0 src 10.0.0.1"}, {c + "dev v0"}, "~ 10.77.1.0/24: source 10.0.0.1 -> (none)\n"},
        {"protocol",
         {r + "dev v0 proto static"},
         {c + "dev v0 proto bird"},
         "~ 10.77.1.0/24: protocol static -> bird\n"},
        {"scope", {r + "dev v0"}, {c + "dev v0 scope host"}, "~ 10.77.1.0/24: scope link -> host\n"},
        {"nhid",
         {"nexthop add id 7 via 10.0.0.2 dev v0", "nexthop add id 8 via 10.0.0.2 dev v0", r + "nhid 7"},
         {c + "nhid 8"},
         "~ 10.77.1.0/24: nhid 7 -> 8\n"},
        {"flags",
         {r + "via 10.0.0.2 dev v0"},
         {c + "via 10.0.0.2 dev v0 onlink"},
         "~ 10.77.1.0/24: flags (none) -> onlink\n"},
        {"realm", {r + "via 10.0.0.2 realm 3"}, {c + "via 10.0.0.2 realms 4/5"}, "~ 10.77.1.0/24: realms 3 -> 4/5\n"},
        {"encap added",
         {r + "dev v0"},
         {c + "encap ip dst 192.0.2.1 dev v0"},
         "~ 10.77.1.0/24: encap (none) -> ip id 0 src 0.0.0.0 dst 192.0.2.1 ttl 0 tos 0\n"},
        {"encap ip dst",
         {r + "encap ip id 5 dst 192.0.2.1 dev v0"},
         {c + "encap ip id 5 dst 192.0.2.2 dev v0"},
         "~ 10.77.1.0/24: encap ip id 5 src 0.0.0.0 dst 192.0.2.1 ttl 0 tos 0 -> ip id 5 src 0.0.0.0 dst 192.0.2.2 "
         "ttl 0 tos 0\n"},
        {"encap ttl",
         {r + "encap ip dst 192.0.2.1 ttl 3 dev v0"},
         {c + "encap ip dst 192.0.2.1 ttl 4 dev v0"},
         "~ 10.77.1.0/24: encap ip id 0 src 0.0.0.0 dst 192.0.2.1 ttl 3 tos 0 -> ip id 0 src 0.0.0.0 dst 192.0.2.1 "
         "ttl 4 tos 0\n"},
        {"encap flags",
         {r + "encap ip dst 192.0.2.1 key dev v0"},
         {c + "encap ip dst 192.0.2.1 key csum dev v0"},
         "~ 10.77.1.0/24: encap ip id 0 src 0.0.0.0 dst 192.0.2.1 ttl 0 tos 0 key -> ip id 0 src 0.0.0.0 dst "
         "192.0.2.1 ttl 0 tos 0 key csum\n"},
        {"encap ip6",
         {r + "encap ip6 dst 2001:db8::1 hoplimit 4 dev v0"},
         {c + "encap ip6 dst 2001:db8::1 hoplimit 5 dev v0"},
         "~ 10.77.1.0/24: encap ip6 id 0 src :: dst 2001:db8::1 hoplimit 4 tc 0 -> ip6 id 0 src :: dst 2001:db8::1 "
         "hoplimit 5 tc 0\n"},
        {"nexthop weight",
         {r + "nexthop via 10.0.0.2 nexthop via 10.0.0.3"},
         {c + "nexthop via 10.0.0.2 weight 2 nexthop via 10.0.0.3"},
         "~ 10.77.1.0/24: nexthop 1 via 10.0.0.2 dev v0 weight 1 -> via 10.0.0.2 dev v0 weight 2\n"},
        {"nexthop device",
         {r + "nexthop dev v0 nexthop via 10.0.0.3"},
         {c + "nexthop dev v1 nexthop via 10.0.0.3"},
         "~ 10.77.1.0/24: nexthop 1 dev v0 weight 1 -> dev v1 weight 1\n"},
        {"nexthop realm",
         {r + "nexthop via 10.0.0.2 nexthop via 10.0.0.3"},
         {c + "nexthop via 10.0.0.2 nexthop via 10.0.0.3 realm 5"},
         "~ 10.77.1.0/24: nexthop 2 via 10.0.0.3 dev v0 weight 1 -> via 10.0.0.3 dev v0 weight 1 realm 5\n"},
        {"nexthop encap",
         {r + "nexthop via 10.0.0.2 nexthop via 10.0.0.3"},
         {c + "nexthop via 10.0.0.2 nexthop via 10.0.0.3 encap ip dst 192.0.2.1"},
         "~ 10.77.1.0/24: nexthop 2 via 10.0.0.3 dev v0 weight 1 -> encap ip id 0 src 0.0.0.0 dst 192.0.2.1 ttl 0 "
         "tos 0 via 10.0.0.3 dev v0 weight 1\n"},
        {"a nexthop more",
         {r + "nexthop via 10.0.0.2 nexthop via 10.0.0.3"},
         {c + "nexthop via 10.0.0.2 nexthop via 10.0.0.3 nexthop dev v1"},
         "~ 10.77.1.0/24: nexthops nexthop via 10.0.0.2 dev v0 weight 1 nexthop via 10.0.0.3 dev v0 weight 1 -> "
         "nexthop via 10.0.0.2 dev v0 weight 1 nexthop via 10.0.0.3 dev v0 weight 1 nexthop dev v1 weight 1\n"},
        {"order in a place",
         {"route append 10.77.1.0/24 via 10.0.0.2", "route append 10.77.1.0/24 via 10.0.0.3"},
         {"route del 10.77.1.0/24 via 10.0.0.2", "route append 10.77.1.0/24 via 10.0.0.2"},
         "~ 10.77.1.0/24: order 10.77.1.0/24 via 10.0.0.2 dev v0; 10.77.1.0/24 via 10.0.0.3 dev v0 -> "
         "10.77.1.0/24 via 10.0.0.3 dev v0; 10.77.1.0/24 via 10.0.0.2 dev v0\n"},
    };
    // Each metric, in ip's words: a value that changes, and one that comes.
    const std::pair<const char*, const char*> metrics[] = {
        {"mtu 1400", "mtu 1300"},
        {"mtu 1400", "mtu lock 1400"},
        {"window 1000", "window 2000"},
        {"rtt 10ms", "rtt 20ms"},
        {"rttvar 5ms", "rttvar 6ms"},
        {"ssthresh 10", "ssthresh 11"},
        {"cwnd 10", "cwnd 11"},
        {"advmss 1200", "advmss 1300"},
        {"reordering 5", "reordering 6"},
        {"hoplimit 10", "hoplimit 11"},
        {"initcwnd 10", "initcwnd 11"},
        {"initrwnd 10", "initrwnd 11"},
        {"congctl reno", "congctl cubic"},
        {"mtu 1400", "mtu 1400 quickack 1"},
        {"mtu 1400", "mtu 1400 fastopen_no_cookie 1"},
    };
    for (const auto& [before, after] : metrics)
        rows.push_back({before,
                        {r + "via 10.0.0.2 " + before},
                        {c + "via 10.0.0.2 " + after},
                        std::string("~ 10.77.1.0/24: metrics ") + before + " -> " + after + "\n"});
    // ip locks rto_min when it sets it.
    rows.push_back({"rto_min",
                    {r + "via 10.0.0.2 rto_min 20ms"},
                    {c + "via 10.0.0.2 rto_min 30ms"},
                    "~ 10.77.1.0/24: metrics rto_min lock 20ms -> rto_min lock 30ms\n"});
    rows.push_back({"features",
                    {r + "via 10.0.0.2"},
                    {c + "via 10.0.0.2 features ecn"},
                    "~ 10.77.1.0/24: metrics (none) -> features ecn\n"});
    return rows;
}

TEST_F(RouteShow, DiffNamesEveryFieldThatDiffers)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24") && rode_test::add_veth("v1", "10.1.0.1/24"));
    const std::string snapshot = scratch + "/routes.snap";
    for (const diff_row& row : diff_rows()) {
        SCOPED_TRACE(row.field);
        ASSERT_TRUE(rode_test::ip_batch(row.saved));
        ASSERT_EQ(tool_says("save " + snapshot).status, 0);
        ASSERT_TRUE(rode_test::ip_batch(row.live));
        const result r = tool_says("diff " + snapshot);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, row.expected);
        ASSERT_TRUE(ip("nexthop flush") && ip("route flush root 10.77.0.0/16 table all"));
    }
}

// A namespace of fixed contents, listed line for line: the columns padded
// by the width a name takes on a terminal (lnké is four columns, its é
// two bytes), the DETAILS of each route in ip's words and only those.
// Two links and routes of most kinds, with details short and long.
bool add_fixed_table()
{
    return rode_test::add_veth("v0", "10.0.0.1/24") && rode_test::add_veth("lnk\xc3\xa9", "10.1.0.1/24") &&
           rode_test::ip_batch({
               "route add default via 10.0.0.254",
               "route add 10.5.0.0/24 via 10.1.0.2 metric 5 proto static",
               "route add 10.6.0.0/24 dev v0 scope host",
               "route add 10.7.0.0/24 via 10.0.0.2 table 100 realms 3/4 mtu lock 1400 advmss 1200",
               "route add 10.7.0.0/24 via 10.0.0.2 tos 0x10 realm 6",
               "route add blackhole 10.8.0.0/24",
               "route add unreachable 10.9.0.0/24 metric 9",
               "route add 10.10.0.0/24 encap ip id 5 dst 192.0.2.1 ttl 3 key dev v0",
               "route add 10.11.0.0/24 nexthop via 10.0.0.2 weight 2 encap ip dst 192.0.2.9 nexthop via 10.1.0.2 realm "
               "7",
           });
}

TEST_F(RouteShow, ShowListsAFixedTableLineForLine)
{
    ASSERT_TRUE(add_fixed_table());
    const result shown = tool_says("show -4");
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The tables in the dump's order (100 before main); of the local table,
    // which holds what the kernel made for the addresses (and for lo, where
    // the namespace has it up), nothing is compared.
    lines listed;
    for (const std::string& line : rode_test::split_lines(shown.out))
        if (line.find(" local ") == std::string::npos)
            listed.push_back(line);
    const lines expected = {
        "DESTINATION         GATEWAY          INTERFACE        SOURCE           TABLE       PROTO       METRIC      "
        "DETAILS",
        "10.7.0.0/24         10.0.0.2         v0                                100         boot        0           "
        "realms 3/4 mtu lock 1400 advmss 1200",
        "default             10.0.0.254       v0                                main        boot        0",
        "10.0.0.0/24                          v0               10.0.0.1         main        kernel      0",
        "10.1.0.0/24                          lnk\xc3\xa9             10.1.0.1         main        kernel      0",
        "10.5.0.0/24         10.1.0.2         lnk\xc3\xa9                              main        static      5",
        "10.6.0.0/24                          v0                                main        boot        0           "
        "scope host",
        "10.7.0.0/24         10.0.0.2         v0                                main        boot        0           "
        "tos 0x10 realm 6",
        "10.8.0.0/24                                                            main        boot        0           "
        "blackhole",
        "10.9.0.0/24                                                            main        boot        9           "
        "unreachable",
        "10.10.0.0/24                         v0                                main        boot        0           "
        "encap ip id 5 src 0.0.0.0 dst 192.0.2.1 ttl 3 tos 0 key",
        "10.11.0.0/24                                                           main        boot        0",
        "  nexthop encap ip id 0 src 0.0.0.0 dst 192.0.2.9 ttl 0 tos 0 via 10.0.0.2 dev v0 weight 2",
        "  nexthop via 10.1.0.2 dev lnk\xc3\xa9 weight 1 realm 7",
    };
    EXPECT_EQ(listed, expected) << shown.out;
}

// The columns a line of UTF-8 text takes (the names here are one column a
// character).
size_t columns_of(const std::string& line)
{
    return static_cast<size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The first word of each line that starts with one: the destinations, but
// for the link-local and multicast IPv6 routes, which the kernel adds in its
// own time.
lines destinations_of(const std::string& text)
{
    lines words;
    for (const std::string& line : rode_test::split_lines(text))
        if (!line.empty() && line[0] != ' ' && line.rfind("DESTINATION", 0) != 0 && line.rfind("fe80:", 0) != 0 &&
            line.rfind("ff00:", 0) != 0)
            words.push_back(line.substr(0, line.find(' ')));
    return words;
}

// On a terminal (a pseudo-terminal of `script`, its width set by stty or by
// COLUMNS) every route has its line, in the order of the piped listing,
// and no line is wider than the terminal; --json is the same there as
// piped.
TEST_F(RouteShow, OnATerminalNoLineIsWiderThanIt)
{
    ASSERT_TRUE(add_fixed_table());
    ASSERT_TRUE(rode_test::ip("-6 address add 2001:db8:1234:5678::1/64 dev v0 nodad"));
    ASSERT_TRUE(rode_test::ip("-6 route add 2001:db8:ffff::/48 via 2001:db8:1234:5678::2 mtu 1300 proto static"));
    const result piped = tool_says("show");
    ASSERT_EQ(piped.status, 0) << piped.err;
    const result listed = tool_says("show -4 --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    struct terminal {
        std::string setup;
        size_t width;
    };
    for (const terminal& t : {terminal{"unset COLUMNS; stty cols 80", 80}, terminal{"unset COLUMNS; stty cols 52", 52},
                              terminal{"stty cols 200; export COLUMNS=64", 64}}) {
        const auto on_terminal = [&](const std::string& args) {
            const result r = rode_test::run_capturing(
                "script -qec \"" + t.setup + "; " + tool + " " + args + "\" /dev/null </dev/null", scratch);
            EXPECT_EQ(r.status, 0) << r.err;
            std::string text = r.out;
            text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
            return text;
        };
        const std::string shown = on_terminal("show");
        for (const std::string& line : rode_test::split_lines(shown))
            EXPECT_LE(columns_of(line), t.width) << t.setup << ": " << line;
        EXPECT_EQ(destinations_of(shown), destinations_of(piped.out)) << t.setup << "\n" << shown;
        EXPECT_TRUE(on_terminal("show -4 --json") == listed.out) << t.setup;
    }
}

// The keys ip -j -d prints for realms, metrics and encaps hold what ip's
// hold: flow and metrics as they are, encap beside the route's keys, the
// encap's own fields under encap_args (ip writes them flat, where its
// "dst" overwrites the route's). Two names that repair to the same text
// keep their bytes apart.
TEST_F(RouteShow, JsonOfRealmsMetricsAndEncapsAgreesWithIp)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    ASSERT_TRUE(ip("link add \"$(printf 'lnk\\350')\" type veth peer name p8") &&
                ip("link add \"$(printf 'lnk\\351')\" type veth peer name p9"));
    ASSERT_TRUE(rode_test::ip_batch({
        "route add 10.7.0.0/24 via 10.0.0.2 realms 3/4 mtu lock 1400 advmss 1200 rtt 10ms congctl reno",
        "route add 10.8.0.0/24 via 10.0.0.2 realm 6 features ecn",
        "route add 10.10.0.0/24 encap ip id 5 dst 192.0.2.1 ttl 3 tos 2 key csum dev v0",
        "route add 10.12.0.0/24 encap ip6 dst 2001:db8::1 hoplimit 4 tc 1 dev v0",
        "route add 10.11.0.0/24 nexthop via 10.0.0.2 encap ip dst 192.0.2.9 nexthop via 10.0.0.3 realms 1/7",
    }));
    ASSERT_TRUE(ip("link set dev \"$(printf 'lnk\\350')\" up") && ip("link set dev \"$(printf 'lnk\\351')\" up") &&
                ip("route add 10.20.0.0/24 dev \"$(printf 'lnk\\350')\"") &&
                ip("route add 10.21.0.0/24 dev \"$(printf 'lnk\\351')\""));
    const result listed = tool_says("show -4 --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, json> ours;
    for (const json& r : json::parse(listed.out))
        ours.emplace(r.at("dest_ip").get<std::string>(), r);
    const auto encap_agrees = [](const json& mine, const json& theirs) {
        ASSERT_TRUE(mine.contains("encap_args")) << mine;
        EXPECT_EQ(mine.at("encap"), theirs.at("encap"));
        for (const auto& [key, value] : mine.at("encap_args").items()) {
            // Of a route's two "dst" keys, the parser keeps one.
            if (key == "dst" && theirs.at(key).get<std::string>().find('/') != std::string::npos)
                continue;
            EXPECT_EQ(value, theirs.at(key)) << key << "\nip: " << theirs << "\ntool: " << mine;
        }
    };
    size_t checked = 0;
    for (const char* dst : {"10.7.0.0", "10.8.0.0", "10.10.0.0", "10.11.0.0", "10.12.0.0"}) {
        const std::vector<json> from_ip = rode_test::ip_json(std::string("-d -4 route show ") + dst + "/24");
        ASSERT_EQ(from_ip.size(), 1u) << dst;
        const json& theirs = from_ip[0];
        const json& mine = ours.at(dst);
        for (const char* key : {"flow", "metrics"})
            EXPECT_EQ(mine.value(key, json()), theirs.value(key, json()))
                << key << "\nip: " << theirs << "\ntool: " << mine;
        if (theirs.contains("encap")) {
            encap_agrees(mine, theirs);
            ++checked;
        }
        for (size_t i = 0; theirs.contains("nexthops") && i < theirs.at("nexthops").size(); ++i) {
            const json& nh = theirs.at("nexthops")[i];
            EXPECT_EQ(mine.at("nexthops")[i].value("flow", json()), nh.value("flow", json())) << nh;
            if (nh.contains("encap")) {
                encap_agrees(mine.at("nexthops")[i], nh);
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 3u) << listed.out;
    EXPECT_EQ(ours.at("10.7.0.0").at("locked_metrics"), json::parse(R"(["mtu"])"));
    EXPECT_EQ(ours.at("10.10.0.0").at("tos"), "default");  // the route's, not the tunnel's
    EXPECT_EQ(ours.at("10.20.0.0").at("itf_name"), ours.at("10.21.0.0").at("itf_name"));
    EXPECT_EQ(ours.at("10.20.0.0").at("itf_name_hex"), "6c6e6be8");
    EXPECT_EQ(ours.at("10.21.0.0").at("itf_name_hex"), "6c6e6be9");
    EXPECT_FALSE(ours.at("10.7.0.0").contains("itf_name_hex"));
}

// Options read no table, so these need no namespace.
TEST(RouteShowUsage, VersionAndUsageOfShowAndDiff)
{
    if (tool.empty())
        GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
    const scratch_folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string& scratch = folder.path;
    const result version = run_tool(scratch, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "route_snapshot " RODE_PROJECT_VERSION "\n");
    const result help = run_tool(scratch, "--help");
    EXPECT_NE(help.out.find("diff [-4] [-6] [--json] [--table T]... [--proto P]... FILE"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    for (const char* args : {"diff", "diff a b", "diff --dry-run f", "save --json f", "frob"}) {
        const result r = run_tool(scratch, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("Try 'route_snapshot --help'."), std::string::npos) << args << "\n" << r.err;
    }
}

}  // namespace
