// SPDX-License-Identifier: MIT
// Routes through nexthop objects, in private namespaces: such a route is
// its own attributes and the object's id. What the kernel dumps on it from
// the object (gateway, device, multipath, encap) is neither sent back nor
// compared, so a route through an object with an encap comes back with
// restore and apply, a changed object is one change in diff, in the drift
// metrics and in restore's verdicts, and show --json gives the object as
// `ip -d -j` does (nh_info).
#include "netns.h"
#include "text_match.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using rode_test::ip;

const std::string tool = ROUTE_SNAPSHOT_PATH;

class ObjectRoutes : public KernelTest {
protected:
    rode_test::scratch_folder folder;
    std::string snapshot;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("object-routes"));
        snapshot = folder.path + "/state.snap";
        ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
        for (const char* c : {
                 "nexthop add id 1 via 192.0.2.2 dev v0",
                 "nexthop add id 2 encap ip id 5 dst 198.51.100.9 via 192.0.2.3 dev v0",
                 "nexthop add id 3 group 1/2",
                 "route add 10.30.0.0/16 nhid 1",
                 "route add 10.31.0.0/16 nhid 2",
                 "route add 10.32.0.0/16 nhid 3 table 100",
                 "route add 10.33.0.0/16 nhid 1 metric 7",
             })
            ASSERT_TRUE(ip(c));
        ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    }
    rode_test::command_output run_tool(const std::string& args)
    {
        return rode_test::run_capturing(
            "ROUTE_SNAPSHOT_RUN_DIR='" + folder.path + "/run' " + tool + " " + args + " </dev/null", folder.path);
    }
    static std::string object_routes() { return rode_test::capture("ip -4 -d route show table all | grep nhid"); }
    static void remove_object_routes()
    {
        for (const char* c : {"route del 10.30.0.0/16 nhid 1", "route del 10.31.0.0/16 nhid 2",
                              "route del 10.32.0.0/16 nhid 3 table 100", "route del 10.33.0.0/16 nhid 1 metric 7"})
            ASSERT_TRUE(ip(c));
    }
};

TEST_F(ObjectRoutes, RoutesThroughAnEncapObjectComeBackWithRestoreAndApply)
{
    const std::string before = object_routes();
    ASSERT_NE(before.find("encap ip id 5"), std::string::npos) << before;
    for (const char* command : {"restore ", "apply "}) {
        SCOPED_TRACE(command);
        remove_object_routes();
        // Named by its own attributes and the id, as it is sent.
        const rode_test::command_output diff = run_tool("diff " + snapshot);
        EXPECT_NE(diff.out.find("- 10.31.0.0/16 nhid 2\n"), std::string::npos) << diff.out;
        const rode_test::command_output done = run_tool(command + snapshot);
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        EXPECT_EQ(object_routes(), before) << done.out;
    }
}

TEST_F(ObjectRoutes, AChangedObjectIsOneChange)
{
    ASSERT_TRUE(ip("nexthop replace id 1 via 192.0.2.9 dev v0"));
    const rode_test::command_output diff = run_tool("diff " + snapshot);
    EXPECT_EQ(diff.status, 1) << diff.err;
    EXPECT_EQ(diff.out, "~ nexthop id 1: gateway 192.0.2.2 -> 192.0.2.9\n");

    const rode_test::command_output metrics = run_tool("metrics --against " + snapshot);
    for (const char* series : {"_drift{family=\"inet\",section=\"routes\",kind=\"changed\"} 0\n",
                               "_drift{section=\"nexthops\",kind=\"changed\"} 1\n"})
        EXPECT_NE(metrics.out.find(series), std::string::npos) << series << "in:\n" << metrics.out;

    // The routes are already present; the object is the one failure.
    const rode_test::command_output restored = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(restored.status, 1) << restored.out;
    for (const char* line :
         {"10.30.0.0/16 nhid 1: already present\n", "10.33.0.0/16 nhid 1 metric 7: already present\n",
          "nexthop id 1 via 192.0.2.2 dev v0 scope link: failed: a different nexthop object holds "
          "id 1: gateway 192.0.2.2 -> 192.0.2.9\n",
          "nexthop objects: 0 added, 2 already present, 1 failed\n"})
        EXPECT_NE(restored.out.find(line), std::string::npos) << line << "in:\n" << restored.out;
    const std::string summary = rode_test::split_lines(restored.out).back();
    EXPECT_TRUE(summary.starts_with("0 added, ") && summary.ends_with(", 0 failed, 0 not added")) << summary;
}

TEST_F(ObjectRoutes, ShowJsonHasTheObjectAsIpDoes)
{
    const rode_test::command_output shown = run_tool("show --json");
    ASSERT_EQ(shown.status, 0) << shown.err;
    // By object, table and metric: ip's words of an encap repeat "dst" and "id".
    const auto key = [](const json& r) {
        return std::to_string(r.at("nhid").get<unsigned>()) + " " + r.value("table", "main") + " " +
               std::to_string(r.value("metric", 0u));
    };
    std::map<std::string, json> ours;
    for (const json& r : json::parse(shown.out))
        if (r.contains("nhid"))
            ours[key(r)] = r;
    size_t compared = 0;
    for (const json& theirs : rode_test::ip_json("-4 -d route show table all")) {
        if (!theirs.contains("nhid"))
            continue;
        const auto found = ours.find(key(theirs));
        ASSERT_NE(found, ours.end()) << theirs.dump();
        // The object as show lists objects: an encap's arguments apart, in
        // encap_args, where ip's words repeat keys (the last one wins).
        json object = found->second.at("nh_info");
        EXPECT_EQ(object.value("kind", ""), "nexthop") << object;  // which ip does not print
        object.erase("kind");
        if (object.contains("encap_args")) {
            const json args = object.at("encap_args");
            object.erase("encap_args");
            object.update(args);
        }
        EXPECT_EQ(object, theirs.at("nh_info")) << theirs.dump();
        ++compared;
    }
    EXPECT_EQ(compared, 4u);
}

// The dry run says what the real restore then does, route by route and in
// its counts and status: an object that cannot be made (its interface is
// gone) fails, and so do the routes through it.
TEST_F(ObjectRoutes, TheDryRunSaysWhatTheRestoreDoes)
{
    ASSERT_TRUE(rode_test::add_veth("v1", "198.51.100.1/24"));
    for (const char* c : {"nexthop add id 7 via 198.51.100.2 dev v1", "route add 10.40.0.0/16 nhid 7",
                          "nexthop add id 8 group 1/7", "route add 10.43.0.0/16 nhid 8",
                          "route add 10.41.0.0/16 via 198.51.100.3 dev v1", "route add 10.42.0.0/16 dev v0"})
        ASSERT_TRUE(ip(c));
    ASSERT_EQ(run_tool("save " + snapshot).status, 0);
    remove_object_routes();
    ASSERT_TRUE(ip("route del 10.40.0.0/16 nhid 7"));
    ASSERT_TRUE(ip("route del 10.43.0.0/16 nhid 8"));
    ASSERT_TRUE(ip("route del 10.42.0.0/16 dev v0"));
    ASSERT_TRUE(ip("nexthop flush"));
    ASSERT_TRUE(ip("link del v1"));

    const rode_test::command_output dry = run_tool("restore -4 --dry-run " + snapshot);
    const rode_test::command_output real = run_tool("restore -4 " + snapshot);
    EXPECT_EQ(dry.status, real.status) << dry.out << "\n" << real.out;
    EXPECT_EQ(real.status, 1);
    for (const char* line : {"10.40.0.0/16 nhid 7: would fail: nexthop object 7 does not exist\n",
                             "nexthop id 8 group 1/7: would fail: its member, nexthop object 7, would not be there\n",
                             "10.43.0.0/16 nhid 8: would fail: nexthop object 8 does not exist\n"})
        EXPECT_NE(dry.out.find(line), std::string::npos) << line << "in:\n" << dry.out;
    // The real verdicts in the dry run's words, the interfaces' indexes left out.
    // An object the kernel refuses fails with its reason in the real restore
    // alone: objects' verdicts compare without their reasons.
    const auto verdict_of = [](std::string line) {
        if (const size_t at = line.find(": would fail: "); line.starts_with("nexthop id ") && at != std::string::npos)
            line.resize(at + 13);
        return line;
    };
    const auto as_dry = [](std::string line) {
        for (const auto& [real_words, dry_words] : {std::pair<std::string, std::string>{": failed: ", ": would fail: "},
                                                    {": not added: the route before it in its place failed",
                                                     ": would not be added: the route before it "
                                                     "in its place would fail"}})
            if (const size_t at = line.find(real_words); at != std::string::npos)
                return line.replace(at, real_words.size(), dry_words);
        if (line.ends_with(": added"))
            return "would add " + line.substr(0, line.size() - 7);
        if (line.ends_with(": already present"))
            return "would keep " + line;
        if (const size_t at = line.find(": left to the kernel"); at != std::string::npos)
            return "would leave " + line.substr(0, at) + " to the kernel" + line.substr(at + 20);
        return line;
    };
    const auto verdict = [](const std::string& l) {
        return !l.starts_with("nexthop objects:") && !l.starts_with("rules:") && !l.starts_with("/");
    };
    std::vector<std::string> said, would;
    std::vector<std::string> real_lines = rode_test::split_lines(real.out);
    const std::string real_counts = real_lines.back();
    real_lines.pop_back();
    for (const std::string& l : real_lines)
        if (verdict(l))
            said.push_back(verdict_of(as_dry(l)));
    for (const std::string& l : rode_test::split_lines(rode_test::without_index_marks(dry.out)))
        if (verdict(l))
            would.push_back(verdict_of(l));
    std::sort(said.begin(), said.end());
    std::sort(would.begin(), would.end());
    EXPECT_EQ(would, said) << dry.out << "\n" << real.out;
    // The same counts, in the dry run's words.
    std::string counts = real_counts;
    for (const auto& [a, b] : {std::pair<std::string, std::string>{" added,", " would be added,"},
                               {" failed,", " would fail,"},
                               {" not added", " would not be added"}})
        counts.replace(counts.find(a), a.size(), b);
    EXPECT_NE(dry.out.find(counts + "; nothing was installed\n"), std::string::npos) << counts << "\n" << dry.out;
}

}  // namespace
