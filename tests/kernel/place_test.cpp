// SPDX-License-Identifier: MIT
// The cases of place_cases.h against the live kernel, each in a namespace
// of its own: restore adds to a place only when the host holds the file's
// place cut short, and diff compares a place as an ordered list.
#include "drift_metrics.h"
#include "netns.h"
#include "text_match.h"
#include "place_cases.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using place_cases::lines;
using place_cases::place_case;
using rode_test::ip;

const std::string tool = ROUTE_SNAPSHOT_PATH;

// `ip -4 route show 10.9.0.0/16`, a line a route, without trailing blanks.
lines place_now()
{
    lines out = rode_test::split_lines(rode_test::capture("ip -4 route show 10.9.0.0/16"));
    for (std::string& l : out)
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
    return out;
}

std::string joined(const lines& l)
{
    std::string text;
    for (const std::string& s : l)
        text += s + "\n";
    return text;
}

class Place : public KernelTest, public ::testing::WithParamInterface<place_case> {
protected:
    rode_test::scratch_folder folder;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("place"));
        snapshot = folder.path + "/place.snap";
        for (const std::string& c : place_cases::place_host_commands)
            ASSERT_TRUE(ip(c));
        for (const std::string& c : GetParam().saved)
            ASSERT_TRUE(ip(c));
        ASSERT_EQ(run_tool("save " + snapshot).status, 0);
        for (const std::string& c : GetParam().drift)
            ASSERT_TRUE(ip(c));
    }
    rode_test::command_output run_tool(const std::string& args)
    {
        return rode_test::run_capturing(tool + " " + args, folder.path);
    }
    // Every expected line is one of the output's, in the expected order.
    static void expect_lines(const std::string& output, const lines& expected)
    {
        const lines got = rode_test::split_lines(output);
        auto at = got.begin();
        for (const std::string& want : expected) {
            at = std::find(at, got.end(), want);
            EXPECT_NE(at, got.end()) << "missing (or out of order): " << want << "\nin:\n" << output;
            if (at == got.end())
                return;
        }
    }
};

TEST_P(Place, RestoreJudgesThePlaceWhole)
{
    const place_case& c = GetParam();
    const rode_test::command_output dry = run_tool("restore --dry-run " + snapshot);
    const rode_test::command_output restored = run_tool("restore " + snapshot);
    EXPECT_EQ(restored.status, c.restore_status) << restored.out << restored.err;
    expect_lines(restored.out, c.restore);
    EXPECT_EQ(joined(place_now()), joined(c.after_restore)) << restored.out;
    // The dry run says the same of each route, and ends the same way.
    EXPECT_EQ(dry.status, c.restore_status) << dry.out << dry.err;
    const std::string dry_words = rode_test::without_index_marks(dry.out);
    for (std::string line : c.restore) {
        if (line.ends_with(": added"))
            line = "would add " + line.substr(0, line.size() - 7);
        else if (line.ends_with(": already present"))
            line = "would keep " + line;
        else if (const size_t f = line.find(": failed: "); f != std::string::npos)
            line = line.substr(0, f) + ": would fail: " + line.substr(f + 10);
        expect_lines(dry_words, {line});
    }
}

TEST_P(Place, DiffComparesThePlaceAsAnOrderedList)
{
    const place_case& c = GetParam();
    const rode_test::command_output diff = run_tool("diff " + snapshot);
    EXPECT_EQ(diff.status, c.diff_status) << diff.out << diff.err;
    const lines got = rode_test::split_lines(diff.out);
    lines place;
    std::copy_if(got.begin(), got.end(), std::back_inserter(place),
                 [](const std::string& l) { return l.find("10.9.0.0/16") != std::string::npos; });
    EXPECT_EQ(joined(place), joined(c.diff));

    // The drift metrics count the same changes.
    const rode_test::command_output metrics = run_tool("metrics --against " + snapshot);
    EXPECT_EQ(metrics.status, 0) << metrics.err;
    expect_drift_metrics(metrics.out, "inet", "routes", c.diff);
}

INSTANTIATE_TEST_SUITE_P(Cases, Place, ::testing::ValuesIn(place_cases::cases()),
                         [](const ::testing::TestParamInfo<place_case>& p) { return p.param.name; });

}  // namespace
