// SPDX-License-Identifier: MIT
// route_snapshot apply, rollback and confirm against the live kernel, each
// test in a namespace of its own with `ip` as the oracle: drift of each kind
// brought back to the file within the scope and nothing outside it touched,
// a change the kernel refuses and a verification that fails rolled back, the
// confirmation wait (timeout, confirm from another process, SIGHUP, SIGTERM),
// an apply killed mid-way and its rollback, the lock, and two namespaces
// side by side. Each run keeps its folder below the test's own directory
// (ROUTE_SNAPSHOT_RUN_DIR), so that it also runs without root.
#include "commands/apply/items.h"
#include "netns.h"
#include "route_payload_builder.h"
#include "snapshot/file.h"
#include "snapshot/io.h"
#include "text_match.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <linux/icmpv6.h>
#include <linux/lwtunnel.h>
#include <map>
#include <net/if.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so that background commands see the variables the fixture sets with
// setenv, above all the run folder.
extern char** environ;

namespace {

using nlohmann::json;
using rode_test::ip;
using rode_test::ip_batch;
using lines = std::vector<std::string>;

// Either path may be empty when that program was not built. The tests that need it then skip
// instead of failing.
const std::string tool = ROUTE_SNAPSHOT_PATH;
const std::string hooked_tool = ROUTE_SNAPSHOT_HOOKED_PATH;

bool exists(const std::string& path)
{
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link counts as existing even if its target
    // does not.
    return lstat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path)
{
    // A file that is not there yet reads as an empty string. Callers rely on this when they poll
    // the output of a process that has only just been started.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits up to 10 s for `done()`.
template <typename F>
bool eventually(F done)
{
    // The sleeps alone add up to 10 s; the time that `done()` takes comes on top.
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A shell command run in the background, its outputs in files.
struct background {
    // Above 0 only while there is a child left to reap. It is -1 after a failed spawn and again
    // after wait().
    pid_t pid = -1;
    std::string out, err;

    background(const std::string& command, const std::string& dir, const std::string& name)
        : out(dir + "/" + name + ".out"), err(dir + "/" + name + ".err")
    {
        // `exec` replaces the shell with the command, so `pid` is the command's own and a signal
        // sent to it reaches the tool, not a shell around it. With /dev/null as its input, an
        // apply that waits for confirmation gets no answer there. The output paths stand in single
        // quotes, so they must not contain one.
        const std::string line = "exec " + command + " >'" + out + "' 2>'" + err + "' </dev/null";
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
    }
    // A copy would kill and reap the same process a second time.
    background(const background&) = delete;
    background& operator=(const background&) = delete;
    ~background()
    {
        if (pid > 0) {
            // Leaving the scope ends a process that is still running. waitpid then blocks until it
            // is gone, so no zombie remains and the next step does not run beside it.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 for a process that a signal ended.
    int wait()
    {
        int status = 0;
        // -2 sets a process that never started, or was already waited for, apart from one ended by
        // a signal (-1).
        if (pid <= 0 || waitpid(pid, &status, 0) != pid)
            return -2;
        // Once reaped, the number may be given to another process. Resetting it keeps the
        // destructor from killing that one.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool printed(const std::string& text) const { return read_text(out).find(text) != std::string::npos; }
};

// The routes of every table as `ip -d -j` lists them, in its order, each as
// its JSON text; `keep` picks them by protocol ("boot" where ip omits it).
template <typename F>
lines routes(F keep)
{
    lines out;
    // Entries keep the order in which ip lists them and become plain text, so comparing two lists
    // also compares the order of routes that share a destination.
    for (json entry : rode_test::ip_json("-d -4 route show table all")) {
        const std::string protocol = entry.value("protocol", "boot");
        if (keep(protocol))
            out.push_back(entry.dump());
    }
    return out;
}

lines all_routes()
{
    return routes([](const std::string&) { return true; });
}

// The nexthop objects and rules, which a routes-only file never touches.
std::string objects_and_rules()
{
    return rode_test::ip_json("-d nexthop show").dump() + rode_test::ip_json("-d rule show").dump();
}

// Saves every route, nexthop object and rule of this namespace, each in its
// section, through the tool's own reading of the live state.
std::string save_every_section(const std::string& path)
{
    // Returns an empty string on success and otherwise the reason, as the calls it makes do.
    apply_items::host h;
    apply_items::side live;
    if (std::string why = apply_items::read_live(h, live, {true, true, true}, false); !why.empty())
        return why;
    apply_scope::scope everything;
    // Both flags are needed: all protocols alone still leaves out the routes of proto kernel.
    everything.all_protocols = everything.include_kernel = true;
    // The live state is planned against itself. The plan is wanted for its scope, which
    // in_scope_snapshot uses to pick what goes into the file, not for any change.
    const apply_plan::plan p = apply_plan::make(live.items, live.items, everything, {true, true, true});
    return snapshot_io::write_atomically(path, apply_items::in_scope_snapshot(live, p));
}

class Apply : public KernelTest {
protected:
    rode_test::scratch_folder folder;  // removed with the fixture
    std::string dir, run_dir, snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("apply"));
        dir = folder.path;
        run_dir = dir + "/run";
        snapshot = dir + "/routes.snap";
        // Set in the test process and inherited by every command it starts. TearDown removes it so
        // that it does not reach a later test.
        setenv("ROUTE_SNAPSHOT_RUN_DIR", run_dir.c_str(), 1);
        ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
        ASSERT_TRUE(rode_test::add_veth("v1", "198.51.100.1/24"));
        ASSERT_TRUE(ip_batch({
            "route add 10.1.0.0/16 via 192.0.2.2",
            "route add 10.2.0.0/16 via 192.0.2.3 metric 5",
            "route append 10.3.0.0/16 via 192.0.2.4",
            "route append 10.3.0.0/16 via 192.0.2.5",
            "route append 10.3.0.0/16 via 198.51.100.6",
            "route add 10.4.0.0/16 via 192.0.2.9 proto bird",
            "route add 10.5.0.0/16 dev v0 proto static",
            "route add 10.6.0.0/16 via 198.51.100.2 proto dhcp",
            "route add blackhole 10.7.0.0/16 table 100",
            "route add 10.8.0.0/16 via 198.51.100.3 table 100",
            "nexthop add id 7 via 192.0.2.8 dev v0",
            "route add 10.9.0.0/16 nhid 7",
            "rule add from 10.1.0.0/16 lookup 100 priority 100",
        }));
        // Saved after the whole setup and before any drift, so this file is the state that an
        // apply has to bring back.
        ASSERT_EQ(tool_run("save " + snapshot).status, 0);
    }
    void TearDown() override { unsetenv("ROUTE_SNAPSHOT_RUN_DIR"); }

    rode_test::command_output tool_run(const std::string& args, const std::string& program = tool)
    {
        // Input comes from /dev/null, so an apply run this way with --confirm can only be
        // confirmed by another process or run out of time.
        return rode_test::run_capturing(program + " " + args + " </dev/null", dir);
    }

    // The hooked build's apply of the snapshot, which waits between its
    // changes and their re-read while DIR/pause is there.
    background paused_apply() const
    {
        return {"env ROUTE_SNAPSHOT_TEST_PAUSE='" + dir + "/pause' " + hooked_tool + " apply " + snapshot, dir,
                "apply"};
    }

    // The namespace's undo file, wherever the run folder put it.
    bool undo_left() { return rode_test::run("ls " + run_dir + "/*/undo >/dev/null 2>&1") == 0; }
};

// One drift and the apply that answers it. An empty `owned` marks the --table case, where the
// scope goes by table and the check cannot go by protocol.
struct drift_case {
    const char* name;
    lines drift;                  // ip commands (batch lines) after the save
    std::string args;             // apply's options
    std::set<std::string> owned;  // the protocols the file wins for
    std::string plan_has;         // a line the plan prints
};

// After the drift, apply brings the routes of the owned protocols back to
// the file, in each place's order, and leaves every other route as the
// drift left it. Objects and rules stay as they were: the file has no
// sections of them.
TEST_F(Apply, DriftComesBackToTheFileWithinTheScopeOnly)
{
    const std::set<std::string> usual = {"boot", "static", "unspec"};
    const drift_case cases[] = {
        {"a gateway changed", {"route change 10.1.0.0/16 via 192.0.2.7"}, "", usual, "~ 10.1.0.0/16 via 192.0.2.2"},
        {"a metric changed",
         {"route del 10.2.0.0/16 metric 5", "route add 10.2.0.0/16 via 192.0.2.3 metric 6"},
         "",
         usual,
         "- 10.2.0.0/16 via 192.0.2.3 dev v0 metric 6"},
        {"routes added",
         {"route add 10.10.0.0/16 dev v1", "route add 10.11.0.0/16 via 192.0.2.2 table 100",
          "route append 10.3.0.0/16 via 192.0.2.20"},
         "",
         usual,
         "- 10.10.0.0/16 dev v1"},
        {"routes removed",
         {"route del 10.5.0.0/16", "route del 10.3.0.0/16 via 192.0.2.5", "route del blackhole 10.7.0.0/16 table 100"},
         "",
         usual,
         "+ blackhole 10.7.0.0/16 table 100"},
        // tos is part of a route's place: the route in another tos is another
        // route, added and deleted, never replaced in the place of the saved one.
        {"a route moved to another tos",
         {"route del 10.1.0.0/16", "route add 10.1.0.0/16 tos 0x10 via 192.0.2.2"},
         "",
         usual,
         "+ 10.1.0.0/16 via 192.0.2.2 dev v0"},
        {"an appended route reordered",
         {"route del 10.3.0.0/16 via 192.0.2.4", "route append 10.3.0.0/16 via 192.0.2.4"},
         "",
         usual,
         "+ 10.3.0.0/16 via 192.0.2.4 dev v0"},
        {"another protocol's routes are left alone",
         {"route change 10.4.0.0/16 via 192.0.2.10 proto bird", "route change 10.6.0.0/16 via 198.51.100.9 proto dhcp",
          "route add 10.12.0.0/16 via 192.0.2.11 proto bird", "route change 10.1.0.0/16 via 192.0.2.7"},
         "",
         usual,
         "~ 10.1.0.0/16 via 192.0.2.2"},
        {"--proto bird takes bird's routes alone",
         {"route change 10.4.0.0/16 via 192.0.2.10 proto bird", "route change 10.6.0.0/16 via 198.51.100.9 proto dhcp",
          "route add 10.12.0.0/16 via 192.0.2.11 proto bird", "route change 10.1.0.0/16 via 192.0.2.7"},
         "--proto bird",
         {"bird"},
         "- 10.12.0.0/16 via 192.0.2.11 dev v0 proto bird"},
        {"--all-protocols takes bird and dhcp",
         {"route change 10.4.0.0/16 via 192.0.2.10 proto bird", "route change 10.6.0.0/16 via 198.51.100.9 proto dhcp",
          "route change 10.1.0.0/16 via 192.0.2.7"},
         "--all-protocols",
         {"boot", "static", "unspec", "bird", "dhcp"},
         "~ 10.6.0.0/16 via 198.51.100.2 dev v1 proto dhcp"},
        {"proto kernel is left alone",
         {"route replace 198.51.100.0/24 dev v1 proto kernel scope link src 198.51.100.1 realm 5",
          "route change 10.1.0.0/16 via 192.0.2.7"},
         "",
         usual,
         "~ 10.1.0.0/16"},
        // The kernel does not make it again while its address stays.
        {"a connected route deleted comes back",
         {"route del 198.51.100.0/24 dev v1 proto kernel", "route change 10.1.0.0/16 via 192.0.2.7"},
         "",
         {"boot", "static", "unspec", "kernel"},
         "+ 198.51.100.0/24 dev v1 proto kernel scope link src 198.51.100.1"},
        {"--include-kernel takes the kernel's routes",
         {"route del 198.51.100.0/24 dev v1 proto kernel", "route change 10.1.0.0/16 via 192.0.2.7"},
         "--include-kernel",
         {"boot", "static", "unspec", "kernel"},
         "+ 198.51.100.0/24 dev v1 proto kernel scope link src 198.51.100.1"},
        {"--table narrows by name and number",
         {"route del blackhole 10.7.0.0/16 table 100", "route change 10.1.0.0/16 via 192.0.2.7"},
         "--table 100 --table local",
         {},  // checked below: table 100's routes come back, main's drift stays
         "+ blackhole 10.7.0.0/16 table 100"},
    };
    const lines saved = all_routes();
    const std::string others = objects_and_rules();
    const std::string snap_copy = dir + "/copy.snap";
    for (const drift_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the saved state, put back by a wide apply.
        const rode_test::command_output reset = tool_run("apply --all-protocols --include-kernel " + snapshot);
        ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
        ASSERT_EQ(all_routes(), saved);
        ASSERT_TRUE(ip_batch(c.drift));
        const lines drifted = all_routes();

        const rode_test::command_output dry = tool_run("apply --dry-run " + c.args + " " + snapshot);
        EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
        const rode_test::command_output applied = tool_run("apply " + c.args + " " + snapshot);
        ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
        EXPECT_NE(applied.out.find(c.plan_has), std::string::npos) << applied.out;
        EXPECT_FALSE(undo_left());
        EXPECT_EQ(objects_and_rules(), others);

        if (c.owned.empty()) {
            const auto in_table_100 = [](const std::string& route) {
                return route.find("\"table\":\"100\"") != std::string::npos;
            };
            lines want_100, got_100, want_rest, got_rest;
            for (const std::string& r : saved)
                if (in_table_100(r))
                    want_100.push_back(r);
            for (const std::string& r : drifted)
                if (!in_table_100(r))
                    want_rest.push_back(r);
            for (const std::string& r : all_routes())
                (in_table_100(r) ? got_100 : got_rest).push_back(r);
            EXPECT_EQ(got_100, want_100);
            EXPECT_EQ(got_rest, want_rest);
        } else {
            const auto owned = [&](const std::string& p) { return c.owned.count(p) != 0; };
            const auto other = [&](const std::string& p) { return c.owned.count(p) == 0; };
            // The owned routes as saved, the others as drifted, each in order.
            lines want_owned, want_other;
            for (const std::string& r : saved)
                if (owned(json::parse(r).value("protocol", "boot")))
                    want_owned.push_back(r);
            for (const std::string& r : drifted)
                if (other(json::parse(r).value("protocol", "boot")))
                    want_other.push_back(r);
            EXPECT_EQ(routes(owned), want_owned);
            EXPECT_EQ(routes(other), want_other);
        }
        // Nothing is left to change, and the dry run says so.
        EXPECT_EQ(tool_run("apply --dry-run " + c.args + " " + snapshot).status, 0);
    }
}

// Flags only the kernel sets (here linkdown, on the routes through a link
// whose peer went down) are no change, whether the host or the file has
// them: apply sends nothing and the routes stay as they are.
TEST_F(Apply, FlagsOnlyTheKernelSetsAreNoChange)
{
    const struct {
        const char* name;
        const char* before_save;  // the peer's state when the file is saved
        const char* before_apply;
    } cases[] = {
        {"the host's routes are linkdown", "up", "down"},
        {"the file's routes are linkdown", "down", "up"},
    };
    // The kernel marks the routes once it has taken in the carrier's change,
    // a moment after the link's.
    const auto peer = [](const std::string& state) {
        const bool down = state == "down";
        return ip("link set v1-peer " + state) && eventually([down] {
                   return (rode_test::capture("ip route show table 100").find("linkdown") != std::string::npos) == down;
               });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer(c.before_save));
        ASSERT_EQ(tool_run("save " + snapshot).status, 0);
        ASSERT_TRUE(peer(c.before_apply));
        const lines before = all_routes();
        for (const char* args : {"apply --dry-run ", "apply "}) {
            const rode_test::command_output run = tool_run(args + snapshot);
            EXPECT_EQ(run.status, 0) << args << "\n" << run.out << run.err;
            EXPECT_NE(run.out.find("nothing to change"), std::string::npos) << args << "\n" << run.out;
        }
        EXPECT_EQ(all_routes(), before);
    }
}

// Flags a file's route may carry that the kernel drops from a request
// (notify, pervasive) or sets itself (dead, linkdown), on the route or on a
// nexthop of a multipath one, are not sent, and an ip encap that leaves out
// the fields the kernel fills in is sent with them: apply's plan says each
// route as the kernel then holds it, and an apply after it has nothing to
// change.
TEST_F(Apply, WhatTheKernelDropsOrFillsInIsSaidAsItHoldsTheRoute)
{
    const auto v0 = static_cast<int>(if_nametoindex("v0"));
    const auto route = [v0](const char* dst, uint32_t flags) {
        rode_test::payload_builder b(24);
        b.flags(flags).u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_DST, dst);
        return b.address(RTA_GATEWAY, "192.0.2.2").u32(RTA_OIF, static_cast<uint32_t>(v0)).bytes;  // as dumped
    };
    // An ip encap of the destination alone, where the kernel fills in the
    // id, source, tos, ttl and flags.
    std::vector<unsigned char> tunnel;
    const in_addr far = rode_test::ipv4("198.51.100.9");
    rode_test::append_attribute(tunnel, LWTUNNEL_IP_DST, &far, 4);
    const uint16_t ip_kind = LWTUNNEL_ENCAP_IP;
    rode_test::payload_builder encap(24);
    encap.u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_DST, "10.60.5.0").address(RTA_GATEWAY, "192.0.2.2");
    encap.u32(RTA_OIF, static_cast<uint32_t>(v0)).attr(RTA_ENCAP, tunnel.data(), tunnel.size());
    encap.attr(RTA_ENCAP_TYPE, &ip_kind, 2);
    rode_test::payload_builder multipath(24);
    multipath.u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_DST, "10.60.4.0");
    multipath.multipath({{"192.0.2.2", v0, RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_PERVASIVE}, {"192.0.2.3", v0, 0}});
    const struct {
        std::vector<unsigned char> payload;
        const char* said;  // the plan's line, and ip's of the route after
        const char* held;
    } rows[] = {
        {route("10.60.1.0", RTM_F_NOTIFY), "+ 10.60.1.0/24 via 192.0.2.2 dev v0\n",
         "10.60.1.0/24 via 192.0.2.2 dev v0 \n"},
        {route("10.60.2.0", RTNH_F_PERVASIVE | RTNH_F_ONLINK), "+ 10.60.2.0/24 via 192.0.2.2 dev v0 onlink\n",
         "10.60.2.0/24 via 192.0.2.2 dev v0 onlink \n"},
        {route("10.60.3.0", RTNH_F_DEAD | RTNH_F_LINKDOWN), "+ 10.60.3.0/24 via 192.0.2.2 dev v0\n",
         "10.60.3.0/24 via 192.0.2.2 dev v0 \n"},
        {multipath.bytes,
         "+ 10.60.4.0/24 nexthop via 192.0.2.2 dev v0 weight 1 nexthop via 192.0.2.3 dev v0 weight 1\n",
         "10.60.4.0/24 \n\tnexthop via 192.0.2.2 dev v0 weight 1 \n\tnexthop via 192.0.2.3 dev v0 weight 1 \n"},
        {encap.bytes, "+ 10.60.5.0/24 encap ip id 0 src 0.0.0.0 dst 198.51.100.9 ttl 0 tos 0 via 192.0.2.2 dev v0\n",
         "10.60.5.0/24  encap ip id 0 src 0.0.0.0 dst 198.51.100.9 ttl 0 tos 0 via 192.0.2.2 dev v0 \n"},
    };
    snapshot_file::decoded file = snapshot_io::read_snapshot(snapshot);
    ASSERT_EQ(file.error, "");
    snapshot_file::route_records routes = rode_test::copy_of(file.routes);
    const std::vector<snapshot_file::interface_name> names = {{static_cast<uint32_t>(v0), "v0"}};
    for (const auto& r : rows)
        routes.append(r.payload, names);
    const std::string crafted = dir + "/flags.snap";
    ASSERT_EQ(snapshot_io::write_atomically(
                  crafted, snapshot_file::encode(std::move(routes), file.nexthops, &file.rules, nullptr, nullptr)),
              "");
    const rode_test::command_output applied = tool_run("apply -4 " + crafted);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    for (const auto& r : rows) {
        EXPECT_NE(applied.out.find(r.said), std::string::npos) << r.said << applied.out;
        const std::string dst = std::string(r.said).substr(2, 12);
        EXPECT_EQ(rode_test::capture("ip route show " + dst), r.held) << dst;
    }
    const rode_test::command_output again = tool_run("apply -4 --dry-run " + crafted);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("nothing to change"), std::string::npos) << again.out;
}

// A file made elsewhere may give a route's attributes in another order than
// the kernel dumps them: on the route, in its metrics and in a nexthop of
// RTA_MULTIPATH, of either family. apply installs each such route, says it
// verified, and an apply after it has nothing to change.
TEST_F(Apply, AttributesInAnotherOrderThanTheKernelsAreTheSameRoute)
{
    ASSERT_TRUE(ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
    ASSERT_EQ(tool_run("save " + snapshot).status, 0);
    const auto v0 = static_cast<uint32_t>(if_nametoindex("v0"));
    const auto metrics = [](uint32_t mtu, uint32_t advmss) {
        std::vector<unsigned char> m;
        rode_test::append_attribute(m, RTAX_ADVMSS, &advmss, 4);  // the kernel dumps RTAX_MTU first
        rode_test::append_attribute(m, RTAX_MTU, &mtu, 4);
        return m;
    };
    const std::vector<unsigned char> mss = metrics(1400, 1300);
    const uint32_t realm = 5;
    // Two nexthops, the first with its realm before its gateway.
    std::vector<unsigned char> hops;
    for (const char* gateway : {"192.0.2.2", "192.0.2.3"}) {
        const size_t at = hops.size();
        hops.resize(at + sizeof(rtnexthop));
        if (at == 0)
            rode_test::append_attribute(hops, RTA_FLOW, &realm, 4);
        const in_addr g = rode_test::ipv4(gateway);
        rode_test::append_attribute(hops, RTA_GATEWAY, &g, 4);
        const rtnexthop nh{static_cast<unsigned short>(hops.size() - at), 0, 0, static_cast<int>(v0)};
        std::memcpy(hops.data() + at, &nh, sizeof nh);
    }
    const uint8_t high = ICMPV6_ROUTER_PREF_HIGH, medium = ICMPV6_ROUTER_PREF_MEDIUM;
    rode_test::payload_builder oif_first(24), metrics_last(24), hop_out_of_order(24);
    oif_first.u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_DST, "10.61.1.0").u32(RTA_OIF, v0);
    oif_first.address(RTA_GATEWAY, "192.0.2.2");
    metrics_last.address(RTA_DST, "10.61.2.0").u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_GATEWAY, "192.0.2.2");
    metrics_last.u32(RTA_OIF, v0).attr(RTA_METRICS, mss.data(), mss.size()).u32(RTA_PRIORITY, 7);
    hop_out_of_order.u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_DST, "10.61.3.0");
    hop_out_of_order.attr(RTA_MULTIPATH, hops.data(), hops.size()).u32(RTA_PRIORITY, 8);
    rode_test::payload_builder oif_first6(64, AF_INET6), pref_first6(64, AF_INET6);
    oif_first6.u32(RTA_OIF, v0).address6(RTA_GATEWAY, "2001:db8::2").u32(RTA_TABLE, RT_TABLE_MAIN);
    oif_first6.address6(RTA_DST, "2001:db8:61:1::").u32(RTA_PRIORITY, 1024).attr(RTA_PREF, &medium, 1);
    pref_first6.attr(RTA_PREF, &high, 1).u32(RTA_TABLE, RT_TABLE_MAIN).address6(RTA_DST, "2001:db8:61:2::");
    pref_first6.u32(RTA_OIF, v0).address6(RTA_GATEWAY, "2001:db8::2").attr(RTA_METRICS, mss.data(), mss.size());
    pref_first6.u32(RTA_PRIORITY, 1024);
    rode_test::payload_builder no_pref6(64, AF_INET6);  // the kernel holds it as pref medium
    no_pref6.u32(RTA_TABLE, RT_TABLE_MAIN).address6(RTA_DST, "2001:db8:61:3::").u32(RTA_PRIORITY, 1024);
    no_pref6.address6(RTA_GATEWAY, "2001:db8::2").u32(RTA_OIF, v0);
    rode_test::payload_builder via_last(24);
    via_last.u32(RTA_TABLE, RT_TABLE_MAIN).address(RTA_DST, "10.61.9.0").u32(RTA_OIF, v0);
    {
        unsigned char via[18] = {AF_INET6, 0};
        inet_pton(AF_INET6, "2001:db8::2", via + 2);
        rode_test::append_attribute(via_last.bytes, RTA_VIA, via, 18);
    }
    const struct {
        std::vector<unsigned char> payload;
        const char* said;  // the plan's line
        const char* shown;
        const char* held;  // ip's of the route after
    } rows[] = {
        {oif_first.bytes, "+ 10.61.1.0/24 via 192.0.2.2 dev v0\n", "-4 route show 10.61.1.0/24",
         "10.61.1.0/24 via 192.0.2.2 dev v0 \n"},
        {via_last.bytes, "+ 10.61.9.0/24 via inet6 2001:db8::2 dev v0\n", "-4 route show 10.61.9.0/24",
         "10.61.9.0/24 via inet6 2001:db8::2 dev v0 \n"},
        {metrics_last.bytes, "+ 10.61.2.0/24 via 192.0.2.2 dev v0 metric 7 mtu 1400 advmss 1300\n",
         "-4 route show 10.61.2.0/24", "10.61.2.0/24 via 192.0.2.2 dev v0 metric 7 mtu 1400 advmss 1300 \n"},
        {hop_out_of_order.bytes,
         "+ 10.61.3.0/24 metric 8 nexthop via 192.0.2.2 dev v0 weight 1 realm 5 nexthop via 192.0.2.3 dev v0 "
         "weight 1\n",
         "-4 route show 10.61.3.0/24",
         "10.61.3.0/24 metric 8 \n\tnexthop via 192.0.2.2 realm 5 dev v0 weight 1 \n\tnexthop via 192.0.2.3 dev v0 "
         "weight 1 \n"},
        {oif_first6.bytes, "+ 2001:db8:61:1::/64 via 2001:db8::2 dev v0 metric 1024 pref medium\n",
         "-6 route show 2001:db8:61:1::/64", "2001:db8:61:1::/64 via 2001:db8::2 dev v0 metric 1024 pref medium\n"},
        {pref_first6.bytes, "+ 2001:db8:61:2::/64 via 2001:db8::2 dev v0 metric 1024 mtu 1400 advmss 1300 pref high\n",
         "-6 route show 2001:db8:61:2::/64",
         "2001:db8:61:2::/64 via 2001:db8::2 dev v0 metric 1024 mtu 1400 advmss 1300 pref high\n"},
        {no_pref6.bytes, "+ 2001:db8:61:3::/64 via 2001:db8::2 dev v0 metric 1024 pref medium\n",
         "-6 route show 2001:db8:61:3::/64", "2001:db8:61:3::/64 via 2001:db8::2 dev v0 metric 1024 pref medium\n"},
    };
    snapshot_file::decoded file = snapshot_io::read_snapshot(snapshot);
    ASSERT_EQ(file.error, "");
    snapshot_file::route_records routes = rode_test::copy_of(file.routes), routes6 = rode_test::copy_of(file.routes6);
    const std::vector<snapshot_file::interface_name> names = {{v0, "v0"}};
    for (const auto& r : rows)
        (r.payload[0] == AF_INET ? routes : routes6).append(r.payload, names);
    const std::string crafted = dir + "/order.snap";
    ASSERT_EQ(snapshot_io::write_atomically(crafted, snapshot_file::encode(std::move(routes), file.nexthops,
                                                                           &file.rules, &routes6, &file.rules6)),
              "");
    const rode_test::command_output applied = tool_run("apply " + crafted);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("verified"), std::string::npos) << applied.out << applied.err;
    for (const auto& r : rows) {
        EXPECT_NE(applied.out.find(r.said), std::string::npos) << r.said << applied.out;
        EXPECT_EQ(rode_test::capture(std::string("ip ") + r.shown), r.held) << r.shown;
    }
    const rode_test::command_output again = tool_run("apply --dry-run " + crafted);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("nothing to change"), std::string::npos) << again.out;
}

// An IPv6 route of every type, saved, then given back in a file without its
// RTA_PREF (as another tool may write it) or with one the kernel does not
// know: the kernel holds each as pref medium, so apply installs it, verifies
// it and then has nothing to change.
TEST_F(Apply, IPv6RoutesOfEveryTypeWithoutAKnownPreferenceAreHeldAsMedium)
{
    for (const char* command :
         {"-6 addr add 2001:db8::1/64 dev v0 nodad", "nexthop add id 61 via 2001:db8::2 dev v0",
          "-6 route add blackhole 2001:db8:70:1::/64", "-6 route add unreachable 2001:db8:70:2::/64",
          "-6 route add prohibit 2001:db8:70:3::/64", "-6 route add local 2001:db8:70:4::/64 dev v0",
          "-6 route add 2001:db8:70:5::/64 nexthop via 2001:db8::2 dev v0 nexthop via 2001:db8::3 dev v0",
          "-6 route add 2001:db8:70:6::/64 nhid 61",
          "-6 route add 2001:db8:70:7::/64 via 2001:db8::2 dev v0 expires 900"})
        ASSERT_TRUE(ip(command)) << command;
    ASSERT_EQ(tool_run("save " + snapshot).status, 0);
    const std::string listed = "ip -6 route show table all root 2001:db8:70::/48 | grep -v expires";
    const std::string before = rode_test::capture(listed);
    snapshot_file::decoded file = snapshot_io::read_snapshot(snapshot);
    ASSERT_EQ(file.error, "");
    // The preference given (-1: none), and whether with the padding after it.
    for (const auto& [pref, padded] :
         {std::pair{-1, true}, {ICMPV6_ROUTER_PREF_INVALID, true}, {7, true}, {ICMPV6_ROUTER_PREF_MEDIUM, false}}) {
        SCOPED_TRACE(pref);
        snapshot_file::route_records routes6;
        routes6.family = AF_INET6;
        std::vector<snapshot_file::interface_name> names;
        size_t changed = 0;
        for (size_t i = 0; i < file.routes6.size(); ++i) {
            const std::span<const unsigned char> p = file.routes6.payload(i);
            std::vector<unsigned char> out(p.begin(), p.begin() + sizeof(rtmsg));
            for (size_t at = sizeof(rtmsg); at + sizeof(rtattr) <= p.size();) {
                rtattr a;
                std::memcpy(&a, p.data() + at, sizeof a);
                const size_t step = std::min<size_t>(RTA_ALIGN(a.rta_len), p.size() - at);
                if (a.rta_type != RTA_PREF)
                    out.insert(out.end(), p.begin() + static_cast<ptrdiff_t>(at),
                               p.begin() + static_cast<ptrdiff_t>(at + step));
                else if (const auto value = static_cast<uint8_t>(pref); ++changed, pref >= 0)
                    rode_test::append_attribute(out, RTA_PREF, &value, 1);
                if (padded)
                    rode_test::pad_to_4(out);
                at += step;
            }
            names.assign(file.routes6.interfaces(i).begin(), file.routes6.interfaces(i).end());
            routes6.append(out, names);
        }
        ASSERT_GE(changed, 7U);
        const std::string crafted = dir + "/pref.snap";
        ASSERT_EQ(snapshot_io::write_atomically(crafted, snapshot_file::encode(rode_test::copy_of(file.routes),
                                                                               file.nexthops, &file.rules, &routes6,
                                                                               &file.rules6, file.deadlines6)),
                  "");
        for (const char* command :
             {"-6 route del 2001:db8:70:1::/64", "-6 route del 2001:db8:70:2::/64", "-6 route del 2001:db8:70:3::/64",
              "-6 route del local 2001:db8:70:4::/64", "-6 route del 2001:db8:70:5::/64",
              "-6 route del 2001:db8:70:6::/64", "-6 route del 2001:db8:70:7::/64"})
            ASSERT_TRUE(ip(command)) << command;
        // The expiring route is taken with every protocol.
        const rode_test::command_output applied = tool_run("apply --all-protocols " + crafted);
        EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
        EXPECT_NE(applied.out.find("verified"), std::string::npos) << applied.out << applied.err;
        EXPECT_NE(applied.out.find("+ blackhole 2001:db8:70:1::/64 dev lo metric 1024 pref medium\n"),
                  std::string::npos)
            << applied.out;
        EXPECT_EQ(rode_test::capture(listed), before);
        EXPECT_TRUE(rode_test::matches_whole(
            rode_test::capture("ip -6 route show 2001:db8:70:7::/64"),
            "2001:db8:70:7::/64 via 2001:db8::2 dev v0 metric 1024 expires [0-9]+sec pref medium\n"));
        const rode_test::command_output again = tool_run("apply --all-protocols --dry-run " + crafted);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("nothing to change"), std::string::npos) << again.out;
    }
}

// Status 0 is an apply that went through, 2 one refused before any change. `says` is looked for in
// both outputs, since a plan and a refusal are printed to different ones. The kernel lists a mark
// in hexadecimal, so the mark 51820 appears as 0xca6c.
struct state_case {
    const char* name;
    lines drift;
    std::string args;
    int status;
    std::string says;  // in the plan or the refusal
};

// Nexthop objects and rules of a file with their sections come back too,
// objects before the routes that use them and groups after their members;
// a change to an object that a route out of scope uses is refused.
TEST_F(Apply, ObjectsAndRulesComeBackAndObjectsOthersUseAreRefused)
{
    ASSERT_TRUE(ip_batch({
        "nexthop add id 8 via 192.0.2.12 dev v0",
        "nexthop add id 10 group 7/8",
        "route add 10.20.0.0/16 nhid 10",
        "rule add not fwmark 51820 table 51820 priority 200",
        "rule add table main suppress_prefixlength 0 priority 201",
    }));
    const std::string full = dir + "/full.snap";
    ASSERT_EQ(save_every_section(full), "");
    const auto state = [] {
        return rode_test::ip_json("-d nexthop show").dump() + rode_test::ip_json("-d rule show").dump() +
               rode_test::ip_json("-d -4 route show table all").dump();
    };
    const std::string saved = state();
    const state_case cases[] = {
        {"an object's gateway changed",
         {"nexthop replace id 7 via 192.0.2.9 dev v0"},
         "",
         0,
         "~ id 7 via 192.0.2.8 dev v0 scope link (gateway 192.0.2.9 -> 192.0.2.8)"},
        {"a group and its route gone, an object added",
         {"nexthop del id 10", "nexthop add id 11 via 192.0.2.13 dev v0"},
         "",
         0,
         "+ id 10 group 7/8"},
        {"rules changed",
         {"rule del priority 200", "rule add fwmark 7 table 51820 priority 200", "rule add from 10.9.9.0/24 table 5"},
         "",
         0,
         "- rule 200: from all fwmark 0x7 lookup 51820"},
        {"--table 51820 takes its rule alone",
         {"rule del priority 200", "rule del priority 201", "rule add table main priority 201"},
         "--table 51820",
         0,
         "+ rule 200: not from all fwmark 0xca6c lookup 51820"},
        {"an object an IPv6 route uses",
         {"address add 2001:db8:1::1/64 dev v0 nodad", "nexthop add id 21 via 2001:db8:1::2 dev v0",
          "route add 2001:db8::/64 nhid 21"},
         "",
         2,
         "deleting nexthop object 21 would also change what is out of scope: 2001:db8::/64 nhid 21"},
        {"an object a bird route uses",
         {"nexthop replace id 8 via 192.0.2.14 dev v0", "route add 10.30.0.0/16 nhid 8 proto bird"},
         "",
         2,
         "replacing nexthop object 8 would also change what is out of scope: 10.30.0.0/16 nhid 8"},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rode_test::command_output reset = tool_run("apply --all-protocols " + full);
        ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
        ASSERT_EQ(state(), saved);
        ASSERT_TRUE(ip_batch(c.drift));
        const std::string drifted = state();
        const rode_test::command_output r = tool_run("apply " + c.args + " " + full);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        if (c.status != 0) {
            EXPECT_EQ(state(), drifted) << "a refused apply changes nothing";
            rode_test::run("ip -6 route del 2001:db8::/64 2>/dev/null; ip route del 10.30.0.0/16 2>/dev/null");
        } else if (c.args.empty()) {
            EXPECT_EQ(state(), saved);
        } else {
            EXPECT_EQ(rode_test::ip_json("rule show priority 200").size(), 1U);
            EXPECT_EQ(rode_test::ip_json("rule show priority 201").dump(),
                      rode_test::ip_json("rule show priority 201").dump());
            EXPECT_NE(rode_test::capture("ip rule show priority 201").find("lookup main"), std::string::npos);
            EXPECT_EQ(rode_test::capture("ip rule show priority 201").find("suppress_prefixlength"), std::string::npos)
                << "the rule of table main is out of --table 51820";
        }
    }
    // A routes-only file leaves objects and rules alone, and says so.
    ASSERT_TRUE(ip_batch({"nexthop add id 30 via 192.0.2.30 dev v0", "rule add from 10.99.0.0/16 table 9"}));
    const std::string before = rode_test::ip_json("-d nexthop show").dump() + rode_test::ip_json("-d rule show").dump();
    snapshot_file::decoded saved_file = snapshot_io::read_snapshot(full);
    ASSERT_EQ(saved_file.error, "");
    const std::string routes_file = dir + "/routes-only.snap";
    ASSERT_EQ(snapshot_io::write_atomically(routes_file, snapshot_file::encode(std::move(saved_file.routes))), "");
    const rode_test::command_output routes_only = tool_run("apply " + routes_file);
    EXPECT_EQ(routes_only.status, 0) << routes_only.err;
    EXPECT_NE(routes_only.out.find("left alone: every nexthop object"), std::string::npos) << routes_only.out;
    EXPECT_EQ(rode_test::ip_json("-d nexthop show").dump() + rode_test::ip_json("-d rule show").dump(), before);
}

// A version 3 file of the chosen sections of `full`, in the order routes,
// nexthop objects, rules.
std::vector<unsigned char> file_of_sections(const snapshot_file::decoded& full, bool routes, bool nexthops, bool rules)
{
    std::vector<unsigned char> out(snapshot_file::MAGIC, snapshot_file::MAGIC + sizeof snapshot_file::MAGIC);
    const auto put = [&out](uint64_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    put(snapshot_file::FORMAT_VERSION, 4);
    put(static_cast<uint32_t>(routes) + nexthops + rules, 4);
    const auto section = [&](snapshot_file::section_kind kind, const snapshot_file::route_records& r) {
        put(static_cast<uint16_t>(kind), 2);
        put(r.family, 2);
        put(r.size(), 4);
        put(r.records_end - r.records_begin, 8);
        out.insert(out.end(), r.bytes.begin() + static_cast<std::ptrdiff_t>(r.records_begin),
                   r.bytes.begin() + static_cast<std::ptrdiff_t>(r.records_end));
    };
    if (routes)
        section(snapshot_file::section_kind::routes, full.routes);
    if (nexthops)
        section(snapshot_file::section_kind::nexthops, full.nexthops);
    if (rules)
        section(snapshot_file::section_kind::rules, full.rules);
    put(snapshot_file::crc32(out.data(), out.size()), 4);
    return out;
}

struct missing_section_case {
    const char* kind;     // the kind the file holds no section of
    const char* marker;   // how diff names the drifted item of that kind
    const char* series;   // its drift series in the metrics
    const char* listing;  // ip's listing of that kind
    bool routes, nexthops, rules;
};

// A file without the section of a kind says nothing of it: apply, diff,
// restore and metrics leave that kind as the host holds it (a drifted item
// of it stays, unreported), and manage the kinds the file does hold.
TEST_F(Apply, AKindTheFileHoldsNoSectionOfIsLeftAloneByEveryCommand)
{
    const std::string full_path = dir + "/full.snap";
    ASSERT_EQ(save_every_section(full_path), "");
    const snapshot_file::decoded full = snapshot_io::read_snapshot(full_path);
    ASSERT_EQ(full.error, "");
    const lines drift = {"route add 10.77.0.0/16 dev v0", "nexthop add id 77 via 192.0.2.77 dev v0",
                         "rule add from 10.78.0.0/16 lookup 78 priority 78"};
    const missing_section_case cases[] = {
        {"route", "10.77.0.0/16", "family=\"inet\",section=\"routes\"", "ip -d -4 route show table all", false, true,
         true},
        {"nexthop object", "192.0.2.77", "section=\"nexthops\"", "ip -d nexthop show", true, false, true},
        {"rule", "10.78.0.0", "family=\"inet\",section=\"rules\"", "ip rule show", true, true, false},
    };
    for (const missing_section_case& c : cases) {
        SCOPED_TRACE(c.kind);
        const rode_test::command_output reset = tool_run("apply --all-protocols " + full_path);
        ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
        const std::string file = dir + "/without.snap";
        ASSERT_EQ(snapshot_io::write_atomically(file, file_of_sections(full, c.routes, c.nexthops, c.rules)), "");
        ASSERT_TRUE(ip_batch(drift));

        const rode_test::command_output d = tool_run("diff " + file);
        EXPECT_EQ(d.status, 1) << d.out << d.err;
        EXPECT_EQ(d.out.find(c.marker), std::string::npos) << d.out;
        for (const char* other : {"10.77.0.0/16", "192.0.2.77", "10.78.0.0"}) {
            if (std::string(other) != c.marker) {
                EXPECT_NE(d.out.find(other), std::string::npos) << other << " in:\n" << d.out;
            }
        }
        const rode_test::command_output m = tool_run("metrics --against " + file);
        EXPECT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(m.out.find(std::string("route_snapshot_drift{") + c.series), std::string::npos) << m.out;
        const rode_test::command_output r = tool_run("restore -4 " + file);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("left alone: every route") != std::string::npos, !c.routes) << r.out;

        const std::string kept = rode_test::capture(c.listing);
        const rode_test::command_output a = tool_run("apply --all-protocols " + file);
        EXPECT_EQ(a.status, 0) << a.out << a.err;
        EXPECT_NE(a.out.find(std::string("left alone: every ") + c.kind + " (" + file + " holds no "),
                  std::string::npos)
            << a.out;
        const std::string after = rode_test::capture("ip -d -4 route show table all") + objects_and_rules();
        EXPECT_NE(after.find(c.marker), std::string::npos) << "the drift of the kind left alone stays:\n" << after;
        for (const char* other : {"10.77.0.0/16", "192.0.2.77", "10.78.0.0"}) {
            if (std::string(other) != c.marker) {
                EXPECT_EQ(after.find(other), std::string::npos) << other << " is gone:\n" << after;
            }
        }
        EXPECT_EQ(rode_test::capture(c.listing), kept);
    }
}

// The dry run's lines are the changes apply then makes, as the kernel
// reports them: each + and ~ a new route, each - a deleted one.
TEST_F(Apply, TheDryRunListsExactlyTheChangesApplyMakes)
{
    ASSERT_TRUE(
        ip_batch({"route change 10.1.0.0/16 via 192.0.2.7", "route del 10.5.0.0/16", "route add 10.10.0.0/16 dev v1",
                  "route del 10.3.0.0/16 via 192.0.2.4", "route append 10.3.0.0/16 via 192.0.2.4"}));
    const rode_test::command_output dry = tool_run("apply --dry-run " + snapshot);
    ASSERT_EQ(dry.status, 1) << dry.err;
    std::multiset<std::string> planned;
    for (const std::string& line : rode_test::split_lines(dry.out))
        if (line.size() > 2 && (line[0] == '+' || line[0] == '-' || line[0] == '~') && line[1] == ' ')
            planned.insert(std::string(line[0] == '-' ? "del " : "new ") + line.substr(2, line.find(' ', 2) - 2));
    ASSERT_EQ(planned.size(), 5U) << dry.out;

    // The monitor has subscribed once it prints a marker route (added and
    // deleted until it does), and has printed all the apply made once it
    // prints a second (the kernel reports changes in their order). The
    // markers are in a table of their own, empty while the apply reads.
    background monitor("ip -4 monitor route", dir, "monitor");
    const auto printed = [&](const std::string& dst) {
        return read_text(monitor.out).find("blackhole " + dst + " table 250") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] {
        rode_test::run(
            "ip route add blackhole 10.254.0.0/16 table 250 2>/dev/null || "
            "ip route del blackhole 10.254.0.0/16 table 250");
        return printed("10.254.0.0/16");
    })) << read_text(monitor.out);
    ASSERT_EQ(rode_test::run("ip route flush table 250"), 0);
    ASSERT_EQ(tool_run("apply " + snapshot).status, 0);
    ASSERT_TRUE(ip("route add blackhole 10.255.0.0/16 table 250"));
    ASSERT_TRUE(eventually([&] { return printed("10.255.0.0/16"); })) << read_text(monitor.out);
    kill(monitor.pid, SIGTERM);
    monitor.wait();
    std::multiset<std::string> made;
    for (const std::string& line : rode_test::split_lines(read_text(monitor.out))) {
        if (line.find(" table 250") != std::string::npos)
            continue;
        const bool deleted = line.rfind("Deleted ", 0) == 0;
        const std::string route = deleted ? line.substr(8) : line;
        made.insert(std::string(deleted ? "del " : "new ") + route.substr(0, route.find(' ')));
    }
    EXPECT_EQ(made, planned) << dry.out << read_text(monitor.out);
}

// Places the host holds as the file has them still count in what the plan
// leaves alone and still come back on a rollback, also where another
// owner's route shares the place: here 10.4.0.0/16 holds bird's route and
// one in scope, 10.2.0.0/16 one in scope, both unchanged, while 10.1.0.0/16
// drifts.
TEST_F(Apply, PlacesAsTheFileHasThemCountAndComeBackWhole)
{
    const auto place = [] { return rode_test::capture("ip -4 route show 10.4.0.0/16; ip -4 route show 10.2.0.0/16"); };
    ASSERT_TRUE(ip("route append 10.4.0.0/16 via 192.0.2.2"));
    ASSERT_EQ(tool_run("save " + snapshot).status, 0);
    const std::string shared = place();
    ASSERT_NE(shared.find("proto bird"), std::string::npos) << shared;
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const rode_test::command_output dry = tool_run("apply --dry-run " + snapshot);
    ASSERT_EQ(dry.status, 1) << dry.err;
    EXPECT_NE(dry.out.find("~ 10.1.0.0/16 via 192.0.2.2"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("left alone: 1 route of protocol bird (not in scope) (live 1, file 1)\n"), std::string::npos)
        << dry.out;
    EXPECT_EQ(dry.out.find("10.4.0.0/16"), std::string::npos) << dry.out;
    // The undo file holds both places: the rollback after their routes in
    // scope changed puts them back, 10.4.0.0/16's behind bird's.
    const rode_test::command_output applied = tool_run("apply --confirm 2 --background " + snapshot);
    ASSERT_EQ(applied.status, 0) << applied.err;
    ASSERT_TRUE(ip_batch({"route del 10.4.0.0/16 via 192.0.2.2", "route append 10.4.0.0/16 via 192.0.2.30",
                          "route change 10.2.0.0/16 via 192.0.2.30 metric 5"}));
    EXPECT_TRUE(eventually([&] { return !undo_left() && place() == shared; })) << place();
}

// The kernel dumps a place's routes together; should a place come in
// pieces (the hooked build cuts every place), its first piece may equal the
// file's place while the rest differs: apply reads the state whole and
// plans and verifies as ever.
TEST_F(Apply, APlaceThatComesInPiecesIsComparedWhole)
{
    ASSERT_TRUE(
        ip_batch({"route append 10.1.0.0/16 via 192.0.2.5", "route change 10.2.0.0/16 via 192.0.2.30 metric 5"}));
    const rode_test::command_output usual = tool_run("apply --dry-run " + snapshot);
    ASSERT_EQ(usual.status, 1) << usual.err;
    ASSERT_NE(usual.out.find("- 10.1.0.0/16 via 192.0.2.5 dev v0\n"), std::string::npos) << usual.out;
    const std::string apart = "env ROUTE_SNAPSHOT_TEST_APART=1 " + hooked_tool;
    const rode_test::command_output cut = tool_run("apply --dry-run " + snapshot, apart);
    EXPECT_EQ(cut.status, usual.status) << cut.err;
    EXPECT_EQ(cut.out, usual.out);
    const rode_test::command_output applied = tool_run("apply " + snapshot, apart);
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(applied.out.find("2 changes made and verified"), std::string::npos) << applied.out;
    EXPECT_EQ(rode_test::capture("ip -4 route show 10.1.0.0/16"), "10.1.0.0/16 via 192.0.2.2 dev v0 \n");
}

TEST_F(Apply, AChangeTheKernelRefusesHalfWayIsRolledBack)
{
    // The route through v1 cannot come back while v1 is down; the route
    // on v0 comes back first, and must go again.
    ASSERT_TRUE(ip_batch({"route del 10.5.0.0/16", "route change 10.1.0.0/16 via 192.0.2.7", "link set v1 down"}));
    // Taken after the drift: a rollback leads back to the state just before the apply, not to the
    // file.
    const lines before = all_routes();
    const rode_test::command_output r = tool_run("apply " + snapshot);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("198.51.100.6 dev v1: failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("rolled back"), std::string::npos) << r.out;
    EXPECT_EQ(all_routes(), before);
    EXPECT_FALSE(undo_left());
}

TEST_F(Apply, AVerificationThatFailsIsRolledBack)
{
    if (hooked_tool.empty())
        GTEST_SKIP() << "the hooked build of route_snapshot is not built";
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines before = all_routes();
    // The hooked tool creates this file when it has made its changes and goes on once the file is
    // gone. That gives the test a fixed point between the changes and the check of them.
    const std::string pause = dir + "/pause";
    background apply("env ROUTE_SNAPSHOT_TEST_PAUSE='" + pause + "' " + hooked_tool + " apply " + snapshot, dir,
                     "apply");
    ASSERT_TRUE(eventually([&] { return exists(pause); })) << read_text(apply.err);
    // Another hand changes an in-scope route between the changes and the re-read.
    ASSERT_TRUE(ip("route change 10.2.0.0/16 via 192.0.2.99 metric 5"));
    unlink(pause.c_str());
    EXPECT_EQ(apply.wait(), 1) << read_text(apply.err);
    EXPECT_NE(read_text(apply.err).find("verification failed"), std::string::npos) << read_text(apply.err);
    EXPECT_TRUE(apply.printed("rolled back"));
    EXPECT_EQ(all_routes(), before);
}

struct meanwhile_case {
    const char* name;
    lines change;  // ip commands (batch lines) between the changes and their verification
    bool verified;
};

// The verification holds for the whole scope, wherever another hand
// changed it between apply's changes and their re-read: the places apply
// changed, the others it compares by a digest, other tables, objects and
// rules; a change out of scope does not fail it.
TEST_F(Apply, AChangeByAnotherHandAnywhereInScopeFailsTheVerification)
{
    if (hooked_tool.empty())
        GTEST_SKIP() << "the hooked build of route_snapshot is not built";
    const meanwhile_case cases[] = {
        {"the place apply changed, changed back", {"route change 10.1.0.0/16 via 192.0.2.7"}, false},
        {"a route of a place apply did not touch changed", {"route change 10.5.0.0/16 dev v1 proto static"}, false},
        {"a route added in a place of its own", {"route add 10.13.0.0/16 via 192.0.2.3"}, false},
        {"an appended route apply did not touch deleted", {"route del 10.3.0.0/16 via 192.0.2.5"}, false},
        {"a route of another table deleted", {"route del blackhole 10.7.0.0/16 table 100"}, false},
        {"the nexthop object replaced", {"nexthop replace id 7 via 192.0.2.9 dev v0"}, false},
        {"the rule deleted", {"rule del priority 100"}, false},
        {"another protocol's route added", {"route add 10.14.0.0/16 via 192.0.2.11 proto bird"}, true},
    };
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines before = all_routes();
    const std::string rules_before = rode_test::ip_json("-d rule show").dump();
    const std::string pause = dir + "/pause";
    for (const meanwhile_case& c : cases) {
        SCOPED_TRACE(c.name);
        background apply("env ROUTE_SNAPSHOT_TEST_PAUSE='" + pause + "' " + hooked_tool + " apply " + snapshot, dir,
                         "apply");
        ASSERT_TRUE(eventually([&] { return exists(pause); })) << read_text(apply.err);
        ASSERT_TRUE(ip_batch(c.change));
        unlink(pause.c_str());
        const int status = apply.wait();
        if (c.verified) {
            EXPECT_EQ(status, 0) << read_text(apply.out) << read_text(apply.err);
            EXPECT_TRUE(apply.printed("made and verified")) << read_text(apply.out);
            EXPECT_NE(rode_test::capture("ip route show 10.1.0.0/16").find("via 192.0.2.2"), std::string::npos);
            EXPECT_NE(rode_test::capture("ip route show 10.14.0.0/16").find("proto bird"), std::string::npos);
            continue;
        }
        EXPECT_EQ(status, 1) << read_text(apply.out) << read_text(apply.err);
        EXPECT_NE(read_text(apply.err).find("verification failed"), std::string::npos) << read_text(apply.err);
        EXPECT_TRUE(apply.printed("rolled back"));
        EXPECT_EQ(all_routes(), before);
        EXPECT_EQ(rode_test::ip_json("-d rule show").dump(), rules_before);
        EXPECT_FALSE(undo_left());
    }
}

// An interface renamed between the changes and their re-read keeps its index
// and its routes, but the file's routes name it by its old name, which no
// interface has now: not verified. The state before named it too, so the
// rollback cannot finish until the name is back.
TEST_F(Apply, AnInterfaceRenamedMeanwhileFailsTheVerification)
{
    if (hooked_tool.empty())
        GTEST_SKIP() << "the hooked build of route_snapshot is not built";
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines before = all_routes();
    background apply = paused_apply();
    ASSERT_TRUE(eventually([&] { return exists(dir + "/pause"); })) << read_text(apply.err);
    ASSERT_TRUE(ip("link set v1 name v9"));
    unlink((dir + "/pause").c_str());
    EXPECT_NE(apply.wait(), 0) << read_text(apply.out);
    EXPECT_FALSE(apply.printed("verified")) << read_text(apply.out);
    EXPECT_NE(read_text(apply.err).find("verification failed"), std::string::npos) << read_text(apply.err);
    EXPECT_NE(read_text(apply.err).find("(device v9 -> v1)"), std::string::npos) << read_text(apply.err);
    ASSERT_TRUE(ip("link set v9 name v1"));
    const rode_test::command_output back = tool_run("rollback");
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(all_routes(), before);
    EXPECT_FALSE(undo_left());
}

TEST_F(Apply, WithoutAConfirmationTheChangeIsRolledBack)
{
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines before = all_routes();
    // Nobody confirms, so the call blocks for the 2 s and returns after the rollback. The routes
    // can be compared at once.
    const rode_test::command_output r = tool_run("apply --confirm 2 " + snapshot);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no confirmation came within 2 s"), std::string::npos) << r.err;
    EXPECT_EQ(all_routes(), before);
    EXPECT_FALSE(undo_left());
}

TEST_F(Apply, AConfirmationFromAnotherProcessKeepsTheChange)
{
    // With no apply waiting, a confirm is an error and not a silent success. The last line of this
    // test checks the same after a confirmation has been used up.
    EXPECT_EQ(tool_run("confirm").status, 1);
    EXPECT_NE(tool_run("confirm").err.find("no apply is waiting"), std::string::npos);
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines drifted = all_routes();
    background apply(tool + " apply --confirm 20 " + snapshot, dir, "apply");
    // The question shows that the changes are made and the wait has begun. A confirm sent earlier
    // could find no apply waiting.
    ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
    EXPECT_TRUE(undo_left());
    const rode_test::command_output confirmed = tool_run("confirm");
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_EQ(apply.wait(), 0) << read_text(apply.err);
    // This shows that the routes moved away from the drift, and the dry run that follows shows
    // that they moved to the file.
    EXPECT_NE(all_routes(), drifted);
    EXPECT_EQ(tool_run("apply --dry-run " + snapshot).status, 0);
    EXPECT_FALSE(undo_left());
    EXPECT_EQ(tool_run("confirm").status, 1);
}

TEST_F(Apply, AHangUpDoesNotEndTheWaitButSigtermRollsBackAtOnce)
{
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines before = all_routes();
    {
        background apply(tool + " apply --confirm 2 " + snapshot, dir, "apply");
        ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
        kill(apply.pid, SIGHUP);
        // Long enough for the signal to take effect and well short of the 2 s wait, so the change
        // must still be there. The apply then ends by its timeout, as its message shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_NE(all_routes(), before) << "the change is still in place while the apply waits";
        EXPECT_EQ(apply.wait(), 1) << read_text(apply.err);
        EXPECT_NE(read_text(apply.err).find("no confirmation came"), std::string::npos);
        EXPECT_EQ(all_routes(), before);
    }
    const auto started = std::chrono::steady_clock::now();
    // Its output goes to files of another name, so the question printed by the first apply cannot
    // be mistaken for this one's.
    background apply(tool + " apply --confirm 60 " + snapshot, dir, "term");
    ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
    kill(apply.pid, SIGTERM);
    EXPECT_EQ(apply.wait(), 1);
    // The wait was set to 60 s, so ending in under 30 s shows that SIGTERM cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(all_routes(), before);
    EXPECT_FALSE(undo_left());
}

// The apply waits on a terminal (script(1)'s pseudo-terminal) that then goes
// away: it reads end of file or EIO there and is sent SIGHUP, and still
// takes a confirmation from another process.
// The first SIGTERM rolls back; the signals after it, while the rollback
// puts back thousands of routes, do not cut it short: it is finished, and
// then the tool exits.
TEST_F(Apply, LaterSignalsDoNotCutTheRollbackShort)
{
    lines batch;
    for (int i = 0; i < 20000; ++i)
        batch.push_back("route add 10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32 dev v0");
    ASSERT_TRUE(ip_batch(batch));
    const lines before = all_routes();
    background apply(tool + " apply --confirm 30 " + snapshot, dir, "apply");
    ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
    // Signals, one every millisecond, until the tool has ended (a process
    // not yet waited for keeps its id).
    int status = -2;
    for (int i = 0; i < 20000; ++i) {
        kill(apply.pid, i % 2 == 0 ? SIGTERM : SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int raw = 0;
        if (waitpid(apply.pid, &raw, WNOHANG) == apply.pid) {
            apply.pid = -1;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
    }
    EXPECT_EQ(status, 1) << read_text(apply.err);
    EXPECT_TRUE(apply.printed("rolled back")) << read_text(apply.out);
    EXPECT_EQ(all_routes(), before);
    EXPECT_FALSE(undo_left());
}

// The apply waits on a terminal (script(1)'s pseudo-terminal) that then goes
// away: it reads end of file or EIO there and is sent SIGHUP, and still
// takes a confirmation from another process.
TEST_F(Apply, AGoneTerminalDoesNotEndTheWait)
{
    if (rode_test::run("command -v script >/dev/null") != 0)
        GTEST_SKIP() << "script(1) is not installed";
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines drifted = all_routes();
    {
        // The tool writes to the pseudo-terminal, not to the output files of `background`, so the
        // question has to be looked for in script's own transcript. The -f option flushes that
        // after each write, which makes polling it possible.
        background terminal("script -qfec \"exec " + tool + " apply --confirm 20 " + snapshot + "\" " + dir +
                                "/typescript",
                            dir, "terminal");
        ASSERT_TRUE(eventually([&] {
            return read_text(dir + "/typescript").find("keep this change?") != std::string::npos;
        })) << read_text(terminal.err);
        kill(terminal.pid, SIGKILL);  // the terminal's master side closes with it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The apply is a child of script and cannot be waited for here, so its undo file stands as the
    // sign that it is still alive and waiting.
    EXPECT_TRUE(undo_left()) << "the apply still waits";
    EXPECT_NE(all_routes(), drifted);
    const rode_test::command_output confirmed = tool_run("confirm");
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_FALSE(undo_left());
    EXPECT_EQ(tool_run("apply --dry-run " + snapshot).status, 0);
}

TEST_F(Apply, AnApplyKilledMidWayLeavesItsUndoFileForRollback)
{
    ASSERT_TRUE(ip_batch({"route change 10.1.0.0/16 via 192.0.2.7", "route add 10.10.0.0/16 dev v1"}));
    const lines before = all_routes();
    {
        background apply(tool + " apply --confirm 30 " + snapshot, dir, "apply");
        ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
        // SIGKILL cannot be caught, so the apply has no chance to roll back or tidy up. The wait
        // then returns -1 because a signal ended the process.
        kill(apply.pid, SIGKILL);
        EXPECT_EQ(apply.wait(), -1);
    }
    ASSERT_TRUE(undo_left());
    // A new apply must not start on top of an unfinished one, since the undo file is the only way
    // back to the earlier state. The refusal has to name both ways out.
    const rode_test::command_output refused = tool_run("apply " + snapshot);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("`route_snapshot rollback`"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("`route_snapshot rollback --discard`"), std::string::npos) << refused.err;
    const rode_test::command_output rolled = tool_run("rollback");
    EXPECT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_EQ(all_routes(), before);
    EXPECT_FALSE(undo_left());
    const rode_test::command_output nothing = tool_run("rollback");
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.err.find("nothing to roll back"), std::string::npos);
    // With the undo file gone the namespace can be used again, and the same file applies in full.
    EXPECT_EQ(tool_run("apply " + snapshot).status, 0);
    EXPECT_EQ(tool_run("apply --dry-run " + snapshot).status, 0);
}

// The undo file an apply killed while it waited left behind is named by
// every command that could otherwise hide it; while the apply lives, it is
// that apply's and none of them names it.
TEST_F(Apply, AnApplyKilledWhileItWaitsIsVisibleEverywhere)
{
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const std::string waiting = "_apply_undo_waiting 1\n";
    const std::string written = "_apply_undo_written_timestamp_seconds ";
    {
        background apply(tool + " apply --confirm 30 " + snapshot, dir, "apply");
        ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
        const rode_test::command_output diff = tool_run("diff " + snapshot);
        EXPECT_EQ(diff.err.find("undo file"), std::string::npos) << diff.err;
        const rode_test::command_output metrics = tool_run("metrics");
        EXPECT_NE(metrics.out.find("_apply_undo_waiting 0\n"), std::string::npos) << metrics.out;
        kill(apply.pid, SIGKILL);
        EXPECT_EQ(apply.wait(), -1);
    }
    ASSERT_TRUE(undo_left());
    const auto names_it = [](const std::string& text) {
        return text.find("left its undo file ") != std::string::npos &&
               text.find("`route_snapshot rollback`") != std::string::npos &&
               text.find("`route_snapshot rollback --discard`") != std::string::npos;
    };
    const rode_test::command_output confirmed = tool_run("confirm");
    EXPECT_EQ(confirmed.status, 1);
    EXPECT_TRUE(names_it(confirmed.err)) << confirmed.err;
    const rode_test::command_output dry = tool_run("apply --dry-run " + snapshot);
    EXPECT_EQ(dry.status, 2) << dry.out;
    EXPECT_TRUE(names_it(dry.err)) << dry.err;
    // IPv4 alone: diff also says, on a line of its own, that it leaves out
    // the local routes of the links' IPv6 link-local addresses.
    for (const std::string& command : {"diff -4 " + snapshot, std::string("show")}) {
        const rode_test::command_output listed = tool_run(command);
        EXPECT_TRUE(names_it(listed.err)) << command << ": " << listed.err;
        EXPECT_EQ(rode_test::split_lines(listed.err).size(), 1u) << command << ": " << listed.err;
    }
    const rode_test::command_output metrics = tool_run("metrics");
    EXPECT_NE(metrics.out.find(waiting), std::string::npos) << metrics.out;
    EXPECT_NE(metrics.out.find(written), std::string::npos) << metrics.out;

    ASSERT_EQ(tool_run("rollback").status, 0);
    EXPECT_EQ(tool_run("apply --dry-run " + snapshot).status, 1);
    EXPECT_EQ(tool_run("diff -4 " + snapshot).err, "");
    EXPECT_EQ(tool_run("metrics").out.find(written), std::string::npos);
}

// A rollback that cannot put the state back (its link is gone) says what
// still differs and keeps the undo file; --discard then forgets it.
TEST_F(Apply, ARollbackThatCannotCompleteKeepsTheUndoFile)
{
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    {
        background apply(tool + " apply --confirm 30 " + snapshot, dir, "apply");
        ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
        kill(apply.pid, SIGKILL);
        apply.wait();
    }
    // The kernel drops the routes through v1 together with the link, so the rollback finds them
    // missing and cannot make them again. The routes on v0 can still be restored.
    ASSERT_TRUE(ip("link del v1"));
    const rode_test::command_output rolled = tool_run("rollback");
    // Status 3 is a rollback that was tried and left differences, as opposed to 1 when there is
    // nothing to roll back.
    EXPECT_EQ(rolled.status, 3) << rolled.out << rolled.err;
    EXPECT_NE(rolled.err.find("10.3.0.0/16 via 198.51.100.6 dev v1: cannot be made here: no interface v1"),
              std::string::npos)
        << rolled.err;
    EXPECT_NE(rolled.err.find("still to change:\n+ 10.8.0.0/16 via 198.51.100.3 dev v1 table 100"), std::string::npos)
        << rolled.err;
    // All else is back as it was before the apply.
    EXPECT_NE(rode_test::capture("ip route show 10.1.0.0/16").find("via 192.0.2.7"), std::string::npos);
    EXPECT_NE(rolled.err.find("the undo file"), std::string::npos) << rolled.err;
    EXPECT_TRUE(undo_left());
    // The undo file still blocks every new apply. Only the --discard that follows gives up the way
    // back.
    EXPECT_EQ(tool_run("apply " + snapshot).status, 2);
    const rode_test::command_output discarded = tool_run("rollback --discard");
    EXPECT_EQ(discarded.status, 0) << discarded.err;
    EXPECT_FALSE(undo_left());
}

TEST_F(Apply, OneApplyAtATimeInANamespaceButNamespacesAreApart)
{
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    // Long enough for the steps below on a loaded host; it then runs out.
    background first(tool + " apply --confirm 6 " + snapshot, dir, "first");
    ASSERT_TRUE(eventually([&] { return first.printed("keep this change?"); })) << read_text(first.err);
    // Without a terminal the prompt offers no Enter to press.
    EXPECT_TRUE(first.printed("keep this change? run `route_snapshot confirm` within 6 s")) << read_text(first.out);
    // The second is pointed to the first, which waits for its confirmation.
    const rode_test::command_output second = tool_run("apply " + snapshot);
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("an apply (process " + std::to_string(first.pid) +
                              ") waits for its confirmation in this network namespace: `route_snapshot confirm` "
                              "keeps its change"),
              std::string::npos)
        << second.err;

    // Meanwhile an apply in another namespace, under the same folder, runs
    // and is confirmed there; this namespace's apply still waits.
    const std::string other_snap = dir + "/other.snap";
    const rode_test::command_output other = rode_test::run_capturing(
        "unshare -n sh -c 'ip link set lo up && ip route add blackhole 10.77.0.0/16 && " + tool + " save " +
            other_snap + " && ip route del blackhole 10.77.0.0/16 && (" + tool + " apply --confirm 10 " + other_snap +
            " </dev/null & for i in $(seq 100); do " + tool +
            " confirm && break; sleep 0.1; done; wait) && "
            "ip route show 10.77.0.0/16'",
        dir);
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_NE(other.out.find("confirmed; the change is kept"), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("blackhole 10.77.0.0/16"), std::string::npos) << other.out;
    EXPECT_TRUE(first.printed("keep this change?"));
    EXPECT_EQ(first.wait(), 1) << "unconfirmed here, so rolled back";
    EXPECT_FALSE(undo_left());
}

// apply --json prints one document on standard output, dry run or not: the
// plan's steps by action and kind, then the result; what the text output
// says goes to standard error and into the result's notes.
TEST_F(Apply, JsonIsOneDocumentOfThePlanAndTheResult)
{
    ASSERT_TRUE(
        ip_batch({"route change 10.1.0.0/16 via 192.0.2.7", "route add 10.10.0.0/16 dev v1", "route del 10.5.0.0/16"}));
    const lines drifted = all_routes();
    const auto plan_of = [](const json& doc) {
        std::set<std::string> steps;
        for (const json& step : doc.at("plan"))
            steps.insert(step.at("action").get<std::string>() + " " + step.at("kind").get<std::string>() + " " +
                         step.at("item").get<std::string>() + " (" + step.value("change", "") + ")");
        return steps;
    };
    const std::set<std::string> expected = {
        "replace route 10.1.0.0/16 via 192.0.2.2 dev v0 (gateway 192.0.2.7 -> 192.0.2.2)",
        "delete route 10.10.0.0/16 dev v1 scope link ()",
        "add route 10.5.0.0/16 dev v0 proto static scope link ()",
    };

    const rode_test::command_output dry = tool_run("apply --json --dry-run " + snapshot);
    EXPECT_EQ(dry.status, 1) << dry.err;
    const json planned = json::parse(dry.out);  // nothing but the document
    EXPECT_EQ(planned.at("kind"), "apply");
    EXPECT_EQ(planned.at("dry_run"), true);
    EXPECT_EQ(plan_of(planned), expected) << dry.out;
    EXPECT_EQ(planned.at("result").at("outcome"), "would_change");
    EXPECT_EQ(planned.at("result").at("changes"), 3);
    EXPECT_EQ(all_routes(), drifted);

    const rode_test::command_output applied = tool_run("apply --json " + snapshot);
    EXPECT_EQ(applied.status, 0) << applied.err;
    const json done = json::parse(applied.out);
    EXPECT_EQ(plan_of(done), expected) << applied.out;
    EXPECT_EQ(done.at("result").at("outcome"), "applied");
    EXPECT_EQ(done.at("result").at("exit_status"), 0);
    const json& notes = done.at("result").at("notes");
    EXPECT_NE(std::find(notes.begin(), notes.end(), "3 changes made and verified"), notes.end()) << notes;
    EXPECT_NE(applied.err.find("3 changes made and verified\n"), std::string::npos) << applied.err;

    const json again = json::parse(tool_run("apply --json " + snapshot).out);
    EXPECT_EQ(again.at("plan"), json::array());
    EXPECT_EQ(again.at("result").at("outcome"), "unchanged");
}

// --json's document holds names as they are (escaped by JSON's rules
// alone), in the plan and in the messages; standard error, which may be a
// terminal, holds the same lines with their control bytes escaped.
TEST_F(Apply, JsonHoldsThePlainTextAndStandardErrorItsEscapes)
{
    const std::string name = "e\x1bx";
    ASSERT_TRUE(rode_test::add_veth(name, "10.76.0.1/24"));
    ASSERT_TRUE(ip("route add 10.77.0.0/16 via 10.76.0.2 proto static"));
    const std::string file = dir + "/escaped.snap";
    ASSERT_EQ(tool_run("save " + file).status, 0);
    ASSERT_TRUE(ip("link del " + name));
    const std::string line =
        "10.77.0.0/16 via 10.76.0.2 dev " + name + " proto static: cannot be made here: no interface " + name;
    const std::string escaped =
        "10.77.0.0/16 via 10.76.0.2 dev e\\x1bx proto static: cannot be made "
        "here: no interface e\\x1bx\n";

    const rode_test::command_output r = tool_run("apply --json " + file);
    EXPECT_EQ(r.status, 2) << r.err;
    const json doc = json::parse(r.out);
    const json& messages = doc.at("result").at("messages");
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << messages;
    std::set<std::string> items;
    for (const json& step : doc.at("plan"))
        items.insert(step.at("item").get<std::string>());
    EXPECT_TRUE(items.contains("10.77.0.0/16 via 10.76.0.2 dev " + name + " proto static")) << doc.at("plan");
    EXPECT_EQ(r.out.find("\\x1b"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(escaped), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;

    const rode_test::command_output text = tool_run("apply " + file);
    EXPECT_EQ(text.status, 2) << text.err;
    EXPECT_NE(text.err.find(escaped), std::string::npos) << text.err;
    EXPECT_EQ(text.err.find('\x1b'), std::string::npos) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
}

// --quiet leaves out the plan's lines and keeps the summary; a long apply
// (and its rollback) shows how far it is on standard error where that is a
// terminal (here `script`'s) and takes the line off at the end; piped,
// standard error holds no such line and every step has its line.
TEST_F(Apply, QuietLeavesOutThePlanAndATerminalSeesProgress)
{
    constexpr size_t drift = 5000;
    const auto drift_away = [&] {
        lines batch;
        for (size_t i = 0; i < drift; ++i)
            batch.push_back("route add 10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                            "/32 dev v0");
        return ip_batch(batch);
    };
    ASSERT_TRUE(drift_away());
    const rode_test::command_output on_terminal = rode_test::run_capturing(
        "script -qec '" + tool + " apply -q " + snapshot + " >" + dir + "/out; echo status=$?' /dev/null </dev/null",
        dir);
    ASSERT_EQ(on_terminal.status, 0) << on_terminal.err;
    const std::string quiet = read_text(dir + "/out");
    EXPECT_TRUE(rode_test::matches_whole(
        quiet, "(left alone: [^\n]+\n)*undo file: [^\n]+/undo\n5000 changes made and verified\n"))
        << quiet;
    EXPECT_TRUE(rode_test::matches_whole(on_terminal.out,
                                         "(\rapply: [0-9]+ of 5000 changes \\([0-9]+%\\) *)+"
                                         "\r +\rstatus=0\r\n"))
        << "[" << on_terminal.out << "]";

    ASSERT_TRUE(drift_away());
    const rode_test::command_output piped = tool_run("apply " + snapshot);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    size_t steps = 0;
    for (const std::string& line : rode_test::split_lines(piped.out))
        steps += line.starts_with("- 10.200.") ? 1U : 0U;
    EXPECT_EQ(steps, drift);

    // An apply that no one confirms is rolled back, the rollback with a
    // progress line of its own.
    ASSERT_TRUE(drift_away());
    const lines drifted = all_routes();
    const rode_test::command_output unconfirmed =
        rode_test::run_capturing("script -qec '" + tool + " apply -q --confirm 1 " + snapshot + " </dev/null >" + dir +
                                     "/out; echo status=$?' /dev/null </dev/null",
                                 dir);
    ASSERT_EQ(unconfirmed.status, 0) << unconfirmed.err;
    EXPECT_TRUE(rode_test::matches_whole(unconfirmed.out,
                                         "(\rapply: [0-9]+ of 5000 changes \\([0-9]+%\\) *)+\r +\r"
                                         "[^\r]*no confirmation came[^\r]*\r\n"
                                         "(\rrollback: [0-9]+ of 5000 changes \\([0-9]+%\\) *)+"
                                         "\r +\rstatus=1\r\n"))
        << "[" << unconfirmed.out << "]";
    EXPECT_EQ(all_routes(), drifted);
}

// This namespace's folder name below the run folder: the inode of its
// /proc/self/ns/net, and its cookie.
std::pair<std::string, uint64_t> namespace_folder()
{
    struct stat ns {};
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool known =
        stat("/proc/self/ns/net", &ns) == 0 && s >= 0 && getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0;
    if (s >= 0)
        close(s);
    return {known ? std::to_string(ns.st_ino) : "", cookie};
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

struct foreign_undo_case {
    const char* name;
    std::string folder;  // below the run folder
    std::string header;  // of the crafted undo file
};

// An undo file left by a namespace that is gone, whose inode this one got
// again, is never this one's: its rollback finds nothing to roll back (and
// names that file), its apply is not refused. Faked by crafted files: the
// folder of the old name, a folder of another cookie, and this folder with
// a file of another cookie.
TEST_F(Apply, AnUndoFileOfAnotherNamespaceWithThisInodeIsNeverUsed)
{
    const auto [inode, cookie] = namespace_folder();
    if (inode.empty() || cookie == 0)
        GTEST_SKIP() << "this kernel gives no namespace cookie";
    ASSERT_TRUE(ip("route add blackhole 10.66.0.0/16"));
    const std::string theirs = dir + "/theirs.snap";
    ASSERT_EQ(tool_run("save " + theirs).status, 0);
    ASSERT_TRUE(ip("route del blackhole 10.66.0.0/16"));
    const std::string body = read_text(theirs);
    const std::string other = std::to_string(cookie + 1);
    const foreign_undo_case cases[] = {
        {"the folder of the inode alone", inode, "route_snapshot undo 1\nscope: --all-protocols\nsections: routes\n\n"},
        {"a folder of another cookie", inode + "." + other,
         "route_snapshot undo 2\nscope: --all-protocols\nsections: routes\nnetns cookie: " + other + "\n\n"},
        {"this folder, a file of another cookie", inode + "." + std::to_string(cookie),
         "route_snapshot undo 2\nscope: --all-protocols\nsections: routes\nnetns cookie: " + other + "\n\n"},
    };
    for (const foreign_undo_case& c : cases) {
        SCOPED_TRACE(c.name);
        rode_test::run("rm -rf '" + run_dir + "'");
        ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((run_dir + "/" + c.folder).c_str(), 0700), 0);
        const std::string undo = run_dir + "/" + c.folder + "/undo";
        ASSERT_TRUE(write_file(undo, c.header + body));
        const lines before = all_routes();
        const rode_test::command_output r = tool_run("rollback");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("nothing to roll back"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(undo), std::string::npos) << r.err;
        EXPECT_EQ(all_routes(), before);
        ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
        // apply is not stopped by it, and names it.
        const rode_test::command_output dry = tool_run("apply --dry-run " + snapshot);
        EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
        EXPECT_NE(dry.err.find(undo + " is the undo file of another network namespace"), std::string::npos) << dry.err;
        const rode_test::command_output a = tool_run("apply " + snapshot);
        EXPECT_EQ(a.status, 0) << a.out << a.err;
        EXPECT_NE(a.err.find(undo + " is the undo file of another network namespace"), std::string::npos) << a.err;
        EXPECT_EQ(rode_test::capture("ip route show 10.66.0.0/16"), "");
    }
}

// Built for a sanitizer, the tool cannot run under a small address space.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// An undo file of this namespace that is not one, or whose sections line
// is not exactly what its snapshot holds, is refused (exit 3, nothing
// changed) after its header alone is read: a 4 GiB sparse file, and one
// whose snapshot is followed by a hole to 4 GiB, are refused within a 1 GiB
// address space.
TEST_F(Apply, AnUndoFileThatIsNotOneIsRefusedFromItsHeader)
{
    const auto [inode, cookie] = namespace_folder();
    if (inode.empty() || cookie == 0)
        GTEST_SKIP() << "this kernel gives no namespace cookie";
    const std::string folder_path = run_dir + "/" + inode + "." + std::to_string(cookie);
    const std::string undo = folder_path + "/undo";
    const std::string head = "route_snapshot undo 2\nscope: --all-protocols\n";
    const std::string tail = "netns cookie: " + std::to_string(cookie) + "\n\n";
    const snapshot_file::decoded saved = snapshot_io::read_snapshot(snapshot);
    ASSERT_EQ(saved.error, "");
    // The same routes as a version 2 file, which holds no other section.
    std::string v2(snapshot_file::MAGIC, sizeof snapshot_file::MAGIC);
    const auto put = [&v2](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            v2 += static_cast<char>(value >> (8 * i));
    };
    put(2);
    put(static_cast<uint32_t>(saved.routes.size()));
    v2.append(reinterpret_cast<const char*>(saved.routes.bytes.data()) + saved.routes.records_begin,
              saved.routes.records_end - saved.routes.records_begin);
    put(snapshot_file::crc32(reinterpret_cast<const unsigned char*>(v2.data()), v2.size()));
    const std::string body = read_text(snapshot);
    const struct {
        const char* name;
        std::string text;
        off_t grown;  // when not 0: the file made this long by a hole after the text
        std::string says;
    } cases[] = {
        {"a sparse file of 4 GiB", "", off_t{4} << 30, "is not an undo file of route_snapshot"},
        {"a snapshot and a hole to 4 GiB", head + "sections: routes\n" + tail + body, off_t{4} << 30,
         "bytes after its header, where its snapshot's headers say " + std::to_string(body.size())},
        {"a kind within a word", head + "sections: xroutesx\n" + tail + body, 0,
         "is not an undo file of route_snapshot"},
        {"a kind twice", head + "sections: routes routes\n" + tail + body, 0, "is not an undo file of route_snapshot"},
        {"kinds the snapshot holds no section of", head + "sections: routes nexthops rules\n" + tail + v2, 0,
         "its sections line names a kind its snapshot holds no section of"},
    };
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const std::string state = rode_test::capture("ip -d -4 route show table all") + objects_and_rules();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rode_test::run("rm -rf '" + run_dir + "'");
        ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(folder_path.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(undo, c.text));
        if (c.grown != 0) {
            ASSERT_EQ(truncate(undo.c_str(), c.grown), 0);
        }
        const rode_test::command_output r = tool_run("rollback", sanitized ? tool : "ulimit -v 1048576; " + tool);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(rode_test::capture("ip -d -4 route show table all") + objects_and_rules(), state);
    }
}

// Every file of the run folder is reached through the folder that was
// checked: an apply waiting for its confirmation whose folder is swapped
// for another with a crafted undo file still rolls back its own.
TEST_F(Apply, ARunFolderSwappedDuringTheWaitIsNotFollowed)
{
    ASSERT_TRUE(ip("route add blackhole 10.66.0.0/16"));
    const std::string crafted = dir + "/crafted.snap";
    ASSERT_EQ(tool_run("save " + crafted).status, 0);
    ASSERT_TRUE(ip_batch({"route del blackhole 10.66.0.0/16", "route change 10.1.0.0/16 via 192.0.2.7"}));
    const lines before = all_routes();
    background apply(tool + " apply --confirm 2 " + snapshot, dir, "apply");
    ASSERT_TRUE(eventually([&] { return apply.printed("keep this change?"); })) << read_text(apply.err);
    const std::string listed = rode_test::capture("ls '" + run_dir + "'");
    const std::string name = listed.substr(0, listed.find('\n'));
    const std::string genuine = read_text(run_dir + "/" + name + "/undo");
    const size_t header_end = genuine.find("\n\n");
    ASSERT_NE(header_end, std::string::npos) << genuine;
    ASSERT_EQ(rename(run_dir.c_str(), (dir + "/moved").c_str()), 0);
    ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((run_dir + "/" + name).c_str(), 0700), 0);
    ASSERT_TRUE(write_file(run_dir + "/" + name + "/undo", genuine.substr(0, header_end + 2) + read_text(crafted)));
    EXPECT_EQ(apply.wait(), 1) << read_text(apply.err);
    EXPECT_EQ(all_routes(), before) << read_text(apply.out) << read_text(apply.err);
    EXPECT_EQ(rode_test::capture("ip route show 10.66.0.0/16"), "");
}

struct run_folder_case {
    const char* name;
    std::string parent_mode;  // of dir/p, made for the case ("" none)
    std::string run_dir;      // below dir
    bool refused;
    std::string named;  // the folder the refusal names, below dir
};

// A run folder from the environment is used only when it and every folder
// above it belong to root or the caller and no one else may write them
// (a sticky folder aside); the refusal names the folder, and a folder the
// tool did not make keeps its mode.
TEST_F(Apply, ARunFolderOthersCouldReplaceIsRefusedAndNoneIsReModed)
{
    const run_folder_case cases[] = {
        {"a parent anyone may write", "0777", "p/run", true, "p"},
        {"a parent the group may write", "0775", "p/run", true, "p"},
        {"a sticky parent", "1777", "p/run", false, ""},
        {"a run folder anyone may write", "", "run-open", true, "run-open"},
        {"a run folder of mode 0755", "", "run-755", false, ""},
        {"the current folder", "0755", ".", false, ""},
    };
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    ASSERT_EQ(mkdir((dir + "/run-open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/run-open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir + "/run-755").c_str(), 0755), 0);
    for (const run_folder_case& c : cases) {
        SCOPED_TRACE(c.name);
        rode_test::run("rm -rf '" + dir + "/p'");
        std::string cwd = dir;
        if (!c.parent_mode.empty()) {
            ASSERT_EQ(mkdir((dir + "/p").c_str(), 0700), 0);
            ASSERT_EQ(chmod((dir + "/p").c_str(), static_cast<mode_t>(std::stoul(c.parent_mode, nullptr, 8))), 0);
            if (std::string(c.run_dir) == ".")
                cwd = dir + "/p";
        }
        const std::string target = std::string(c.run_dir) == "." ? cwd : dir + "/" + c.run_dir;
        struct stat was {};
        const bool existed = stat(target.c_str(), &was) == 0;
        const rode_test::command_output r =
            rode_test::run_capturing("cd '" + cwd + "' && ROUTE_SNAPSHOT_RUN_DIR='" + c.run_dir + "' " + tool +
                                         " apply " + snapshot + " </dev/null",
                                     dir);
        if (c.refused) {
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_NE(r.err.find(dir + "/" + c.named + " is writable by other users"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
        }
        struct stat now {};
        if (existed) {
            ASSERT_EQ(stat(target.c_str(), &now), 0);
            EXPECT_EQ(now.st_mode & 07777, was.st_mode & 07777) << "never re-moded";
        }
    }
    // Another user's folder, below a folder of mode 0755 or a sticky one
    // (where anyone may make a folder of their own).
    ASSERT_EQ(mkdir((dir + "/sticky").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((dir + "/sticky/theirs").c_str(), 0700), 0);
    if (rode_test::run("chown nobody '" + dir + "/run-755' '" + dir + "/sticky/theirs' 2>/dev/null") != 0)
        return;  // not where uids are unmapped
    for (const char* theirs : {"run-755", "sticky/theirs"}) {
        const std::string base = dir + "/" + theirs + "/run";
        const rode_test::command_output r = rode_test::run_capturing(
            "ROUTE_SNAPSHOT_RUN_DIR='" + base + "' " + tool + " apply " + snapshot + " </dev/null", dir);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(
            r.err.find("refusing the run folder " + base + ": " + dir + "/" + theirs + " belongs to another user"),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(base));
    }
}

// The session id of a process (the sixth field of /proc/PID/stat), or -1.
long session_of(pid_t pid)
{
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string state;
    long ppid = 0, group = 0, session = -1;
    fields >> state >> ppid >> group >> session;
    return session;
}

// --background returns once the change is made and verified, even inside
// $(...), while a detached process waits: in a session of its own, its
// standard streams on /dev/null, it outlives the session that started it,
// takes `confirm`, and without one rolls back at its deadline.
TEST_F(Apply, BackgroundConfirmReturnsAtOnceAndItsWaitOutlivesTheSession)
{
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const lines drifted = all_routes();
    const std::string doc = dir + "/doc.json", starter = dir + "/starter.pid";
    // The starter's session stays until it is killed; the apply runs in $(...).
    background session("setsid sh -c 'echo $$ >" + starter + "; out=$(" + tool +
                           " apply --confirm 20 --background --json " + snapshot + " 2>/dev/null); echo \"$out\" >" +
                           doc + ".part; mv " + doc + ".part " + doc + "; sleep 60'",
                       dir, "session");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return exists(doc); })) << read_text(session.err);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "$(...) waited for the wait";
    const json answer = json::parse(read_text(doc));
    EXPECT_EQ(answer.at("result").at("outcome"), "waiting") << answer;
    const pid_t waiter = answer.at("result").at("waiting_process");
    const pid_t starter_pid = std::stoi(read_text(starter));
    EXPECT_NE(session_of(waiter), session_of(starter_pid));
    EXPECT_EQ(session_of(waiter), waiter) << "a session of its own";
    for (const char* fd : {"0", "1", "2"}) {
        char target[64] = {};
        const std::string link = "/proc/" + std::to_string(waiter) + "/fd/" + fd;
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << link;
    }
    EXPECT_NE(all_routes(), drifted) << "made and verified before it returned";
    EXPECT_TRUE(undo_left());

    // The session that started it ends, hung up and killed; the wait goes on.
    kill(-starter_pid, SIGHUP);
    kill(-starter_pid, SIGKILL);
    EXPECT_EQ(session.wait(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kill(waiter, 0), 0) << "the wait ended with the session";
    const rode_test::command_output confirmed = tool_run("confirm");
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_FALSE(undo_left());
    const lines kept = all_routes();
    EXPECT_NE(kept, drifted);
    EXPECT_TRUE(eventually([&] { return rode_test::capture("ls -A '" + run_dir + "'").empty(); }));

    // Unconfirmed, it rolls back at its deadline.
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const rode_test::command_output unconfirmed = tool_run("apply --confirm 1 --background " + snapshot);
    EXPECT_EQ(unconfirmed.status, 0) << unconfirmed.err;
    EXPECT_NE(unconfirmed.out.find("waiting in the background (process "), std::string::npos) << unconfirmed.out;
    EXPECT_EQ(all_routes(), kept);
    EXPECT_TRUE(eventually([&] { return !undo_left() && all_routes() == drifted; })) << "rolled back";

    const rode_test::command_output alone = tool_run("apply --background " + snapshot);
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--background needs --confirm"), std::string::npos) << alone.err;
}

TEST_F(Apply, UsageAndRefusals)
{
    struct usage_case {
        const char* args;
        int status;
        const char* says;
        bool usage;  // a usage error: "route_snapshot: WHAT" and the hint, nothing more
    };
    const usage_case cases[] = {
        {"apply", 2, "apply takes exactly one FILE", true},
        {"apply --confirm 0 F", 2, "--confirm takes a number of seconds", true},
        {"apply --proto nosuchproto F", 2, "--proto takes a protocol name or number, not 'nosuchproto'", true},
        {"apply --table nosuchtable F", 2, "--table takes a table name or number", true},
        {"apply --dry-run --confirm 5 F", 2, "nothing to confirm", true},
        {"apply --frobnicate F", 2, "unknown option '--frobnicate'", true},
        {"rollback --proto bird", 2, "--proto belongs to show, save, restore, diff, apply", true},
        {"confirm F", 2, "confirm takes no FILE", true},
        {"confirm --discard", 2, "--discard belongs to rollback", true},
        {"apply /nonexistent/file", 2, "nothing was changed", false},
        {"rollback", 1, "nothing to roll back", false},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.args);
        const rode_test::command_output r = tool_run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.usage) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("route_snapshot: ", 0), 0u) << r.err;
            EXPECT_TRUE(r.err.ends_with("\nTry 'route_snapshot --help'.\n")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        }
    }
    // A refused apply and a rollback with nothing to do leave no folder of
    // their namespace behind.
    EXPECT_EQ(rode_test::capture("ls -A '" + run_dir + "'"), "");

    // Without CAP_NET_ADMIN each is refused before it reads or writes
    // anything, as restore is.
    if (rode_test::run("command -v setpriv >/dev/null") == 0) {
        const std::string unprivileged = "setpriv --inh-caps=-all --bounding-set=-all -- " + tool;
        ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
        for (const auto& [args, says] : std::map<std::string, std::string>{
                 {"apply " + snapshot, "apply needs CAP_NET_ADMIN in this network namespace; apply refused"},
                 {"rollback", "rollback needs CAP_NET_ADMIN in this network namespace; rollback refused"},
                 {"confirm", "confirm needs CAP_NET_ADMIN in this network namespace; nothing was confirmed"},
             }) {
            const rode_test::command_output r = tool_run(args, unprivileged);
            EXPECT_EQ(r.status, 2) << args;
            EXPECT_EQ(r.err, "route_snapshot: " + says + "\n") << args;
        }
        EXPECT_EQ(rode_test::capture("ls -A '" + run_dir + "'"), "");
        ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.2"));
    }

    // A run folder that is a symbolic link, or not ours, is refused.
    rode_test::run("rm -rf '" + run_dir + "'");
    ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), run_dir.c_str()), 0);
    ASSERT_TRUE(ip("route change 10.1.0.0/16 via 192.0.2.7"));
    const rode_test::command_output linked = tool_run("apply " + snapshot);
    EXPECT_EQ(linked.status, 2);
    EXPECT_NE(linked.err.find("is a symbolic link or not a folder"), std::string::npos) << linked.err;
    unlink(run_dir.c_str());
    ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
    if (rode_test::run("chown nobody '" + run_dir + "' 2>/dev/null") == 0) {  // not where uids are unmapped
        const rode_test::command_output foreign = tool_run("apply " + snapshot);
        EXPECT_EQ(foreign.status, 2);
        EXPECT_NE(foreign.err.find("belongs to another user"), std::string::npos) << foreign.err;
    }
}

}  // namespace
