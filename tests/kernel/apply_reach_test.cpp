// SPDX-License-Identifier: MIT
// apply and its rollback reach every state they start from. Each case is two
// states built by `ip` commands, each in a namespace of its own with v0 at
// 10.0.0.1/24: the file's state F and the live state L. In L's namespace,
// an apply of F left unconfirmed must put L back, an apply of F must reach
// F, and the same the other way; each compared with `ip -d -j` listings of
// routes, nexthop objects and rules.
#include "netns.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using rode_test::ip_batch;
using lines = std::vector<std::string>;

// The build sets this path. An empty path means the tool was not built, and SetUp then skips each
// test.
const std::string tool = ROUTE_SNAPSHOT_PATH;

// Rows of the table below fill this by position, so a new field belongs at the end with a default,
// as changes has. Otherwise the existing rows would shift or stop compiling.
struct reach_case {
    const char* name;
    lines file;       // ip batch lines that make F
    lines live;       // ... and L
    bool reachable;   // false: apply refuses (exit 2) both ways and changes nothing
    int changes = 0;  // when not 0: the changes the apply of F makes
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// reach_case. Without it a failing case would print its parameter as raw bytes instead of its
// name.
void PrintTo(const reach_case& c, std::ostream* os)
{
    *os << c.name;
}

// What `ip -d -j` lists of the IPv4 routes, the nexthop objects and the rules.
std::string listing()
{
    // States are compared as text. The indent of 1 puts values on lines of their own, so a failed
    // EXPECT_EQ can show which lines differ instead of one very long line.
    return rode_test::ip_json("-d -4 route show table all").dump(1) + "\n" +
           rode_test::ip_json("-d nexthop show").dump(1) + "\n" + rode_test::ip_json("-d rule show").dump(1);
}

// Setting up a test enters no namespace; build() does, once per state. The snapshots lie in one
// scratch folder, so a file saved in one namespace can be applied in the next.
class ReachFixture : public ::testing::Test {
protected:
    rode_test::scratch_folder folder;

    void SetUp() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("reach"));
        // The tool inherits this from the environment, so it must be set before the first
        // tool_run. It keeps what the tool writes there inside this test's own folder.
        setenv("ROUTE_SNAPSHOT_RUN_DIR", (folder.path + "/run").c_str(), 1);
    }
    // googletest calls this after a skipped SetUp too; unsetting a variable that was never set
    // does no harm.
    void TearDown() override { unsetenv("ROUTE_SNAPSHOT_RUN_DIR"); }

    rode_test::command_output tool_run(const std::string& args)
    {
        // With /dev/null as its input the tool reads end of file at once, so a question it asks
        // can neither be answered nor hang the test. The arguments go into a shell command
        // unquoted, so a path with spaces would break apart.
        return rode_test::run_capturing(tool + " " + args + " </dev/null", folder.path);
    }

    // A fresh namespace holding `state`, saved to NAME.snap; `shown` gets its listing.
    void build(const lines& state, const std::string& name, std::string& shown)
    {
        // The test stays in the namespace entered here, so whatever follows the last build() call
        // acts on the state built last. A skip inside this function ends only this function, which
        // is why callers look at IsSkipped() themselves.
        RODE_ENTER_PRIVATE_NETNS();
        EXPECT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
        // The state has to be built in full. A failed batch marks the test as failed under the
        // name of the state, and the callers stop before they compare anything.
        EXPECT_TRUE(ip_batch(state)) << name;
        const rode_test::command_output saved = tool_run("save " + folder.path + "/" + name + ".snap");
        EXPECT_EQ(saved.status, 0) << saved.err;
        // The expected text comes from `ip` and not from the tool's own file, so a save that loses
        // something shows up as a difference after the apply.
        shown = listing();
    }
};

// The parameter is added here and not in ReachFixture, so that a plain TEST_F can use the same
// helpers without one.
class ApplyReaches : public ReachFixture, public ::testing::WithParamInterface<reach_case> {};

TEST_P(ApplyReaches, BothWaysAndBack)
{
    const reach_case& c = GetParam();
    std::string file, live;
    build(c.file, "f", file);
    // L has to be built last: the legs below start in its namespace, and F is there only as a
    // file.
    build(c.live, "l", live);
    // The checks in build() are not fatal and a skip there returns only from it, so without this
    // the legs would run on states that were never made.
    if (IsSkipped() || HasFailure())
        return;
    struct leg {
        std::string snap, from, to;
    };
    // The second leg starts where the first ended: once f is applied the namespace lists as
    // `file`, which is therefore the `from` of leg l.
    for (const leg& l : {leg{"f", live, file}, leg{"l", file, live}}) {
        SCOPED_TRACE("apply " + l.snap + ".snap");
        const std::string path = folder.path + "/" + l.snap + ".snap";
        const rode_test::command_output unconfirmed = tool_run("apply --confirm 1 " + path);
        // Exit 1 stands for an apply that was rolled back, exit 2 for one refused before it
        // changed anything.
        EXPECT_EQ(unconfirmed.status, c.reachable ? 1 : 2) << unconfirmed.out << unconfirmed.err;
        if (c.reachable) {
            // The listing alone cannot tell a rollback from an apply that did nothing, so the
            // message is checked as well.
            EXPECT_NE(unconfirmed.out.find("as it was before the apply"), std::string::npos) << unconfirmed.out;
        }
        EXPECT_EQ(listing(), l.from) << unconfirmed.out << unconfirmed.err;
        const rode_test::command_output applied = tool_run("apply " + path);
        EXPECT_EQ(applied.status, c.reachable ? 0 : 2) << applied.out << applied.err;
        EXPECT_EQ(listing(), c.reachable ? l.to : l.from) << applied.out << applied.err;
        // The count holds for the way from L to F only. With changes = 1 the text sought is "1
        // change ", whose trailing space keeps "1 changes" from matching.
        if (c.changes != 0 && l.snap == "f") {
            EXPECT_NE(applied.out.find(std::to_string(c.changes) + (c.changes == 1 ? " change " : " changes ")),
                      std::string::npos)
                << applied.out;
        }
        if (!c.reachable) {
            // The protocol is fixed in this text, so a row marked unreachable has to be blocked by
            // a route of proto ospf.
            EXPECT_NE(applied.err.find("--proto ospf takes it in"), std::string::npos) << applied.err;
            break;  // still in L: there is no way back to try
        }
    }
}

// The kernel keeps a route whose gateway is no longer reachable, but would
// not make it again: its delete goes last, and only once every other step
// got through.
TEST_F(ReachFixture, AStaleRouteIsDeletedLastAndOnlyOnceTheRestSucceeded)
{
    const lines objects = {"nexthop add id 1 via 10.0.0.2 dev v0", "nexthop add id 2 via 10.0.0.3 dev v0"};
    lines file = objects, failing = objects, live = objects;
    file.insert(file.end(), {"nexthop add id 10 group 1/2", "route add 192.168.2.0/24 nhid 10"});
    failing.insert(failing.end(),
                   {"nexthop add id 10 group 1/2", "route add 192.168.2.0/24 nhid 10", "route add 10.0.7.0/24 dev v0",
                    "route add 192.168.7.0/24 via 10.0.7.7", "route del 10.0.7.0/24 dev v0"});
    live.insert(live.end(), {"nexthop add id 10 via 10.0.0.4 dev v0", "route add 192.168.2.0/24 nhid 10",
                             "route add 10.9.0.0/24 dev v0", "route add 198.19.233.0/28 via 10.9.0.5",
                             "route del 10.9.0.0/24 dev v0"});
    std::string file_state, failing_state, live_state;
    build(file, "f", file_state);
    build(failing, "failing", failing_state);
    build(live, "l", live_state);
    if (IsSkipped() || HasFailure())
        return;
    // 192.168.7.0/24 cannot be made here: the apply fails before the delete.
    const rode_test::command_output refused = tool_run("apply " + folder.path + "/failing.snap");
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    // This is what the order protects: had the stale route been deleted before the failure, the
    // rollback could not have made it again and the listing would lack it.
    EXPECT_EQ(listing(), live_state) << refused.out << refused.err;

    // The refused apply left L untouched, so this one starts from the same state without a new
    // build.
    const rode_test::command_output applied = tool_run("apply " + folder.path + "/f.snap");
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_EQ(listing(), file_state);
    const lines out = rode_test::split_lines(applied.out);
    const auto stale = std::find_if(out.begin(), out.end(), [](const std::string& line) {
        return line.starts_with("- 198.19.233.0/28 via 10.9.0.5");
    });
    // Fatal, because the lines below dereference the iterator.
    ASSERT_NE(stale, out.end()) << applied.out;
    EXPECT_NE(stale->find("deleted last"), std::string::npos) << *stale;
    ASSERT_NE(stale + 1, out.end());
    // The line after the stale route's has to be one of the closing remarks. Another change listed
    // there would mean that the delete was not the last step.
    EXPECT_TRUE((stale + 1)->starts_with("left alone") || (stale + 1)->starts_with("undo file")) << applied.out;
}

const reach_case cases[] = {
    {"another_protocols_route_stays_behind_the_first",
     {"route add 10.1.0.0/16 via 10.0.0.2", "route append 10.1.0.0/16 via 10.0.0.3 proto ospf",
      "route append 10.1.0.0/16 via 10.0.0.4"},
     {"route add 10.1.0.0/16 via 10.0.0.2 mtu 1400", "route append 10.1.0.0/16 via 10.0.0.3 proto ospf",
      "route append 10.1.0.0/16 via 10.0.0.4"},
     true},
    {"another_protocols_route_between_routes_that_swap",
     {"route add 10.1.0.0/16 via 10.0.0.2", "route append 10.1.0.0/16 via 10.0.0.3 proto ospf",
      "route append 10.1.0.0/16 via 10.0.0.4"},
     {"route add 10.1.0.0/16 via 10.0.0.4", "route append 10.1.0.0/16 via 10.0.0.3 proto ospf",
      "route append 10.1.0.0/16 via 10.0.0.2"},
     true},
    {"another_protocols_route_first_stays_first",
     {"route add 10.1.0.0/16 via 10.0.0.3 proto ospf", "route append 10.1.0.0/16 via 10.0.0.2"},
     {"route add 10.1.0.0/16 via 10.0.0.3 proto ospf", "route append 10.1.0.0/16 via 10.0.0.4",
      "route append 10.1.0.0/16 via 10.0.0.5"},
     true},
    {"routes_in_front_of_another_protocols_go_and_come",
     {"route add 10.1.0.0/16 via 10.0.0.7", "route append 10.1.0.0/16 via 10.0.0.3 proto ospf"},
     {"route add 10.1.0.0/16 via 10.0.0.2", "route append 10.1.0.0/16 via 10.0.0.4",
      "route append 10.1.0.0/16 via 10.0.0.3 proto ospf"},
     true},
    {"a_route_between_two_of_another_protocol_cannot_change",
     {"route add 10.1.0.0/16 via 10.0.0.2", "route append 10.1.0.0/16 via 10.0.0.3 proto ospf",
      "route append 10.1.0.0/16 via 10.0.0.5", "route append 10.1.0.0/16 via 10.0.0.6 proto ospf"},
     {"route add 10.1.0.0/16 via 10.0.0.2", "route append 10.1.0.0/16 via 10.0.0.3 proto ospf",
      "route append 10.1.0.0/16 via 10.0.0.9", "route append 10.1.0.0/16 via 10.0.0.6 proto ospf"},
     false},
    {"metrics_set_and_cleared",
     {"route add 192.168.12.0/24 via 10.0.0.3 dev v0 mtu 1450"},
     {"route add 192.168.12.0/24 via 10.0.0.2", "route append 192.168.12.0/24 via 10.0.0.3"},
     true},
    {"metrics_of_a_later_route",
     {"route add 192.168.12.0/24 via 10.0.0.2", "route append 192.168.12.0/24 via 10.0.0.3 advmss 1300 mtu 1450"},
     {"route add 192.168.12.0/24 via 10.0.0.2", "route append 192.168.12.0/24 via 10.0.0.3 mtu 1450"},
     true},
    {"a_place_of_its_own_per_tos",
     {"route add 192.168.20.0/24 tos 0x10 via 10.0.0.2", "route add 192.168.20.0/24 via 10.0.0.3"},
     {"route add 192.168.20.0/24 tos 0x10 via 10.0.0.4", "route add 192.168.20.0/24 via 10.0.0.3",
      "route append 192.168.20.0/24 tos 0x10 via 10.0.0.2"},
     true},
    {"one_prepend_where_any_new_gateway_route_is_refused",
     {"route add 192.168.4.0/24 via 10.0.0.205", "route prepend 192.168.4.0/24 dev v0",
      "rule add prio 17264 blackhole"},
     {"route add 192.168.4.0/24 via 10.0.0.205", "rule add prio 17264 blackhole"},
     true,
     1},
    {"an_object_changed_alone",
     {"nexthop add id 13 via 10.0.0.2 dev v0", "route add blackhole 192.168.5.0/24",
      "route append 192.168.5.0/24 nhid 13"},
     {"nexthop add id 13 via 192.0.2.48 dev v0 onlink", "route add blackhole 192.168.5.0/24",
      "route append 192.168.5.0/24 nhid 13"},
     true,
     1},
    {"a_route_through_a_blackhole_object_goes",
     {"nexthop add id 2 blackhole", "nexthop add id 10 group 2"},
     {"nexthop add id 2 blackhole", "nexthop add id 10 group 2", "route add 172.16.1.0/24 table 200 nhid 2",
      "route add 172.16.2.0/24 nhid 10"},
     true},
    {"an_object_that_turns_into_a_group",
     {"nexthop add id 1 via 10.0.0.2 dev v0", "nexthop add id 2 via 10.0.0.3 dev v0", "nexthop add id 10 group 1/2",
      "route add 192.168.2.0/24 nhid 10", "route add 192.168.3.0/24 via 10.0.0.9",
      "route append 192.168.3.0/24 nhid 10"},
     {"nexthop add id 1 via 10.0.0.2 dev v0", "nexthop add id 2 via 10.0.0.3 dev v0",
      "nexthop add id 10 via 10.0.0.4 dev v0", "route add 192.168.2.0/24 nhid 10",
      "route add 192.168.3.0/24 via 10.0.0.9", "route append 192.168.3.0/24 nhid 10"},
     true},
    {"a_group_that_turns_resilient",
     {"nexthop add id 1 via 10.0.0.2 dev v0", "nexthop add id 2 via 10.0.0.3 dev v0",
      "nexthop add id 10 group 1/2 type resilient buckets 8", "route add 192.168.2.0/24 nhid 10"},
     {"nexthop add id 1 via 10.0.0.2 dev v0", "nexthop add id 2 via 10.0.0.3 dev v0", "nexthop add id 10 group 1/2",
      "route add 192.168.2.0/24 nhid 10"},
     true},
    {"a_prohibit_rule_in_the_way_of_a_gateway_route",
     {"route add 192.168.3.0/24 via 10.0.0.57"},
     {"rule add prio 1653 not to 172.20.106.0/24 prohibit"},
     true},
    {"a_gateway_reachable_through_a_rule_the_file_adds",
     {"route add 10.20.0.0/24 dev v0 table 100", "rule add prio 100 lookup 100",
      "route add 192.168.3.0/24 via 10.20.0.5 dev v0"},
     {},
     true},
    {"an_object_whose_gateway_a_route_of_the_file_makes_reachable",
     {"route add 10.9.1.0/24 dev v0", "nexthop add id 651 via 10.9.1.93 dev v0"},
     {},
     true},
    {"a_route_to_a_link_that_turns_unreachable_after_the_route_through_it",
     {"route add 10.9.2.0/24 dev v0", "route add 198.18.158.0/24 via 10.9.2.152",
      "route replace unreachable 10.9.2.0/24"},
     {"route add 10.9.2.0/24 dev v0"},
     true},
    {"rules_of_one_priority_reordered_and_changed",
     {"rule add prio 500 from 10.0.0.0/8 lookup 100", "rule add prio 500 from 10.1.0.0/16 blackhole",
      "rule add prio 600 lookup 200"},
     {"rule add prio 500 from 10.1.0.0/16 blackhole", "rule add prio 500 from 10.0.0.0/8 lookup 100",
      "rule add prio 600 lookup 201"},
     true},
    {"multipath_routes_with_equal_first_nexthops",
     {"route add 192.168.8.0/24 nexthop via 10.0.0.73 weight 10 nexthop via 10.0.0.42 weight 1"},
     {"route add 192.168.8.0/24 nexthop via 10.0.0.73 weight 10 nexthop via 10.0.0.42 weight 1",
      "route append 192.168.8.0/24 nexthop via 10.0.0.73 weight 10 nexthop via 10.0.0.42 weight 5"},
     true},
    {"multipath_routes_with_equal_first_nexthops_reordered",
     {"route add 192.168.8.0/24 nexthop via 10.0.0.73 weight 10 nexthop via 10.0.0.42 weight 5",
      "route append 192.168.8.0/24 nexthop via 10.0.0.73 weight 10 nexthop via 10.0.0.42 weight 1"},
     {"route add 192.168.8.0/24 nexthop via 10.0.0.73 weight 10 nexthop via 10.0.0.42 weight 1",
      "route append 192.168.8.0/24 nexthop via 10.0.0.73 weight 10 nexthop via 10.0.0.42 weight 5"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ApplyReaches, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<reach_case>& param) {
                             // The name becomes part of the test's name, so it has to be unique
                             // and hold only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

}  // namespace
