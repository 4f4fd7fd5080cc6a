// route_snapshot run as a program against the live kernel, each test in a
// namespace of its own with `ip` as the oracle: show agrees with `ip`, a saved
// table comes back whole after every unicast route is removed, bad files
// install nothing, and an unprivileged restore reports the kernel's refusal.
#include "netns.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

struct outcome {
    int status;
    std::string out;
    std::string err;
};

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

lines split_lines(const std::string& text)
{
    std::istringstream in(text);
    lines out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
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

// The unicast entries of `ip -j` (it names the type of every other kind).
std::vector<json> ip_unicast_routes()
{
    std::vector<json> out;
    for (const json& entry : rode_test::ip_json("-4 route show table all"))
        if (!entry.contains("type"))
            out.push_back(entry);
    return out;
}

std::string mask_of(int prefix)
{
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
           std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
}

// An `ip -j` route as the five text fields of a record, in record order.
json as_record_texts(const json& route)
{
    std::string dst = route.at("dst"), dest_ip, netmask_ip;
    if (dst == "default") {
        dest_ip = "0.0.0.0";
        netmask_ip = mask_of(0);
    } else if (const auto slash = dst.find('/'); slash == std::string::npos) {
        dest_ip = dst;
        netmask_ip = mask_of(32);
    } else {
        dest_ip = dst.substr(0, slash);
        netmask_ip = mask_of(std::stoi(dst.substr(slash + 1)));
    }
    return json::array(
        {dest_ip, netmask_ip, route.value("gateway", "0.0.0.0"), route.value("dev", ""), route.value("prefsrc", "")});
}

class RouteSnapshot : public KernelTest {
protected:
    std::string dir;    // the tool's captured output goes here
    std::string files;  // and the snapshot files here, in dir/files
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        char templ[] = "/tmp/rode-route-snapshot-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        files = dir + "/files";
        ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
        snapshot = files + "/routes.snap";
    }
    void TearDown() override
    {
        if (!dir.empty())
            rode_test::run("rm -rf '" + dir + "'");
    }

    // Runs the tool with ARGS (already shell-quoted where needed), behind
    // PREFIX (a command that wraps it, or "").
    outcome run_tool(const std::string& args, const std::string& prefix = "")
    {
        const std::string out = dir + "/stdout", err = dir + "/stderr";
        const int status = rode_test::run(prefix + " " + tool + " " + args + " >" + out + " 2>" + err);
        return {status, read_text(out), read_text(err)};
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

    static bool remove_every_unicast_route()
    {
        return ip("-4 route flush table all type unicast") && ip_unicast_routes().empty();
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

TEST_F(RouteSnapshot, ShowJsonListsTheUnicastRoutesThatIpLists)
{
    ASSERT_TRUE(build_varied_table());
    const outcome shown = run_tool("show --json");
    ASSERT_EQ(shown.status, 0) << shown.err;
    const nlohmann::ordered_json records = nlohmann::ordered_json::parse(shown.out);
    ASSERT_TRUE(records.is_array());

    std::vector<json> from_tool, from_ip;
    for (const auto& record : records) {
        lines keys;
        for (const auto& item : record.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (lines{"dest_ip", "netmask_ip", "gw_ip", "itf_name", "src_ip", "payload_len"})) << record;
        EXPECT_GE(record.at("payload_len").get<int>(), 12) << record;
        from_tool.push_back(json::array({record.at("dest_ip"), record.at("netmask_ip"), record.at("gw_ip"),
                                         record.at("itf_name"), record.at("src_ip")}));
    }
    for (const json& route : ip_unicast_routes())
        from_ip.push_back(as_record_texts(route));
    std::sort(from_tool.begin(), from_tool.end());
    std::sort(from_ip.begin(), from_ip.end());
    EXPECT_EQ(json(from_tool).dump(1), json(from_ip).dump(1));
}

TEST_F(RouteSnapshot, ShowAlignsColumnsAndNamesTheDefaultRoute)
{
    ASSERT_TRUE(build_varied_table());
    const outcome shown = run_tool("show");
    ASSERT_EQ(shown.status, 0) << shown.err;
    const lines rows = split_lines(shown.out);
    ASSERT_EQ(rows.size(), ip_unicast_routes().size() + 1) << shown.out;
    const size_t gateway_column = rows[0].find("GATEWAY");
    ASSERT_NE(gateway_column, std::string::npos) << rows[0];
    const auto main_default = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
        return row.rfind("default ", 0) == 0 && row.find("10.0.0.254") != std::string::npos;
    });
    ASSERT_NE(main_default, rows.end()) << shown.out;
    EXPECT_EQ(main_default->find("10.0.0.254"), gateway_column) << shown.out;
    EXPECT_NE(shown.out.find("172.16.1.1/32 "), std::string::npos) << shown.out;
}

TEST_F(RouteSnapshot, RestoreRebuildsTheTableAfterEveryUnicastRouteIsRemoved)
{
    ASSERT_TRUE(build_varied_table());
    const lines before = whole_table();
    const size_t unicast = ip_unicast_routes().size();
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    ASSERT_TRUE(remove_every_unicast_route());

    const outcome restored = run_tool("restore " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    const lines report = split_lines(restored.out);
    EXPECT_EQ(
        std::count_if(report.begin(), report.end(), [](const std::string& line) { return line.ends_with(": added"); }),
        static_cast<long>(unicast))
        << restored.out;
    EXPECT_EQ(whole_table(), before);
}

TEST_F(RouteSnapshot, RestoreOfRoutesStillPresentReportsEachAsAlreadyPresent)
{
    ASSERT_TRUE(build_varied_table());
    const lines before = whole_table();
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);

    const outcome restored = run_tool("restore " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    const lines report = split_lines(restored.out);
    ASSERT_EQ(report.size(), ip_unicast_routes().size() + 1) << restored.out;
    for (size_t i = 0; i + 1 < report.size(); ++i)
        EXPECT_TRUE(report[i].ends_with(": already present")) << report[i];
    EXPECT_EQ(whole_table(), before);
}

TEST_F(RouteSnapshot, DryRunListsRoutesWithoutGatewayFirstAndInstallsNothing)
{
    save_then_remove_every_unicast_route();
    const lines before = whole_table();
    const outcome listed = run_tool("restore --dry-run " + snapshot);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(whole_table(), before);

    lines routes = split_lines(listed.out);
    ASSERT_FALSE(routes.empty());
    routes.pop_back();  // the summary
    const auto first_with_gateway = std::find_if(
        routes.begin(), routes.end(), [](const std::string& line) { return line.find(" via ") != std::string::npos; });
    EXPECT_NE(first_with_gateway, routes.begin()) << listed.out;
    for (auto line = first_with_gateway; line != routes.end(); ++line)
        EXPECT_NE(line->find(" via "), std::string::npos) << listed.out;
    for (const std::string& line : routes)
        EXPECT_EQ(line.rfind("would add ", 0), 0u) << line;
}

// Each damaged file is refused with its reason, and restore adds nothing
// to a table from which the saved routes are missing.
TEST_F(RouteSnapshot, BadFilesAreRefusedAndLeaveTheTableUnchanged)
{
    save_then_remove_every_unicast_route();
    const std::string sound = read_text(snapshot);
    ASSERT_GT(sound.size(), 40u);
    std::string flipped = sound;
    flipped[sound.size() - 5] ^= 0x01;  // the last payload byte
    struct row {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const row rows[] = {
        {"truncated", sound.substr(0, sound.size() - 10), "truncated"},
        {"one flipped byte", flipped, "checksum mismatch"},
        {"empty", "", "the file is empty"},
        {"another kind of file", read_text(tool), "not a route snapshot file"},
    };
    const lines before = whole_table();
    for (const row& r : rows) {
        const std::string path = files + "/bad.snap";
        write_bytes(path, r.bytes);
        const outcome refused = run_tool("restore " + path);
        EXPECT_EQ(refused.status, 1) << r.name;
        EXPECT_NE(refused.err.find(r.reason), std::string::npos) << r.name << ": " << refused.err;
        EXPECT_NE(refused.err.find("nothing was installed"), std::string::npos) << r.name << ": " << refused.err;
        EXPECT_EQ(refused.out, "") << r.name;
        EXPECT_EQ(whole_table(), before) << r.name;
    }
}

TEST_F(RouteSnapshot, UnprivilegedRestoreReportsThePermissionErrorAndFails)
{
    if (rode_test::run("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    save_then_remove_every_unicast_route();
    const lines before = whole_table();
    // Only the capabilities go: inside a user namespace setgroups is denied,
    // so the groups are kept.
    const outcome refused = run_tool("restore " + snapshot, "setpriv --inh-caps=-all --bounding-set=-all --");
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.out.find(": failed: Operation not permitted"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find(": added"), std::string::npos) << refused.out;
    EXPECT_EQ(whole_table(), before);
}

TEST_F(RouteSnapshot, LibraryLinesGoToStandardErrorOnlyWithVerbose)
{
    const struct {
        const char* name;
        const char* args;
        const char* err;
    } rows[] = {
        {"quiet", "show", ""},
        {"verbose", "-v show",
         "Ravizod: Start getting routing table\n"
         "Ravizod: Closing socket. getting system routing table completed successfully.\n"},
    };
    for (const auto& row : rows) {
        const outcome shown = run_tool(row.args);
        EXPECT_EQ(shown.status, 0) << row.name;
        EXPECT_EQ(shown.err, row.err) << row.name;
    }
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

TEST_F(RouteSnapshot, SaveIntoMissingDirectoryFailsAndCreatesNothing)
{
    const outcome saved = run_tool("save " + files + "/missing/routes.snap");
    EXPECT_EQ(saved.status, 1);
    EXPECT_NE(saved.err.find("cannot create a temporary file"), std::string::npos) << saved.err;
    EXPECT_EQ(rode_test::capture("ls -A '" + files + "'"), "");
}

// The shim fails the first reads with a chosen status and traces every read
// and release: an interrupted dump is read again a few times with the table
// released in between, any other failure is named at once, and the table is
// released after every read.
TEST_F(RouteSnapshot, InterruptedReadsAreRetriedAndEveryReadIsReleased)
{
    const std::string shim = ROUTE_SNAPSHOT_READ_FAULT_SHIM;
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    const std::string read_free = "read\nfree\n";
    const struct {
        const char* name;
        int status;
        int failures;
        int exit_status;
        const char* named;
        int reads;
    } rows[] = {
        {"interrupted twice", -4, 2, 0, "", 3},
        {"interrupted every time", -4, 1000, 1, "DUMP_INTERRUPTED", 5},
        {"bind failure", -2, 1000, 1, "SOCKET_BIND_FAILED", 1},
        {"socket failure", -1, 1000, 1, "FAILED_TO_CREATE_SOCKET", 1},
    };
    for (const auto& row : rows) {
        const std::string trace = dir + "/trace";
        std::remove(trace.c_str());
        // The sanitizer runtime would insist on coming first in the list.
        const outcome shown = run_tool("show", "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shim +
                                                   " RODE_SHIM_READ_STATUS=" + std::to_string(row.status) +
                                                   " RODE_SHIM_READ_FAILURES=" + std::to_string(row.failures) +
                                                   " RODE_SHIM_TRACE=" + trace);
        EXPECT_EQ(shown.status, row.exit_status) << row.name << "\n" << shown.err;
        EXPECT_NE(shown.err.find(row.named), std::string::npos) << row.name << "\n" << shown.err;
        std::string expected_trace;
        for (int i = 0; i < row.reads; ++i)
            expected_trace += read_free;
        EXPECT_EQ(read_text(trace), expected_trace) << row.name;
        if (row.exit_status == 0) {
            EXPECT_NE(shown.out.find("10.0.0.0/24"), std::string::npos) << row.name << "\n" << shown.out;
        }
    }
}

// Usage never reaches the library, so these need no namespace.
TEST(RouteSnapshotUsage, UsageErrorsPrintUsageOnStandardErrorWithStatus2)
{
    if (tool.empty())
        GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
    const struct {
        const char* args;
        int status;
        bool usage_on_stdout;
    } rows[] = {
        {"--help", 0, true},          {"-h", 0, true},          {"--frobnicate", 2, false},
        {"list", 2, false},           {"save", 2, false},       {"restore", 2, false},
        {"restore a b", 2, false},    {"show extra", 2, false}, {"save --json f", 2, false},
        {"show --dry-run", 2, false},
    };
    char templ[] = "/tmp/rode-route-snapshot-usage-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    for (const auto& row : rows) {
        const int status = rode_test::run("cd " + dir + " && " + tool + " " + row.args + " >out 2>err");
        const std::string out = read_text(dir + "/out"), err = read_text(dir + "/err");
        EXPECT_EQ(status, row.status) << row.args;
        const std::string& usage = row.usage_on_stdout ? out : err;
        const std::string& other = row.usage_on_stdout ? err : out;
        EXPECT_NE(usage.find("Usage: route_snapshot"), std::string::npos)
            << row.args << "\nstdout: " << out << "\nstderr: " << err;
        EXPECT_EQ(other, "") << row.args;
    }
    rode_test::run("rm -rf '" + dir + "'");
}

}  // namespace
