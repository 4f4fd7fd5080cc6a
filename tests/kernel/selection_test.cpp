// SPDX-License-Identifier: MIT
// --table and --proto of show, save, diff, restore and apply's reading of a
// file saved with them, in private namespaces, with `ip route show table T
// proto P` as the oracle: show lists what ip lists; save keeps it and says
// so in the file, so that diff compares nothing else, restore brings back
// that part alone and apply (owning every protocol) touches nothing outside
// it; a file without a selection is narrowed by the options alone; bad
// values and a file that holds none of what is asked are usage errors that
// change nothing.
#include "netns.h"
#include "snapshot/file.h"
#include "snapshot/io.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using nlohmann::json;
using outcome = rode_test::command_output;
using rode_test::ip;
using rode_test::ip_json;
using rode_test::split_lines;

const std::string tool = ROUTE_SNAPSHOT_PATH;

// Routes of several tables and protocols in both families, objects that
// routes of two tables use (a group among them) and one no route uses, and
// rules that look up tables and one that looks up none.
const char* const host_commands[] = {
    "-6 addr add 2001:db8::1/64 dev v0 nodad",
    "route add 10.1.0.0/24 via 192.0.2.2",
    "route add 10.2.0.0/24 via 192.0.2.2 proto static",
    "route add 10.3.0.0/24 via 192.0.2.2 proto bird",
    "route add 10.10.0.0/24 via 192.0.2.2 table 100",
    "route add 10.11.0.0/24 via 198.18.0.2 table 100 proto bird",
    "route add blackhole 10.12.0.0/24 table 100 proto static",
    "route add 10.20.0.0/24 via 198.18.0.2 table 200 proto static",
    "route add default via 198.18.0.2 table 200",
    "-6 route add 2001:db8:100::/64 via 2001:db8::2 table 100",
    "-6 route add 2001:db8:200::/64 via 2001:db8::2 table 200 proto bird",
    "nexthop add id 1 via 192.0.2.2 dev v0",
    "nexthop add id 2 via 198.18.0.2 dev v1 proto static",
    "nexthop add id 3 blackhole proto bird",
    "nexthop add id 10 group 1/2",
    "route add 10.13.0.0/24 nhid 10 table 100",
    "route add 10.4.0.0/24 nhid 2 proto static",
    "rule add pref 100 lookup 100",
    "rule add pref 101 lookup 200 proto static",
    "rule add pref 102 to 10.99.0.0/16 blackhole",
    "-6 rule add pref 100 lookup 100",
    "-6 rule add pref 101 lookup 200 proto bird",
};

struct selection_case {
    const char* name;
    const char* args;                    // route_snapshot's words
    std::vector<const char*> families;   // ip's "-4", "-6"
    std::vector<std::string> tables;     // as ip names them; empty: every table
    std::vector<std::string> protocols;  // as ip names them; empty: every protocol
};

const selection_case cases[] = {
    {"one_table", "--table 100", {"-4", "-6"}, {"100"}, {}},
    {"one_protocol", "--proto bird", {"-4", "-6"}, {}, {"bird"}},
    {"a_table_and_a_protocol", "--table 100 --proto static", {"-4", "-6"}, {"100"}, {"static"}},
    {"two_tables_by_name_and_number", "-4 --table main --table 200", {"-4"}, {"main", "200"}, {}},
    {"the_kernels_own", "-4 --table local --proto kernel", {"-4"}, {"local"}, {"kernel"}},
    {"two_protocols_by_name_and_number", "--proto static --proto 12", {"-4", "-6"}, {}, {"static", "bird"}},
    {"ipv6_alone", "-6 --table 200", {"-6"}, {"200"}, {}},
};

// The case's name in gtest's messages.
void PrintTo(const selection_case& c, std::ostream* out)
{
    *out << c.name;
}

// A route as both tools name it: "inet 10.1.0.0/24 table main".
std::string route_key(const std::string& family, const json& r)
{
    return family + " " + r.at("dst").get<std::string>() + " table " + r.value("table", "main");
}

// The tool in a namespace of its own with a scratch folder and link v0.
class ToolTest : public KernelTest {
protected:
    rode_test::scratch_folder folder;
    std::string dir;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("selection"));
        dir = folder.path;
        // apply's run folder in the scratch folder: never the host's, and
        // writable without root.
        setenv("ROUTE_SNAPSHOT_RUN_DIR", (dir + "/run").c_str(), 1);
        ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
        SetUpHost();
    }
    void TearDown() override { unsetenv("ROUTE_SNAPSHOT_RUN_DIR"); }
    virtual void SetUpHost() = 0;
    outcome run_tool(const std::string& args) { return rode_test::run_capturing(tool + " " + args, dir); }
};

class Selection : public ToolTest, public ::testing::WithParamInterface<selection_case> {
protected:
    void SetUpHost() override
    {
        ASSERT_TRUE(rode_test::add_veth("v1", "198.18.0.1/24"));
        for (const char* command : host_commands)
            ASSERT_TRUE(ip(command));
    }

    static bool listed(const std::vector<std::string>& names, const std::string& name)
    {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    }

    // The routes ip lists for the case, each table and protocol asked of it.
    static std::vector<json> ip_routes(const selection_case& c)
    {
        std::vector<json> out;
        const std::vector<std::string> tables = c.tables.empty() ? std::vector<std::string>{"all"} : c.tables;
        for (const char* family : c.families)
            for (const std::string& table : tables) {
                std::vector<std::string> protocols = c.protocols;
                if (protocols.empty())
                    protocols.emplace_back();
                for (const std::string& protocol : protocols)
                    for (json r : ip_json(std::string(family) + " -d route show table " + table +
                                          (protocol.empty() ? "" : " proto " + protocol))) {
                        r["family"] = std::string(family) == "-4" ? "inet" : "inet6";
                        if (table != "all")
                            r["table"] = table;  // ip leaves out the table it was asked for
                        out.push_back(r);
                    }
            }
        return out;
    }
    static std::multiset<std::string> keys(const std::vector<json>& routes)
    {
        std::multiset<std::string> out;
        for (const json& r : routes)
            out.insert(route_key(r.at("family"), r));
        return out;
    }
    // The objects the case takes, by ip: of its protocols, and with tables
    // only those that its routes use, with a group's members.
    static std::set<unsigned> ip_objects(const selection_case& c, const std::vector<json>& routes)
    {
        std::set<unsigned> used;
        for (const json& r : routes)
            if (r.contains("nhid"))
                used.insert(r.at("nhid").get<unsigned>());
        const json objects = ip_json("-d nexthop show");
        for (const json& o : objects)
            if (o.contains("group") && used.contains(o.at("id").get<unsigned>()))
                for (const json& m : o.at("group"))
                    used.insert(m.at("id").get<unsigned>());
        std::set<unsigned> out;
        for (const json& o : objects)
            if (listed(c.protocols, o.value("protocol", "")) &&
                (c.tables.empty() || used.contains(o.at("id").get<unsigned>())))
                out.insert(o.at("id").get<unsigned>());
        return out;
    }
    // The rules the case takes, by ip: "inet 100", of its protocols and,
    // with tables, those that look one of them up.
    static std::set<std::string> ip_rules(const selection_case& c)
    {
        std::set<std::string> out;
        for (const char* family : c.families)
            for (const json& r : ip_json(std::string(family) + " -d rule show"))
                if (listed(c.protocols, r.value("protocol", "")) &&
                    (c.tables.empty() || (r.contains("table") && !r.contains("action") &&
                                          listed(c.tables, r.at("table").get<std::string>()))))
                    out.insert(std::string(std::string(family) == "-4" ? "inet " : "inet6 ") +
                               std::to_string(r.at("priority").get<unsigned>()));
        return out;
    }
    static json parsed(const outcome& o) { return json::parse(o.out, nullptr, false); }
    // The sum of the samples of metrics' text whose line begins with
    // `series` and holds `label`.
    static unsigned long sum(const std::string& text, const std::string& series, const std::string& label = "")
    {
        unsigned long total = 0;
        for (const std::string& line : split_lines(text))
            if (line.starts_with(series) && line.find(label) != std::string::npos)
                total += std::stoul(line.substr(line.rfind(' ') + 1));
        return total;
    }
};

TEST_P(Selection, EveryCommandTakesWhatIpListsAndTheFileKeepsToIt)
{
    const selection_case& c = GetParam();
    const std::string args = c.args;
    const std::string file = dir + "/part.snap", whole = dir + "/whole.snap";
    ASSERT_EQ(run_tool("save " + whole).status, 0);
    const std::vector<json> routes = ip_routes(c);
    ASSERT_FALSE(routes.empty()) << "the case selects something";

    // show: the routes, objects and rules ip lists, and no other.
    const outcome shown = run_tool("show --json " + args);
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::multiset<std::string> listed_routes;
    for (const json& r : parsed(shown))
        listed_routes.insert(route_key(r.at("family"), r));
    EXPECT_EQ(listed_routes, keys(routes)) << shown.out;
    const outcome objects = run_tool("show nexthops --json " + args);
    ASSERT_EQ(objects.status, 0) << objects.err;
    std::set<unsigned> listed_objects;
    for (const json& o : parsed(objects))
        listed_objects.insert(o.at("id").get<unsigned>());
    EXPECT_EQ(listed_objects, ip_objects(c, routes)) << objects.out;
    const outcome rules = run_tool("show rules --json " + args);
    ASSERT_EQ(rules.status, 0) << rules.err;
    std::set<std::string> listed_rules;
    for (const json& r : parsed(rules))
        listed_rules.insert(r.at("family").get<std::string>() + " " + std::to_string(r.at("priority").get<unsigned>()));
    EXPECT_EQ(listed_rules, ip_rules(c)) << rules.out;

    // save: that part, with its selection; diff of it against the whole
    // host finds nothing, however much else the host holds.
    const outcome saved = run_tool("save " + args + " " + file);
    ASSERT_EQ(saved.status, 0) << saved.err;
    const snapshot_file::decoded held = snapshot_io::read_snapshot(file);
    ASSERT_EQ(held.error, "");
    EXPECT_TRUE(held.has_selection);
    EXPECT_EQ(held.routes.size() + held.routes6.size(), routes.size());
    EXPECT_EQ(held.nexthops.size(), ip_objects(c, routes).size());
    EXPECT_EQ(held.rules.size() + held.rules6.size(), ip_rules(c).size());
    const outcome same = run_tool("diff " + file);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out, "");
    // metrics counts the part alone, and finds no drift from its file.
    const outcome counted = run_tool("metrics " + args);
    ASSERT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(sum(counted.out, "route_snapshot_routes{"), routes.size()) << counted.out;
    EXPECT_EQ(counted.out.find("route_snapshot_default_routes{family=\"inet\",table=\"main\"} 0") == std::string::npos,
              !c.tables.empty() && !listed(c.tables, "main"))
        << "a main table left out has no default route to miss\n"
        << counted.out;
    const outcome level = run_tool("metrics --against " + file);
    ASSERT_EQ(level.status, 0) << level.err;
    EXPECT_NE(level.out.find("route_snapshot_baseline_usable 1"), std::string::npos) << level.out;
    EXPECT_EQ(sum(level.out, "route_snapshot_drift{"), 0u) << level.out;

    // A route of the part goes; one outside it (of a table and a protocol
    // no case takes) comes. diff names the first alone, of the part's file and of
    // the whole file narrowed by the options.
    const json& gone = routes.front();
    const std::string family = gone.at("family") == "inet" ? "-4 " : "-6 ";
    const std::string type = gone.value("type", "unicast");
    ASSERT_TRUE(ip(family + "route del " + (type == "unicast" ? "" : type + " ") + gone.at("dst").get<std::string>() +
                   " table " + gone.value("table", "main")));
    ASSERT_TRUE(ip("route add 10.250.0.0/24 via 192.0.2.2 table 250 proto 250"));
    ASSERT_TRUE(ip("-6 route add 2001:db8:250::/64 via 2001:db8::2 table 250 proto 250"));
    for (const std::string& compared : {file, args + " " + whole}) {
        const outcome changed = run_tool("diff " + compared);
        EXPECT_EQ(changed.status, 1) << compared << "\n" << changed.out << changed.err;
        const std::vector<std::string> lines = split_lines(changed.out);
        ASSERT_EQ(lines.size(), 1u) << compared << "\n" << changed.out;
        EXPECT_TRUE(lines[0].starts_with("- ")) << lines[0];
        const std::string dst = gone.at("dst");
        EXPECT_NE(lines[0].find(dst == "default" ? "default" : dst), std::string::npos) << lines[0];
    }

    const outcome drifted = run_tool("metrics --against " + file);
    EXPECT_EQ(sum(drifted.out, "route_snapshot_drift{", "kind=\"removed\""), 1u) << drifted.out;
    EXPECT_EQ(sum(drifted.out, "route_snapshot_drift{", "kind=\"added\""), 0u) << drifted.out;

    // restore brings the part back and leaves the rest as it is.
    const outcome restored = run_tool("restore " + file);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(keys(ip_routes(c)), keys(routes)) << restored.out;
    EXPECT_EQ(ip_json("route show table 250").size(), 1u);

    // apply, owning every protocol, finds the part as the file has it and
    // touches nothing outside it: table 250's routes stay.
    const json before4 = ip_json("-4 -d route show table all"), before6 = ip_json("-6 -d route show table 250");
    const outcome applied = run_tool("apply --all-protocols --include-kernel " + file);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_EQ(ip_json("-4 -d route show table all"), before4) << applied.out << applied.err;
    EXPECT_EQ(ip_json("-6 -d route show table 250"), before6) << applied.out << applied.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Selection, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<selection_case>& param) {
                             return std::string(param.param.name);
                         });

class SelectionRefusals : public ToolTest {
protected:
    void SetUpHost() override
    {
        ASSERT_TRUE(ip("route add 10.10.0.0/24 via 192.0.2.2 table 100"));
        ASSERT_TRUE(ip("route add 10.11.0.0/24 via 192.0.2.2 table 100 proto bird"));
    }
};

// Every command refuses a bad value with one line, the hint and status 2,
// and writes or changes nothing; a file that holds none of what is asked
// is refused by what it holds.
TEST_F(SelectionRefusals, BadValuesAndSelectionsThatShareNothing)
{
    const struct {
        const char* value;
        const char* says;
    } bad[] = {
        {"--table 0", "--table takes a table from 1 to 4294967295, not '0' (table 0 names none; "},
        {"--table unspec", "--table takes a table from 1 to 4294967295, not 'unspec'"},
        {"--table nosuchtable", "--table takes a table name or number, not 'nosuchtable'"},
        {"--table 4294967296", "--table takes a table name or number, not '4294967296'"},
        {"--table=-1", "--table takes a table name or number, not '-1'"},
        {"--proto nosuchproto", "--proto takes a protocol name or number, not 'nosuchproto'"},
        {"--proto 256", "--proto takes a protocol name or number, not '256'"},
        {"--proto", "--proto needs a P"},
    };
    const std::string file = dir + "/f.snap";
    ASSERT_EQ(run_tool("save --table 100 " + file).status, 0);
    const json before = ip_json("-4 -d route show table all");
    for (const char* command : {"show", "show rules", "save", "diff", "restore", "apply"})
        for (const auto& b : bad) {
            const std::string written = dir + "/new.snap";
            const bool takes_file = std::string(command) != "show" && std::string(command) != "show rules";
            const std::string operand = std::string(command) == "save" ? written : takes_file ? file : "";
            const std::string line = std::string(command) + " " + (takes_file ? operand + " " : "") + b.value;
            const outcome r = run_tool(line);
            EXPECT_EQ(r.status, 2) << line;
            EXPECT_EQ(r.out, "") << line;
            EXPECT_EQ(r.err, std::string("route_snapshot: ") + r.err.substr(16)) << line;
            EXPECT_NE(r.err.find(b.says), std::string::npos) << line << "\n" << r.err;
            EXPECT_NE(r.err.find("\nTry 'route_snapshot --help'.\n"), std::string::npos) << line << "\n" << r.err;
            struct stat st;
            EXPECT_NE(stat(written.c_str(), &st), 0) << line << ": nothing is written";
        }

    // The file holds table 100 alone (and both its protocols).
    ASSERT_TRUE(ip("route del 10.10.0.0/24 table 100"));
    const json changed = ip_json("-4 -d route show table all");
    const struct {
        const char* line;
        const char* says;
    } disjoint[] = {
        {"diff --table 200 F",
         "F holds only table 100 (saved with --table) and table 200 was asked for; nothing was "
         "compared"},
        {"restore --table main --table 200 F",
         "F holds only table 100 (saved with --table) and tables main, 200 were asked for; nothing was installed"},
        {"restore --dry-run --table 200 F", "F holds only table 100"},
        {"apply --table 200 F",
         "F holds only table 100 (saved with --table) and table 200 was asked for; nothing "
         "was changed"},
    };
    for (const auto& d : disjoint) {
        std::string line = d.line;
        line.replace(line.size() - 1, 1, file);
        const outcome r = run_tool(line);
        EXPECT_EQ(r.status, 2) << line << "\n" << r.out << r.err;
        std::string says = std::string("route_snapshot: ") + d.says;
        says.replace(says.find("F holds"), 1, file);
        EXPECT_EQ(r.err.rfind(says, 0), 0u) << line << "\n" << r.err;
        EXPECT_EQ(ip_json("-4 -d route show table all"), changed) << line;
    }
    // A file of protocol bird alone: apply's default protocols take none of
    // it, and it says how to take them.
    const std::string bird = dir + "/bird.snap";
    ASSERT_EQ(run_tool("save --proto bird " + bird).status, 0);
    const outcome r = run_tool("apply " + bird);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "route_snapshot: " + bird +
                         " holds only protocol bird (saved with --proto) and apply takes protocols unspec, boot and "
                         "static; give --proto bird to take it; nothing was changed\n");
    EXPECT_EQ(ip_json("-4 -d route show table all"), changed);
    // restore of the table-100 file puts back its route, the options narrowing it further.
    const outcome none = run_tool("restore --proto bird " + file);
    EXPECT_EQ(none.status, 0) << none.out << none.err;
    EXPECT_EQ(ip_json("-4 -d route show table all"), changed) << none.out;
    const outcome back = run_tool("restore --proto boot " + file);
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(ip_json("-4 -d route show table all"), before) << back.out;
}

}  // namespace
