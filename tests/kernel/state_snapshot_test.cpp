// SPDX-License-Identifier: MIT
// route_snapshot with nexthop objects and policy rules, in private
// namespaces: one save and one restore bring back the routes, the objects
// they use and the rules that lead to their tables, exactly as ip shows
// them; an unchanged host gets "already present" for everything; a
// different object under a saved id fails with what differs; the dry run
// checks every nhid against the file and the host; and a file without the
// sections leaves the host's objects and rules alone.
#include "netns.h"
#include "route_payload_builder.h"
#include "kinds/state_sections.h"
#include "netlink/netlink.h"
#include "snapshot/file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using outcome = rode_test::command_output;
using rode_test::ip;
using rode_test::ip_json;
using rode_test::split_lines;

const std::string tool = ROUTE_SNAPSHOT_PATH;

// Objects of each kind and routes that use them, a wg-quick rule set, and
// rules with every selector (the uid range 0-0: in a user namespace the
// kernel takes only mapped uids).
const char* const host_commands[] = {
    "-6 addr add 2001:db8::1/64 dev v0 nodad",
    "nexthop add id 1 via 192.0.2.2 dev v0",
    "nexthop add id 2 via 198.18.0.2 dev v1 proto static",
    "nexthop add id 3 via 2001:db8::2 dev v0",
    "nexthop add id 4 blackhole",
    "nexthop add id 10 group 1/2,3",
    "nexthop add id 11 group 1/2 type resilient buckets 16 idle_timer 50 unbalanced_timer 100",
    "route add 10.30.0.0/16 nhid 10",
    "route add 10.31.0.0/16 nhid 11 metric 5",
    "route add 10.32.0.0/16 nhid 4",
    "route add 10.33.0.0/16 nhid 1 table 51820",
    "route add default dev v1 table 51820",
    "rule add not fwmark 51820 table 51820",
    "rule add table main suppress_prefixlength 0",
    ("rule add pref 100 from 10.0.0.0/8 to 192.168.1.0/24 iif v0 oif v1 fwmark 0x10/0xff tos 0x10 ipproto tcp "
     "sport 1000-2000 dport 80 uidrange 0-0 table 100 proto static"),
    "rule add pref 101 dsfield 0x08 goto 200",
    // Actions that drop only what they select: the kernel's own lookups of
    // gateways go through the rules too.
    "rule add pref 102 to 10.97.0.0/16 blackhole",
    "rule add pref 103 not from 1.2.3.0/24 to 10.98.0.0/16 unreachable",
    "rule add pref 104 to 10.99.0.0/16 prohibit",
    "rule add pref 105 l3mdev",
    "rule add pref 106 lookup 7 realms 3/4 suppress_ifgroup 3",
    "rule add pref 107 tun_id 5 lookup 8",
    "rule add pref 200 lookup 10",
};

class StateSnapshot : public KernelTest {
protected:
    rode_test::scratch_folder folder;  // removed with the fixture
    std::string dir;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("state-snapshot"));
        dir = folder.path;
        snapshot = dir + "/state.snap";
        ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
        ASSERT_TRUE(rode_test::add_veth("v1", "198.18.0.1/24"));
        for (const char* command : host_commands)
            ASSERT_TRUE(ip(command));
    }
    outcome run_tool(const std::string& args) { return rode_test::run_capturing(tool + " " + args, dir); }

    struct state {
        json routes, nexthops, rules;
        bool operator==(const state&) const = default;
    };
    static state now()
    {
        // IPv4 routes alone: the IPv6 routes of the links' link-local
        // addresses appear on their own, whenever a link comes up.
        return {ip_json("-4 -d route show table all"), ip_json("-d nexthop show"), ip_json("-d rule show")};
    }

    // Every route but the kernel's, every object, every rule but the kernel's three.
    static void flush_all_but_the_kernels()
    {
        ASSERT_TRUE(ip("nexthop flush"));
        for (const char* proto : {"boot", "static"})
            ASSERT_TRUE(ip("-4 route flush table all proto " + std::string(proto)));
        for (const json& rule : ip_json("-d rule show")) {
            if (rule.value("protocol", "") != "kernel") {
                ASSERT_TRUE(ip("rule del pref " + std::to_string(rule.at("priority").get<unsigned>())));
            }
        }
    }
};

TEST_F(StateSnapshot, OneRestoreBringsBackRoutesObjectsAndRules)
{
    const state before = now();
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    flush_all_but_the_kernels();
    ASSERT_NE(now(), before);

    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    const state after = now();
    EXPECT_EQ(after.routes, before.routes) << restored.out;
    EXPECT_EQ(after.nexthops, before.nexthops) << restored.out;
    EXPECT_EQ(after.rules, before.rules) << restored.out;
    EXPECT_NE(restored.out.find("nexthop id 10 group 1/2,3: added\n"), std::string::npos) << restored.out;
    EXPECT_NE(restored.out.find("rule 32765: not from all fwmark 0xca6c lookup 51820: added\n"), std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find("rule 32766: from all lookup main: already present\n"), std::string::npos)
        << restored.out;

    // The same file onto the host as it is now: everything is there already.
    const outcome again = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(again.status, 0) << again.out;
    for (const std::string& line : split_lines(again.out)) {
        const bool summary = line.starts_with("nexthop objects: 0 added,") || line.starts_with("rules: 0 added,") ||
                             line.starts_with("0 added,");
        EXPECT_TRUE(summary || line.ends_with(": already present") || line.ends_with(": left to the kernel")) << line;
    }
    EXPECT_EQ(now(), before);
    const outcome dry = run_tool("restore -4 --dry-run " + snapshot);
    EXPECT_EQ(dry.status, 0) << dry.out;
    const outcome diff = run_tool("diff " + snapshot);
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(diff.out, "");
}

// The objects with a gateway need the connected routes to it: with those
// gone as well, one restore that sends the kernel's routes too brings back
// the connected routes, then the objects, then the routes that use them.
TEST_F(StateSnapshot, OneRestoreAlsoAfterTheConnectedRoutesAreGone)
{
    const state before = now();
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    flush_all_but_the_kernels();
    ASSERT_TRUE(ip("-4 route flush table main"));
    ASSERT_TRUE(ip_json("-4 route show table main").empty());

    const outcome restored = run_tool("restore -4 --include-kernel " + snapshot);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(now(), before) << restored.out;
    const size_t connected = restored.out.find("192.0.2.0/24 dev v0 proto kernel scope link src 192.0.2.1: added\n");
    const size_t object = restored.out.find("nexthop id 1 via 192.0.2.2 dev v0 scope link: added\n");
    ASSERT_NE(connected, std::string::npos) << restored.out;
    ASSERT_NE(object, std::string::npos) << restored.out;
    EXPECT_LT(connected, object) << restored.out;
}

// The host changes between restore's reading of it and its requests: an
// object made meanwhile under a saved id fails, and is not replaced; a rule
// made meanwhile just like a saved one is already present, and is not added
// a second time.
TEST_F(StateSnapshot, WhatTheHostMadeAfterTheReadingIsNeverReplacedOrAddedTwice)
{
    const auto name_of = [](uint32_t index) {
        thread_local char name[IF_NAMESIZE];
        return if_indextoname(index, name) != nullptr ? std::string_view(name) : std::string_view();
    };
    const auto index_of = [](std::string_view name) { return if_nametoindex(std::string(name).c_str()); };
    ASSERT_TRUE(ip("nexthop add id 20 dev v0"));
    ASSERT_TRUE(ip("rule add pref 300 lookup 30"));
    const state_sections::live_state saved = state_sections::read_live(name_of);
    ASSERT_EQ(saved.error, "");
    ASSERT_TRUE(ip("nexthop del id 20"));
    ASSERT_TRUE(ip("rule del pref 300"));
    const state_sections::live_state read = state_sections::read_live(name_of);
    ASSERT_EQ(read.error, "");
    ASSERT_TRUE(ip("nexthop add id 20 dev v1"));
    ASSERT_TRUE(ip("rule add pref 300 lookup 30"));

    std::vector<nexthop_object::object> object;
    for (const nexthop_object::object& o : saved.nexthops)
        if (o.id == 20)
            object.push_back(o);
    std::vector<policy_rule::rule> rule;
    for (const policy_rule::rule& r : saved.rules)
        if (r.priority == 300)
            rule.push_back(r);
    ASSERT_EQ(object.size(), 1U);
    ASSERT_EQ(rule.size(), 1U);
    rtnl::open_failure failure;
    const rtnl::socket_owner socket(rtnl::open_socket(&failure));
    ASSERT_GE(socket.fd, 0);
    char* text = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&text, &len);
    const state_sections::totals objects =
        state_sections::restore_objects(object, read.nexthops, index_of, socket.fd, out);
    const state_sections::totals rules = state_sections::restore_rules(rule, read.rules, socket.fd, out);
    std::fclose(out);
    const std::string said(text, len);
    std::free(text);

    EXPECT_EQ(said,
              "nexthop id 20 dev v0 scope host: failed: File exists\n"
              "rule 300: from all lookup 30: already present\n");
    EXPECT_EQ(objects.failed, 1U);
    EXPECT_EQ(objects.added, 0U);
    EXPECT_EQ(rules.present, 1U);
    EXPECT_EQ(rules.failed, 0U);
    EXPECT_EQ(rules.added, 0U);
    EXPECT_EQ(rode_test::capture("ip nexthop show id 20"), "id 20 dev v1 scope host \n");
    EXPECT_EQ(rode_test::capture("ip rule show pref 300"), "300:\tfrom all lookup 30\n");
}

TEST_F(StateSnapshot, DiffNamesChangedAddedAndRemovedObjectsAndRules)
{
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    // onlink: with the rules in place the kernel's check of a gateway looks in table 51820 first.
    ASSERT_TRUE(ip("nexthop replace id 2 via 198.18.0.3 dev v1 onlink proto static"));
    ASSERT_TRUE(ip("nexthop add id 20 blackhole"));
    ASSERT_TRUE(ip("rule del pref 200"));
    ASSERT_TRUE(ip("rule add pref 200 lookup 12"));
    ASSERT_TRUE(ip("rule del pref 102"));
    ASSERT_TRUE(ip("rule add pref 300 from 10.9.0.0/16 lookup 9"));
    const outcome diff = run_tool("diff " + snapshot);
    EXPECT_EQ(diff.status, 1);
    for (const char* line :
         {"~ nexthop id 2: gateway 198.18.0.2 -> 198.18.0.3, flags (none) -> onlink\n", "+ nexthop id 20 blackhole\n",
          "~ rule 200: table 10 -> 12\n", "- rule 102: from all to 10.97.0.0/16 blackhole\n",
          "+ rule 300: from 10.9.0.0/16 lookup 9\n"})
        EXPECT_NE(diff.out.find(line), std::string::npos) << line << "in:\n" << diff.out;
    const outcome as_json = run_tool("diff --json " + snapshot);
    EXPECT_EQ(as_json.status, 1);
    bool found = false;
    for (const json& c : json::parse(as_json.out))
        if (c.value("rule", "") == "rule 200") {
            found = true;
            EXPECT_EQ(c.at("change"), "~");
            EXPECT_EQ(c.at("priority"), 200);
            EXPECT_EQ(c.at("differences"), json::parse(R"([{"what":"table","file":"10","live":"12"}])"));
        }
    EXPECT_TRUE(found) << as_json.out;

    // A different object under a saved id is a failure that names the difference; nothing is replaced.
    const outcome restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 1);
    EXPECT_NE(
        restored.out.find("nexthop id 2 via 198.18.0.2 dev v1 scope link proto static: failed: a different "
                          "nexthop object holds id 2: gateway 198.18.0.2 -> 198.18.0.3, flags (none) -> onlink\n"),
        std::string::npos)
        << restored.out;
    EXPECT_EQ(ip_json("nexthop show id 2").at(0).at("gateway"), "198.18.0.3");
}

TEST_F(StateSnapshot, ShowListsObjectsAndRulesAsIpDoes)
{
    // Both families: the IPv6 rules under a heading of their own, in JSON
    // each rule with its family; -4 and -6 take one.
    const std::string rules4 = rode_test::capture("ip -4 rule show | sed 's/ *$//'"),
                      rules6 = rode_test::capture("ip -6 rule show | sed 's/ *$//'");
    for (const auto& [args, listed] :
         {std::pair<std::string, std::string>{"show rules", rules4 + "\nIPv6 rules:\n" + rules6},
          {"show -4 rules", rules4},
          {"show -6 rules", rules6}}) {
        const outcome rules = run_tool(args);
        EXPECT_EQ(rules.status, 0);
        EXPECT_EQ(rules.out, listed) << args;
    }
    const outcome all = run_tool("show all --json");
    EXPECT_EQ(all.status, 0);
    const json parsed = json::parse(all.out);
    json rules_of_ip = json::array();
    for (const char* family : {"inet", "inet6"})
        for (json r : ip_json(std::string(family == std::string("inet") ? "-4" : "-6") + " -d rule show")) {
            r["kind"] = "rule";  // every object says what it is and its family; the rest is ip's
            r["family"] = family;
            rules_of_ip.push_back(r);
        }
    EXPECT_EQ(parsed.at("rules"), rules_of_ip);
    for (const char* section : {"routes", "nexthops"})
        for (const json& item : parsed.at(section))
            EXPECT_EQ(item.at("kind"), section == std::string("routes") ? "route" : "nexthop") << item;
    EXPECT_EQ(parsed.at("nexthops").size(), ip_json("nexthop show").size());
    // -4 and -6 take the objects of one family, as ip -4 and -6 list them,
    // and the groups of their members (here 10 and 11, both of IPv4 objects).
    for (const auto& [family, groups] : {std::pair<std::string, std::vector<int>>{"-4", {10, 11}}, {"-6", {}}}) {
        std::vector<int> listed, expected = groups;
        for (const json& o : json::parse(run_tool("show " + family + " nexthops --json").out))
            listed.push_back(o.at("id").get<int>());
        for (const json& o : ip_json(family + " nexthop show"))
            expected.push_back(o.at("id").get<int>());
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << family;
    }
    // IPv4 alone: an IPv6 link-local route can appear between two readings,
    // once a link's duplicate address detection ends.
    size_t routes4 = 0;
    for (const json& route : parsed.at("routes"))
        routes4 += route.at("family") == "inet" ? 1U : 0U;
    EXPECT_EQ(routes4, ip_json("-4 route show table all").size());
    const outcome text = run_tool("show all");
    for (const char* heading : {"Routes:\n", "\nNexthop objects:\n", "\nRules:\n"})
        EXPECT_NE(text.out.find(heading), std::string::npos) << heading;
}

// A file that holds routes only (as versions 1 and 2 do): the dry run checks
// each nhid against the host, and nothing about the host's objects or rules
// shows as a change.
TEST_F(StateSnapshot, AFileWithoutTheSectionsLeavesObjectsAndRulesAlone)
{
    snapshot_file::route_records routes;
    const auto route = [&](uint8_t dst_len, uint32_t dst, uint32_t nhid) {
        routes.append(rode_test::payload_builder(dst_len).u32(RTA_DST, htonl(dst)).u32(RTA_NH_ID, nhid).bytes, {});
    };
    route(16, 0x0A2A0000u, 10);  // 10.42.0.0/16 nhid 10: the host has it
    route(16, 0x0A2B0000u, 77);  // 10.43.0.0/16 nhid 77: nobody has it
    const std::vector<unsigned char> bytes = snapshot_file::encode(std::move(routes));
    std::ofstream(snapshot, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const outcome dry = run_tool("restore -4 --dry-run " + snapshot);
    EXPECT_EQ(dry.status, 1) << dry.out;
    EXPECT_NE(dry.out.find("would add 10.42.0.0/16 nhid 10\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("10.43.0.0/16 nhid 77: would fail: nexthop object 77 does not exist\n"), std::string::npos)
        << dry.out;
    EXPECT_EQ(dry.out.find("rule"), std::string::npos) << dry.out;
    const outcome diff = run_tool("diff " + snapshot);
    EXPECT_EQ(diff.out.find("nexthop id"), std::string::npos) << diff.out;
    EXPECT_EQ(diff.out.find("rule"), std::string::npos) << diff.out;
}

}  // namespace
