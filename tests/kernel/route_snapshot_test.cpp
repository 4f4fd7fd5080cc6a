// SPDX-License-Identifier: MIT
// route_snapshot run as a program against the live kernel, each test in a
// namespace of its own with `ip` as the oracle: a saved table comes back
// whole after every unicast route is removed, routes follow their links by
// name onto a changed host, linkdown and nexthop-object routes restore, bad
// and special files install nothing and are left alone, and an unprivileged
// restore reports the kernel's refusal. Show has tests of its own.
#include "netns.h"
#include "restore_report.h"
#include "route_fill.h"
#include "route_payload_builder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <net/if.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using rode_test::ip;
using lines = std::vector<std::string>;

const std::string tool = ROUTE_SNAPSHOT_PATH;

using outcome = rode_test::command_output;
using rode_test::route_lines;
using rode_test::split_lines;

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `ip -j -4 route show table all`, each entry as its JSON text, sorted: two
// tables are the same when these are equal.
lines whole_table()
{
    lines out;
    for (const json& entry : rode_test::ip_json("-4 route show table all"))
        out.push_back(entry.dump());
    std::sort(out.begin(), out.end());
    return out;
}

// The unicast entries of `ip -j` (it names the type of every other kind)
// that restore sends: not the kernel's own, which it leaves to the kernel.
std::vector<json> ip_unicast_routes()
{
    std::vector<json> out;
    for (const json& entry : rode_test::ip_json("-4 route show table all"))
        if (!entry.contains("type") && entry.value("protocol", "") != "kernel")
            out.push_back(entry);
    return out;
}

// Lines of a restore report that end with `end`.
long lines_ending(const lines& report, const std::string& end)
{
    return std::count_if(report.begin(), report.end(), [&](const std::string& line) { return line.ends_with(end); });
}

class RouteSnapshot : public KernelTest {
protected:
    rode_test::scratch_folder folder;  // removed with the fixture
    std::string dir;                   // the tool's captured output goes here
    std::string files;                 // and the snapshot files here, in dir/files
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("route-snapshot"));
        dir = folder.path;
        files = dir + "/files";
        ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
        snapshot = files + "/routes.snap";
    }

    // Runs the tool with ARGS (already shell-quoted where needed), behind
    // PREFIX (a command that wraps it, or "").
    outcome run_tool(const std::string& args, const std::string& prefix = "")
    {
        return rode_test::run_capturing(prefix + " " + tool + " " + args, dir);
    }

    // Two links, one with a name that needs escaping in JSON, and routes of
    // most kinds a payload carries: gateways, sources, metrics, multipath,
    // another table, route attributes, and 10.5.0.0/16, whose gateway is
    // reached only through the gateway route 10.7.0.0/16 listed after it.
    // The blackhole, unreachable and prohibit routes are not unicast.
    static bool build_varied_table()
    {
        // The odd name goes through the shell in single quotes, never
        // through `ip -batch`, which reads quotes itself.
        const std::string odd = "'q\"b\\s'";
        return rode_test::add_veth("v0", "10.0.0.1/24") && ip("link add " + odd + " type veth peer name qp") &&
               ip("link set " + odd + " up") && ip("link set qp up") && ip("addr add 10.3.0.1/24 dev " + odd) &&
               ip("route add 10.2.0.0/16 dev " + odd + " scope link") &&
               rode_test::ip_batch({
                   "route add default via 10.0.0.254 dev v0",
                   "route add 192.168.1.0/24 via 10.0.0.254 src 10.0.0.1 metric 50 proto static",
                   "route add 192.168.1.0/24 via 10.3.0.254 metric 100",
                   "route add 172.16.1.1 dev v0 src 10.0.0.1",
                   "route add 10.7.0.0/16 via 10.0.0.1 dev v0 scope link",
                   "route add 10.5.0.0/16 via 10.7.0.9",
                   "route add 198.51.100.0/24 nexthop via 10.0.0.2 dev v0 nexthop via 10.3.0.2 weight 3",
                   "route add 192.168.4.0/24 via 10.3.0.254 mtu lock 1400 advmss 1360",
                   "route add default via 10.3.0.254 table 100",
                   "route add 10.9.0.0/24 dev v0 table 100",
                   "route add blackhole 203.0.113.0/24",
                   "route add unreachable 203.0.113.128/25",
                   "route add prohibit 198.18.0.0/15",
               });
    }

    // v0 (10.0.0.1/24) and v1 (10.1.0.1/24), in this order unless
    // `v1_first`: the order sets their indexes.
    static bool add_two_links(bool v1_first = false)
    {
        const std::string first = v1_first ? "v1" : "v0", second = v1_first ? "v0" : "v1";
        const auto address = [](const std::string& name) { return name == "v0" ? "10.0.0.1/24" : "10.1.0.1/24"; };
        return rode_test::add_veth(first, address(first)) && rode_test::add_veth(second, address(second));
    }

    // Routes on v0, on v1, and over both.
    static bool add_routes_on_two_links()
    {
        return rode_test::ip_batch({
            "route add 192.168.10.0/24 via 10.0.0.2 dev v0",
            "route add 192.168.11.0/24 via 10.1.0.2 dev v1 metric 20",
            "route add 192.168.12.0/24 dev v1 scope link table 100",
            "route add 198.51.100.0/24 nexthop via 10.0.0.2 dev v0 nexthop via 10.1.0.2 dev v1 weight 2",
        });
    }

    // Every unicast route but the kernel's own (of each address), which
    // restore leaves to the kernel.
    static bool remove_every_unicast_route()
    {
        for (const char* protocol : {"boot", "static"})
            if (!ip(std::string("-4 route flush table all type unicast proto ") + protocol))
                return false;
        return ip_unicast_routes().empty();
    }

    // The table prepared for a restore: built, saved, then every unicast
    // route removed.
    void save_then_remove_every_unicast_route()
    {
        ASSERT_TRUE(build_varied_table());
        const outcome saved = run_tool("save " + snapshot);
        ASSERT_EQ(saved.status, 0) << saved.err;
        ASSERT_TRUE(remove_every_unicast_route());
    }
};

TEST_F(RouteSnapshot, RestoreRebuildsTheTableAfterEveryUnicastRouteIsRemoved)
{
    ASSERT_TRUE(build_varied_table());
    const lines before = whole_table();
    const size_t unicast = ip_unicast_routes().size();
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    ASSERT_TRUE(remove_every_unicast_route());

    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(lines_ending(split_lines(restored.out), ": added"), static_cast<long>(unicast)) << restored.out;
    EXPECT_EQ(whole_table(), before);
}

TEST_F(RouteSnapshot, RestoreOfRoutesStillPresentReportsEachAsAlreadyPresent)
{
    ASSERT_TRUE(build_varied_table());
    const lines before = whole_table();
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);

    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    // Every route of every type: the kernel's own are left to it.
    const lines report = route_lines(restored.out);
    ASSERT_EQ(report.size(), before.size() + 1) << restored.out;
    for (size_t i = 0; i + 1 < report.size(); ++i)
        EXPECT_TRUE(report[i].ends_with(": already present") || report[i].ends_with(": left to the kernel"))
            << report[i];
    EXPECT_EQ(whole_table(), before);
}

TEST_F(RouteSnapshot, DryRunListsRoutesWithoutGatewayFirstAndInstallsNothing)
{
    save_then_remove_every_unicast_route();
    const lines before = whole_table();
    const outcome listed = run_tool("restore -4 --dry-run " + snapshot);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(whole_table(), before);

    // The routes it would send; those still there and the kernel's own are
    // listed as such.
    lines routes;
    for (const std::string& line : route_lines(listed.out)) {
        if (line.starts_with("would add ")) {
            routes.push_back(line);
        } else if (!line.ends_with("; nothing was installed")) {
            EXPECT_TRUE(line.ends_with(": already present") || line.ends_with(" to the kernel")) << line;
        }
    }
    ASSERT_FALSE(routes.empty()) << listed.out;
    const auto first_with_gateway = std::find_if(
        routes.begin(), routes.end(), [](const std::string& line) { return line.find(" via ") != std::string::npos; });
    EXPECT_NE(first_with_gateway, routes.begin()) << listed.out;
    for (auto line = first_with_gateway; line != routes.end(); ++line)
        EXPECT_NE(line->find(" via "), std::string::npos) << listed.out;
}

// Each damaged file is refused with its reason, and restore adds nothing
// to a table from which the saved routes are missing.
TEST_F(RouteSnapshot, BadFilesAreRefusedAndLeaveTheTableUnchanged)
{
    save_then_remove_every_unicast_route();
    const std::string sound = read_text(snapshot);
    ASSERT_GT(sound.size(), 40u);
    std::string flipped = sound;
    flipped[16 + 16 + 4 + 1] ^= 0x01;  // the first route's prefix length (file and section headers, its length)
    struct row {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const row rows[] = {
        {"truncated", sound.substr(0, sound.size() - 10), "truncated"},
        {"one flipped byte", flipped, "checksum mismatch"},
        {"empty", "", "the file is empty"},
        {"junk behind the magic", "RODESNAP" + std::string(4096, '\xa5'), "unsupported format version"},
        {"a later version", sound.substr(0, 8) + std::string("\x04\0\0\0", 4) + sound.substr(12),
         "unsupported format version 4 (this program reads versions 1 to 3)"},
        {"another kind of file", read_text(tool), "not a route snapshot file"},
    };
    const lines before = whole_table();
    for (const row& r : rows) {
        const std::string path = files + "/bad.snap";
        write_bytes(path, r.bytes);
        const outcome refused = run_tool("restore -4 " + path);
        EXPECT_EQ(refused.status, 2) << r.name;
        EXPECT_NE(refused.err.find(r.reason), std::string::npos) << r.name << ": " << refused.err;
        EXPECT_NE(refused.err.find("nothing was installed"), std::string::npos) << r.name << ": " << refused.err;
        EXPECT_EQ(refused.out, "") << r.name;
        EXPECT_EQ(whole_table(), before) << r.name;
    }
}

TEST_F(RouteSnapshot, UnprivilegedRestoreRefusesOnceBeforeSendingAnything)
{
    if (rode_test::run("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    save_then_remove_every_unicast_route();
    const lines before = whole_table();
    // Only the capabilities go: inside a user namespace setgroups is denied,
    // so the groups are kept.
    const outcome refused = run_tool("restore -4 " + snapshot, "setpriv --inh-caps=-all --bounding-set=-all --");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "route_snapshot: restore needs CAP_NET_ADMIN in this network namespace; nothing was installed\n");
    EXPECT_EQ(whole_table(), before);
    // The dry run needs no privilege.
    const outcome listed =
        run_tool("restore -4 --dry-run " + snapshot, "setpriv --inh-caps=-all --bounding-set=-all --");
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
}

// -v gives the netlink layer's account of each dump, nothing without it.
TEST_F(RouteSnapshot, LayerDiagnosticsGoToStandardErrorOnlyWithVerbose)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    const outcome quiet = run_tool("show");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    const outcome verbose = run_tool("-v show");
    EXPECT_EQ(verbose.status, 0);
    const lines said = rode_test::split_lines(verbose.err);
    ASSERT_EQ(said.size(), 3u) << verbose.err;
    EXPECT_EQ(said[0].rfind("route_snapshot: netlink: dump of links: ", 0), 0u) << said[0];
    EXPECT_EQ(said[1].rfind("route_snapshot: netlink: dump of inet routes: ", 0), 0u) << said[1];
    EXPECT_EQ(said[2].rfind("route_snapshot: netlink: dump of inet6 routes: ", 0), 0u) << said[2];
    for (const std::string& line : said)
        EXPECT_TRUE(line.ends_with(" receives, done")) << line;
}

TEST_F(RouteSnapshot, SaveReplacesTheFileAndLeavesNothingElseBeside)
{
    write_bytes(snapshot, "an older file");
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    const outcome saved = run_tool("save " + snapshot);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(read_text(snapshot).substr(0, 8), "RODESNAP");
    EXPECT_EQ(rode_test::capture("ls -A '" + files + "'"), "routes.snap\n");
}

// A save that fails leaves no temporary file behind: one whose directory is
// missing, one that fills its disk (a one-page tmpfs over the files folder,
// in a mount namespace of the tool's own), one past the file size limit
// (named, not ended by SIGXFSZ) and one that fills the disk while it
// writes the routes still coming from the dump (30,000 routes, about 1.9 MB of
// records, onto 256 KiB). The folder's listing is taken in the same
// namespace, beside a file put there first.
TEST_F(RouteSnapshot, FailedSavesLeaveNothingBehind)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    std::vector<std::string> many;
    for (int i = 0; i < 120; ++i)
        many.push_back("route add 10.50." + std::to_string(i) + ".0/24 via 10.0.0.2");
    ASSERT_TRUE(rode_test::ip_batch(many));
    const std::string listing = dir + "/listing";
    const auto on_tmpfs = [&](const char* size) {
        return "unshare -m sh -c 'mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + files + " && touch " +
               files + "/keep && \"$0\" \"$@\"; s=$?; ls -A " + files + " >" + listing + "; exit $s'";
    };
    const struct {
        const char* name;
        std::string args, prefix;
        const char* error;
        uint32_t more_routes;  // added before the row, in a namespace of its own
    } rows[] = {
        {"missing directory", "save " + files + "/missing/routes.snap",
         "sh -c 'touch " + files + "/keep; \"$0\" \"$@\"; s=$?; ls -A " + files + " >" + listing + "; exit $s'",
         "cannot create a temporary file", 0},
        {"full disk", "save " + snapshot, on_tmpfs("4k"), "No space left on device", 0},
        {"file size limit", "save " + snapshot,
         "sh -c 'touch " + files + "/keep; ulimit -f 1; \"$0\" \"$@\"; s=$?; ls -A " + files + " >" + listing +
             "; exit $s'",
         "File too large", 0},
        {"disk full during the dump", "save " + snapshot, on_tmpfs("256k"), "No space left on device", 30000},
    };
    for (const auto& row : rows) {
        if (row.more_routes != 0) {
            ASSERT_EQ(rode_test::enter_private_netns(), "");
            ASSERT_TRUE(rode_test::add_veth("v1", "172.16.0.2/16"));
            const rode_test::fill_result filled =
                rode_test::add_gateway_routes(row.more_routes, if_nametoindex("v1"), rode_test::ipv4("172.16.0.1"));
            ASSERT_EQ(filled.answered, size_t{row.more_routes});
            ASSERT_EQ(filled.refused, 0u);
        }
        const outcome saved = run_tool(row.args, row.prefix);
        EXPECT_EQ(saved.status, 1) << row.name << ": " << saved.err;
        EXPECT_NE(saved.err.find(row.error), std::string::npos) << row.name << ": " << saved.err;
        EXPECT_EQ(read_text(listing), "keep\n") << row.name;
    }
}

// The shim fails the socket calls or interrupts the first dumps and traces
// every route dump: save and diff read an interrupted dump again, a few
// times; show, which streams, names it; a failed socket is named at once.
TEST_F(RouteSnapshot, InterruptedReadsAreRetriedAndFailedOnesNamed)
{
    const std::string shim = ROUTE_SNAPSHOT_READ_FAULT_SHIM;
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    const struct {
        const char* name;
        const char* command;
        const char* fail;
        int failures;
        int exit_status;
        const char* named;
        int dumps;
    } rows[] = {
        // Three reads of the IPv4 routes, then one of the IPv6 routes.
        {"save interrupted twice", "save", "interrupt", 2, 0, "", 4},
        {"diff interrupted twice", "diff", "interrupt", 2, 0, "", 4},
        {"save interrupted every time", "save", "interrupt", 1000, 1, "inet routes interrupted", 5},
        {"diff interrupted every time", "diff", "interrupt", 1000, 2, "inet routes interrupted", 5},
        {"show interrupted", "show", "interrupt", 1, 1, "inet routes interrupted", 1},
        {"bind failure", "show", "bind", 0, 1, "cannot open a routing netlink socket (bind): Address already in use",
         0},
        {"socket failure", "save", "socket", 0, 1, "cannot open a routing netlink socket (socket)", 0},
    };
    for (const auto& row : rows) {
        const std::string trace = dir + "/trace";
        std::remove(trace.c_str());
        const std::string args =
            std::string(row.command) + (row.command[0] == 's' && row.command[1] == 'h' ? "" : " " + snapshot);
        // The sanitizer runtime would insist on coming first in the list.
        const outcome shown = run_tool(
            args, "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shim + " RODE_SHIM_FAIL=" + row.fail +
                      " RODE_SHIM_FAILURES=" + std::to_string(row.failures) + " RODE_SHIM_TRACE=" + trace);
        EXPECT_EQ(shown.status, row.exit_status) << row.name << "\n" << shown.err;
        EXPECT_NE(shown.err.find(row.named), std::string::npos) << row.name << "\n" << shown.err;
        std::string expected_trace;
        for (int i = 0; i < row.dumps; ++i)
            expected_trace += "dump\n";
        EXPECT_EQ(read_text(trace), expected_trace) << row.name;
    }
}

// save names, checks and writes the routes of each family on a second
// thread while it receives the dump: an IPv4 or an IPv6 dump interrupted
// after more than a megabyte of its records was written, and a save that
// can start no thread, each give the same file as a plain save (the trace
// shows the interruption was read again).
TEST_F(RouteSnapshot, SavesOfManyRoutesGiveOneFileWhateverHappensMidway)
{
    const std::string shim = ROUTE_SNAPSHOT_READ_FAULT_SHIM;
    ASSERT_TRUE(rode_test::add_veth("v0", "172.16.0.2/16"));
    ASSERT_TRUE(ip("-6 addr add 2001:db8:ffff::2/64 dev v0 nodad"));
    // About 530 routes a datagram: the 40th comes after some 1.3 MB of
    // records; about 220 IPv6 ones, whose 40th comes after some 1.2 MB.
    constexpr uint32_t COUNT = 30000, COUNT6 = 20000;
    const rode_test::fill_result filled =
        rode_test::add_gateway_routes(COUNT, if_nametoindex("v0"), rode_test::ipv4("172.16.0.1"));
    ASSERT_EQ(filled.answered, size_t{COUNT});
    ASSERT_EQ(filled.refused, 0u);
    in6_addr gateway6{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:ffff::1", &gateway6), 1);
    const rode_test::fill_result filled6 = rode_test::add_gateway_routes6(COUNT6, if_nametoindex("v0"), gateway6);
    ASSERT_EQ(filled6.answered, size_t{COUNT6});
    ASSERT_EQ(filled6.refused, 0u);
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    const std::string plain = read_text(snapshot);
    ASSERT_GT(plain.size(), size_t{1} << 20);
    const struct {
        const char* name;
        const char* faults;
        int dumps;
    } rows[] = {
        {"interrupted at the 40th datagram", "RODE_SHIM_FAIL=interrupt RODE_SHIM_FAILURES=1 RODE_SHIM_INTERRUPT_AT=40",
         3},
        {"IPv6 dump interrupted at the 40th datagram",
         "RODE_SHIM_FAIL=interrupt RODE_SHIM_FAILURES=1 RODE_SHIM_INTERRUPT_DUMP=2 RODE_SHIM_INTERRUPT_AT=40", 3},
        {"no thread", "RODE_SHIM_FAIL=thread", 2},
    };
    for (const auto& row : rows) {
        const std::string trace = dir + "/trace";
        std::remove(trace.c_str());
        std::remove(snapshot.c_str());
        const outcome saved =
            run_tool("save " + snapshot, "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shim + " " +
                                             row.faults + " RODE_SHIM_TRACE=" + trace);
        EXPECT_EQ(saved.status, 0) << row.name << "\n" << saved.err;
        const std::string again = read_text(snapshot);
        EXPECT_EQ(again.size(), plain.size()) << row.name;
        EXPECT_TRUE(again == plain) << row.name;
        std::string expected_trace;
        for (int i = 0; i < row.dumps; ++i)
            expected_trace += "dump\n";
        EXPECT_EQ(read_text(trace), expected_trace) << row.name;
    }
}

// The shape of each case: two links with routes on each, saved; then the
// host changes and the file is restored. Every route that can come back lands
// on the link of its saved name; a route whose link is gone fails with the
// name, and the others still restore.
TEST_F(RouteSnapshot, RestoredRoutesFollowTheirLinksByName)
{
    const struct {
        const char* name;
        void (*change)();
        const char* gone;  // the link that no longer exists, or ""
    } rows[] = {
        {"swapped indexes in a second namespace",
         [] {
             ASSERT_EQ(rode_test::enter_private_netns(), "");
             ASSERT_TRUE(add_two_links(true));
         },
         ""},
        {"link deleted and re-created",
         [] {
             ASSERT_TRUE(ip("link del v0"));
             ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
         },
         ""},
        {"link gone", [] { ASSERT_TRUE(ip("link del v1")); }, "v1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(rode_test::enter_private_netns(), "");
        ASSERT_TRUE(add_two_links());
        ASSERT_TRUE(add_routes_on_two_links());
        const unsigned saved_v0 = if_nametoindex("v0"), saved_v1 = if_nametoindex("v1");
        const lines before = whole_table();
        ASSERT_EQ(run_tool("save " + snapshot).status, 0);

        row.change();
        if (std::string(row.name).starts_with("swapped")) {
            ASSERT_EQ(if_nametoindex("v0"), saved_v1);  // a restore by index would swap the links
            ASSERT_EQ(if_nametoindex("v1"), saved_v0);
        }
        const outcome restored = run_tool("restore -4 " + snapshot);
        lines expected;
        const std::string gone = std::string("\"") + row.gone + "\"";
        for (const std::string& entry : before)
            if (*row.gone == '\0' || entry.find(gone) == std::string::npos)
                expected.push_back(entry);
        EXPECT_EQ(whole_table(), expected) << restored.out;

        const lines report = split_lines(restored.out);
        size_t failed = 0;
        for (const std::string& line : report) {
            if (line.find(": failed: ") == std::string::npos)
                continue;
            ++failed;
            EXPECT_TRUE(line.ends_with(std::string(": failed: no interface ") + row.gone)) << line;
            EXPECT_NE(line.find(std::string("dev ") + row.gone), std::string::npos) << line;
        }
        // v1's two routes and the multipath route (its subnet route is the
        // kernel's, left to it).
        EXPECT_EQ(failed, *row.gone == '\0' ? 0u : 3u) << restored.out;
        EXPECT_EQ(restored.status, *row.gone == '\0' ? 0 : 1) << restored.out << restored.err;
    }
}

// A link without carrier: its routes are dumped with linkdown, which a
// request may not carry.
TEST_F(RouteSnapshot, LinkdownRoutesRestoreAsTheyWere)
{
    ASSERT_TRUE(add_two_links());
    ASSERT_TRUE(add_routes_on_two_links());
    ASSERT_TRUE(ip("link set v0-peer down"));
    const std::string shown = "-d -4 route show table all";
    // The kernel marks the routes once its link watch has seen the carrier
    // go, a moment later on a busy host.
    std::string before;
    for (int i = 0; i < 300 && before.find("linkdown") == std::string::npos; ++i) {
        if (i > 0)
            usleep(10000);
        before = rode_test::capture("ip " + shown);
    }
    ASSERT_NE(before.find("linkdown"), std::string::npos) << before;
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);

    const outcome unchanged = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(unchanged.status, 0) << unchanged.out;
    const lines report = route_lines(unchanged.out);
    ASSERT_FALSE(report.empty());
    for (size_t i = 0; i + 1 < report.size(); ++i)
        EXPECT_TRUE(report[i].ends_with(": already present") || report[i].ends_with(": left to the kernel"))
            << report[i];

    const size_t unicast = ip_unicast_routes().size();
    ASSERT_TRUE(remove_every_unicast_route());
    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out;
    const lines report_after = split_lines(restored.out);
    // The kernel's routes of the addresses the host holds are there already.
    EXPECT_EQ(report_after.back(), std::to_string(unicast) + " added, " +
                                       std::to_string(lines_ending(route_lines(restored.out), ": already present")) +
                                       " already present, 0 left to the kernel, 0 failed, 0 not added");
    EXPECT_EQ(rode_test::capture("ip " + shown), before);
}

// Routes that use nexthop objects come back while their objects exist, and
// with their objects when those are gone too.
TEST_F(RouteSnapshot, NexthopObjectRoutesRestoreWhileTheirObjectsExist)
{
    ASSERT_TRUE(add_two_links());
    ASSERT_TRUE(rode_test::ip_batch({
        "nexthop add id 7 via 10.0.0.2 dev v0",
        "nexthop add id 8 via 10.1.0.2 dev v1",
        "nexthop add id 9 group 7/8",
        "route add 192.168.70.0/24 nhid 7",
        "route add 192.168.71.0/24 nhid 9 metric 5",
    }));
    const std::string shown = "-d -4 route show table all";
    const std::string before = rode_test::capture("ip " + shown);
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    ASSERT_TRUE(ip("route del 192.168.70.0/24"));
    ASSERT_TRUE(ip("route del 192.168.71.0/24 metric 5"));

    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("192.168.70.0/24 nhid 7: added\n"), std::string::npos) << restored.out;
    EXPECT_NE(restored.out.find("192.168.71.0/24 nhid 9 metric 5: added\n"), std::string::npos) << restored.out;
    EXPECT_EQ(rode_test::capture("ip " + shown), before);

    ASSERT_TRUE(ip("nexthop flush"));
    const outcome orphaned = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(orphaned.status, 0) << orphaned.out;
    EXPECT_NE(orphaned.out.find("nexthop id 9 group 7/8: added\n"), std::string::npos) << orphaned.out;
    EXPECT_NE(orphaned.out.find("192.168.71.0/24 nhid 9 metric 5: added\n"), std::string::npos) << orphaned.out;
    EXPECT_EQ(rode_test::capture("ip " + shown), before);
}

TEST_F(RouteSnapshot, Version1FileRestoresWithInterfacesTakenByIndex)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    const uint32_t v0 = if_nametoindex("v0");
    ASSERT_NE(v0, 0u);
    rode_test::payload_builder on_link(24), via(24);
    on_link.address(RTA_DST, "10.9.0.0").u32(RTA_OIF, v0).bytes[6] = RT_SCOPE_LINK;  // rtm_scope
    via.address(RTA_DST, "10.8.0.0").address(RTA_GATEWAY, "10.0.0.2");
    const auto file = rode_test::version_1_file({on_link.bytes, via.bytes});
    write_bytes(snapshot, std::string(file.begin(), file.end()));

    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(restored.out,
              snapshot +
                  " is a version 1 snapshot: it holds no interface names, so interfaces are taken by index\n"
                  "10.9.0.0/24 dev v0 scope link: added\n"
                  "10.8.0.0/24 via 10.0.0.2: added\n"
                  "2 added, 0 already present, 0 left to the kernel, 0 failed, 0 not added\n");
    EXPECT_EQ(rode_test::capture("ip -4 route show root 10.8.0.0/15"),
              "10.8.0.0/24 via 10.0.0.2 dev v0 \n10.9.0.0/24 dev v0 scope link \n");
    // diff takes the file's interfaces by index too, and names none: the
    // route on v0 just restored is no change; the kernel filled in the
    // device of the one via 10.0.0.2, which the file lacks.
    const outcome compared = run_tool("diff " + snapshot);
    EXPECT_EQ(compared.status, 1) << compared.err;
    const std::string dev = "dev if" + std::to_string(v0);
    EXPECT_NE(compared.out.find("~ 10.8.0.0/24: device (none) -> if" + std::to_string(v0) + "\n"), std::string::npos)
        << compared.out;
    EXPECT_NE(compared.out.find("+ 10.0.0.0/24 " + dev + " proto kernel scope link src 10.0.0.1\n"), std::string::npos)
        << compared.out;
    EXPECT_EQ(compared.out.find("10.9.0.0/24"), std::string::npos) << compared.out;

    const auto one = rode_test::version_1_file({via.bytes});
    write_bytes(snapshot, std::string(one.begin(), one.end()));
    ASSERT_TRUE(ip("route del 10.8.0.0/24"));
    const outcome listed = run_tool("restore -4 --dry-run " + snapshot);
    EXPECT_TRUE(listed.out.ends_with("would add 10.8.0.0/24 via 10.0.0.2\n" + snapshot +
                                     " holds 1 route: 1 would be added, 0 already present, 0 left to the kernel, 0 "
                                     "would fail, 0 would not be added; nothing was installed\n"))
        << listed.out;
}

// Special files are refused and left as they were, whatever the umask a new
// file gets mode 0600 and a replaced one keeps its mode, and restore of a
// FIFO or a device answers at once.
TEST_F(RouteSnapshot, FilesAreHandledWithCare)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    ASSERT_EQ(rode_test::run("cd '" + files + "' && mkfifo fifo && ln -s fifo to-fifo && ln -s /dev/zero to-zero"), 0);
    lines special = {"fifo", "to-fifo", "to-zero"};
    // A device node of its own, where the namespace may make one (as root).
    if (rode_test::run("mknod '" + files + "/null' c 1 3 2>/dev/null") == 0)
        special.push_back("null");
    const auto kind = [&](const std::string& name) {
        return rode_test::capture("stat -c '%F %N' '" + files + "/" + name + "'");
    };
    std::vector<std::string> kinds;
    for (const std::string& name : special)
        kinds.push_back(kind(name));
    const std::string listing = rode_test::capture("ls -A '" + files + "'");

    for (size_t i = 0; i < special.size(); ++i) {
        const outcome saved = run_tool("save '" + files + "/" + special[i] + "'", "timeout 10");
        EXPECT_EQ(saved.status, 1) << special[i];
        EXPECT_NE(saved.err.find("not a regular file"), std::string::npos) << special[i] << ": " << saved.err;
        EXPECT_EQ(kind(special[i]), kinds[i]);
    }
    special.push_back(".");
    for (const std::string& name : special) {
        const outcome restored = run_tool("restore '" + files + "/" + name + "'", "timeout 10");
        EXPECT_EQ(restored.status, 2) << name;
        EXPECT_NE(restored.err.find("not a regular file"), std::string::npos) << name << ": " << restored.err;
    }
    EXPECT_EQ(rode_test::capture("ls -A '" + files + "'"), listing);

    const struct {
        const char* name;
        const char* umask;
        const char* existing_mode;  // "" for a new file
        const char* mode;
    } modes[] = {
        {"new, umask 0", "000", "", "600"},
        {"new, umask 022", "022", "", "600"},
        {"existing 0600", "022", "600", "600"},
        {"existing 0640", "000", "640", "640"},
    };
    for (const auto& row : modes) {
        const std::string path = files + "/modes.snap";
        std::remove(path.c_str());
        if (*row.existing_mode != '\0') {
            write_bytes(path, "an older file");
            ASSERT_EQ(rode_test::run(std::string("chmod ") + row.existing_mode + " '" + path + "'"), 0);
        }
        const outcome saved = run_tool("save '" + path + "'", std::string("umask ") + row.umask + ";");
        EXPECT_EQ(saved.status, 0) << row.name << ": " << saved.err;
        EXPECT_EQ(rode_test::capture("stat -c %a '" + path + "'"), std::string(row.mode) + "\n") << row.name;
    }
}

// Usage never reaches the library, so these need no namespace.
// A usage error is one line that says what is wrong and a hint, with status
// 2; --help and --version stand alone, and a failed write of their text is a
// failure.
TEST(RouteSnapshotUsage, UsageErrorsAreOneLineAndAHintWithStatus2)
{
    if (tool.empty())
        GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
    const std::string hint = "Try 'route_snapshot --help'.\n";
    const struct {
        const char* args;
        int status;
        const char* out;  // the start of standard output; the whole of it is "" for a usage error
    } rows[] = {
        {"--help", 0, "Usage: route_snapshot"},
        {"-h", 0, "Usage: route_snapshot"},
        {"--version", 0, "route_snapshot "},
        {"--frobnicate", 2, ""},
        {"list", 2, ""},
        {"save", 2, ""},
        {"restore", 2, ""},
        {"restore a b", 2, ""},
        {"show extra", 2, ""},
        {"save --json f", 2, ""},
        {"show --dry-run", 2, ""},
        {"--version extra", 2, ""},
        {"extra --version", 2, ""},
        {"-v --version", 2, ""},
        {"--help extra", 2, ""},
        {"-h show", 2, ""},
    };
    rode_test::scratch_folder folder;
    ASSERT_TRUE(folder.make("route-snapshot-usage"));
    const std::string dir = folder.path;
    for (const auto& row : rows) {
        const int status = rode_test::run("cd " + dir + " && " + tool + " " + row.args + " >out 2>err");
        const std::string out = read_text(dir + "/out"), err = read_text(dir + "/err");
        EXPECT_EQ(status, row.status) << row.args;
        if (row.status == 0) {
            EXPECT_EQ(out.rfind(row.out, 0), 0u) << row.args << "\nstdout: " << out;
            EXPECT_EQ(err, "") << row.args;
            continue;
        }
        EXPECT_EQ(out, "") << row.args;
        // "route_snapshot: WHAT\nTry 'route_snapshot --help'.\n", and no usage text.
        const size_t end = err.find('\n');
        EXPECT_EQ(err.rfind("route_snapshot: ", 0), 0u) << row.args << ": " << err;
        EXPECT_EQ(end == std::string::npos ? "" : err.substr(end + 1), hint) << row.args << ": " << err;
    }
    for (const char* args : {"--help", "--version"}) {
        const int status = rode_test::run("cd " + dir + " && " + tool + " " + args + " >/dev/full 2>err");
        EXPECT_EQ(status, 1) << args;
        EXPECT_EQ(read_text(dir + "/err"), "route_snapshot: cannot write to standard output: No space left on device\n")
            << args;
    }
}

}  // namespace
