// SPDX-License-Identifier: MIT
// The rules of one priority as an ordered list (the kernel evaluates them in
// the order they were added) and the kernel's own rules, which it never
// makes again once flushed: restore judges a priority whole and brings the
// default rules back; diff and the drift metrics report a changed order.
// Each case in a namespace of its own, `ip rule` the oracle.
#include "drift_metrics.h"
#include "netns.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;
using rode_test::ip;

// SetUpInNamespace of both fixtures tests this for empty and skips, so no command is ever built
// from an empty path.
const std::string tool = ROUTE_SNAPSHOT_PATH;

// One row drives both TEST_P bodies. The fixture runs `saved`, takes the snapshot, then runs
// `drift`; the restore test reads `restore`, `restore_status` and `restored`, the other test reads
// `diff`.
struct rule_case {
    const char* name;
    lines saved;  // ip commands before the save
    lines drift;  // ip commands after it
    // Each must appear as a whole line somewhere in restore's output; other lines and their order
    // are not checked.
    lines restore;
    int restore_status = 0;
    bool restored = true;  // the rules afterwards are the saved ones; else they are as drifted
    // Compared exactly, in order and number, and also the source of the expected metrics.
    lines diff;            // diff's lines about rules
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of rule_case.
void PrintTo(const rule_case& c, std::ostream* os)
{
    *os << c.name;
}

// X and Y share priority 500, so only the order of adding ranks them. Both must be defined above
// `cases`, whose initializer joins them into its commands.
const std::string X = "pref 500 from 10.0.0.0/8 lookup 100";
const std::string Y = "pref 500 from 10.1.0.0/16 blackhole";

// With X, Y saved, deleting Y leaves X, the start of the saved list, so adding Y at the end gives
// the saved order again. Deleting and adding X instead leaves Y, X: place one holds Y where X was
// saved and place two X where Y was, so both lines fail, the status is 1 and the rules stay as
// drifted.
const std::vector<rule_case> cases = {
    {
        .name = "FlushedDefaultRules",
        .saved = {},
        .drift = {"rule flush"},
        .restore = {"rule 32766: from all lookup main: added", "rule 32767: from all lookup default: added"},
        .diff = {"- rule 32766: from all lookup main", "- rule 32767: from all lookup default"},
    },
    {
        .name = "CutShort",
        .saved = {"rule add " + X, "rule add " + Y},
        .drift = {"rule del " + Y},
        .restore = {"rule 500: from 10.0.0.0/8 lookup 100: already present",
                    "rule 500: from 10.1.0.0/16 blackhole: added"},
        .diff = {"- rule 500: from 10.1.0.0/16 blackhole"},
    },
    {
        .name = "SwappedWithinAPriority",
        .saved = {"rule add " + X, "rule add " + Y},
        .drift = {"rule del " + X, "rule add " + X},
        .restore = {"rule 500: from 10.0.0.0/8 lookup 100: failed: a different rule holds its place: from "
                    "10.0.0.0/8 -> 10.1.0.0/16, table 100 -> (none), action (none) -> blackhole",
                    "rule 500: from 10.1.0.0/16 blackhole: failed: a different rule holds its place: from "
                    "10.1.0.0/16 -> 10.0.0.0/8, table (none) -> 100, action blackhole -> (none)"},
        .restore_status = 1,
        .restored = false,
        .diff = {"~ rule 500: order from 10.0.0.0/8 lookup 100; from 10.1.0.0/16 blackhole -> from 10.1.0.0/16 "
                 "blackhole; from 10.0.0.0/8 lookup 100"},
    },
    {
        .name = "ChangedRule",
        .saved = {"rule add pref 600 lookup 200"},
        .drift = {"rule del pref 600", "rule add pref 600 lookup 201"},
        .restore = {"rule 600: from all lookup 200: failed: a different rule holds its place: table 200 -> 201"},
        .restore_status = 1,
        .restored = false,
        .diff = {"~ rule 600: table 200 -> 201"},
    },
};

// Each test body starts with the kernel already drifted and the snapshot file holding the state
// before that.
class RuleOrder : public KernelTest, public ::testing::WithParamInterface<rule_case> {
protected:
    rode_test::scratch_folder folder;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("rule-order"));
        snapshot = folder.path + "/rules.snap";
        for (const std::string& c : GetParam().saved)
            ASSERT_TRUE(ip(c));
        // Read before the drift commands run, so it is the state that the snapshot is made from.
        saved = rules_now();
        ASSERT_EQ(run_tool("save " + snapshot).status, 0);
        for (const std::string& c : GetParam().drift)
            ASSERT_TRUE(ip(c));
        // What a refused restore has to leave untouched.
        drifted = rules_now();
    }
    rode_test::command_output run_tool(const std::string& args)
    {
        return rode_test::run_capturing(tool + " " + args, folder.path);
    }
    // Compared as text, so two rules that merely trade places already make the strings differ.
    // Without a family option ip lists the IPv4 rules.
    static std::string rules_now() { return rode_test::capture("ip -d rule show"); }
    static lines rule_lines(const std::string& output)
    {
        lines got = rode_test::split_lines(output);
        // Keeps a line with "rule " anywhere in it, since the sign of the change, such as "- " or
        // "~ ", comes first.
        std::erase_if(got, [](const std::string& l) { return l.find("rule ") == std::string::npos; });
        return got;
    }
    std::string saved, drifted;
};

// Not parameterized, because RuleOrder's setup calls GetParam, which a TEST_F has no value for.
// The test does its own saving and drifting.
class RuleOrderApply : public KernelTest {
protected:
    rode_test::scratch_folder folder;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("rule-order-apply"));
        snapshot = folder.path + "/state.snap";
    }
    rode_test::command_output run_tool(const std::string& args)
    {
        // The run folder lies in the scratch folder, so apply's files stay out of the host's. With
        // /dev/null as input, a read from it ends at once instead of waiting.
        return rode_test::run_capturing(
            "ROUTE_SNAPSHOT_RUN_DIR='" + folder.path + "/run' " + tool + " " + args + " </dev/null", folder.path);
    }
};

TEST_P(RuleOrder, RestoreJudgesAPriorityWhole)
{
    const rule_case& c = GetParam();
    const rode_test::command_output restored = run_tool("restore " + snapshot);
    EXPECT_EQ(restored.status, c.restore_status) << restored.out << restored.err;
    const lines got = rode_test::split_lines(restored.out);
    for (const std::string& want : c.restore)
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << "\nin:\n" << restored.out;
    // Checked for failing cases too: a restore that reports a conflict must not have moved or
    // removed a rule.
    EXPECT_EQ(rules_now(), c.restored ? saved : drifted) << restored.out;
}

TEST_P(RuleOrder, DiffAndTheDriftMetricsReportIt)
{
    const rule_case& c = GetParam();
    const rode_test::command_output diff = run_tool("diff " + snapshot);
    // Status 1 is expected in every case, as every case drifts.
    EXPECT_EQ(diff.status, 1) << diff.out << diff.err;
    lines got = rule_lines(diff.out);
    EXPECT_EQ(got, c.diff) << diff.out;
    const rode_test::command_output metrics = run_tool("metrics --against " + snapshot);
    // Takes the case's lines and not `got`, so the metrics are judged apart from what diff
    // printed.
    expect_drift_metrics(metrics.out, "inet", "rules", c.diff);
}

// What the kernel never makes again, apply adds in its default scope: the
// default rules after a flush, a route of protocol kernel that no address
// makes, a connected route deleted while its address stayed.
TEST_F(RuleOrderApply, AddsWhatTheKernelNeverMakesAgain)
{
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    ASSERT_TRUE(ip("route add 10.50.0.0/16 via 10.0.0.2 table 100 proto kernel"));
    const std::string rules = rode_test::capture("ip -d rule show");
    const std::string routes = rode_test::capture("ip -4 -d route show table all");
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    ASSERT_TRUE(ip("rule flush"));
    ASSERT_TRUE(ip("route del 10.50.0.0/16 table 100"));
    ASSERT_TRUE(ip("route del 10.0.0.0/24 dev v0"));

    const rode_test::command_output applied = run_tool("apply " + snapshot);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_EQ(rode_test::capture("ip -d rule show"), rules) << applied.out;
    EXPECT_EQ(rode_test::capture("ip -4 -d route show table all"), routes) << applied.out;
    const rode_test::command_output again = run_tool("apply --dry-run " + snapshot);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// The name becomes part of the test's name, so each must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, RuleOrder, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<rule_case>& p) { return p.param.name; });

}  // namespace
