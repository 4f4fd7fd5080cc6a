// SPDX-License-Identifier: MIT
// The option parser over route_snapshot's own table: every command reads its
// options the same way, and each usage error is the one line it names.
#include "cli/options.h"
#include "cli/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using cli::parsed;

// Splits on whitespace only, with no quoting, so a test line cannot hold a value containing a
// space. Reading with >> never yields an empty word, so an empty argument is spelled '' and turned
// into "" here: "metrics --output ''" becomes three words, the last one empty.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w == "''" ? "" : w);
    return out;
}

// Runs the words through the table the tool itself uses, so renaming a command or option there
// changes what these tests expect. The words start at the first argument; no program name goes in
// front.
parsed parse(const std::string& line)
{
    return cli::parse(cli::route_snapshot_table(), words_of(line));
}

TEST(CliOptions, UsageErrorsNameWhatIsWrong)
{
    // Each row is compared with the complete error text, so rewording a message means editing it
    // here too. Neighbouring rows pin the edges of a rule: 0 and 86401 lie just outside the 1 to
    // 86400 seconds of --confirm, 4294967296 is one past the largest table number, and 256 is one
    // past what a protocol byte holds. An empty value, given as '' or as "--output=", is reported
    // like an absent one. For --frob=1 the message drops the value, while for -v=1 it quotes the
    // whole word.
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {"--frobnicate", "unknown option '--frobnicate'"},
        {"apply --frob=1 F", "unknown option '--frob'"},
        {"list",
         "unknown command 'list' (commands: show, save, restore, diff, apply, rollback, confirm, metrics, watch)"},
        {"diff --dry-run f", "--dry-run belongs to restore and apply"},
        {"save --json f", "--json belongs to show, diff, apply and watch"},
        {"--json metrics", "--json belongs to show, diff, apply and watch"},
        {"rollback --proto bird", "--proto belongs to show, save, restore, diff, apply, metrics and watch"},
        {"confirm --discard", "--discard belongs to rollback"},
        {"show --json=yes", "--json takes no value"},
        {"-v=1 show", "unknown option '-v=1'"},
        {"metrics --against", "--against needs a FILE"},
        {"metrics --output ''", "--output needs a PATH"},
        {"metrics --output=", "--output needs a PATH"},
        {"metrics --against a --against b", "--against is given twice"},
        {"metrics base.snap", "metrics takes no operand (a baseline is --against FILE)"},
        {"apply --confirm 0 F", "--confirm takes a number of seconds from 1 to 86400"},
        {"apply --confirm=86401 F", "--confirm takes a number of seconds from 1 to 86400"},
        {"apply --confirm 5x F", "--confirm takes a number of seconds from 1 to 86400"},
        {"apply --proto=nosuchproto F", "--proto takes a protocol name or number, not 'nosuchproto'"},
        {"apply --table nosuchtable F", "--table takes a table name or number, not 'nosuchtable'"},
        {"show --table 0",
         "--table takes a table from 1 to 4294967295, not '0' (table 0 names none; without --table "
         "every table is taken)"},
        {"save --table=unspec F",
         "--table takes a table from 1 to 4294967295, not 'unspec' (table 0 names none; "
         "without --table every table is taken)"},
        {"diff --table all F", "--table takes a table name or number, not 'all'"},
        {"restore --table 4294967296 F", "--table takes a table name or number, not '4294967296'"},
        {"show --proto 256", "--proto takes a protocol name or number, not '256'"},
        {"diff --proto=-1 F", "--proto takes a protocol name or number, not '-1'"},
        {"save --proto", "--proto needs a P"},
        {"apply --dry-run --confirm 5 F", "--dry-run changes nothing, so there is nothing to confirm"},
        {"apply", "apply takes exactly one FILE"},
        {"watch --reapply", "--reapply needs --against FILE, the state to put back"},
        {"watch --resync 0", "--resync takes a number of seconds from 1 to 86400"},
        {"watch --settle=-1", "--settle takes a number of seconds from 0 to 86400"},
        {"watch --hold-down 3", "--hold-down takes N/SECONDS, such as 3/60"},
        {"watch --hold-down 0/60", "--hold-down takes N/SECONDS, such as 3/60"},
        {"watch base.snap", "watch takes no operand (a baseline is --against FILE)"},
        {"restore a b", "restore takes exactly one FILE"},
        {"confirm F", "confirm takes no FILE"},
        {"show extra", "show takes one of routes, nexthops, rules and all, and no FILE"},
        {"show rules all", "show takes one of routes, nexthops, rules and all, and no FILE"},
        {"--version extra", "--version takes no other argument"},
        {"-v --version", "--version takes no other argument"},
        {"--help extra", "--help takes no other argument"},
        {"-h show", "-h takes no other argument"},
    };
    // The checks are EXPECTs, so one wrong row does not hide the rows after it; the arguments
    // streamed into each tell which row failed.
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        EXPECT_EQ(p.what, parsed::outcome::usage_error) << c.args;
        EXPECT_EQ(p.text, c.error) << c.args;
    }
}

TEST(CliOptions, ValuesJoinedOrApartAndVerboseAnywhere)
{
    // One line mixes the accepted forms: an option before the command, values joined with = and as
    // the next word, --table given twice, and -- after which --odd-name is an operand although it
    // looks like an option.
    const parsed p = parse("--table=100 apply -v --proto bird --table main --confirm=30 -- --odd-name");
    // The args are only worth reading after a run outcome, so this stops the test otherwise and
    // prints the parser's own message.
    ASSERT_EQ(p.what, parsed::outcome::run) << p.text;
    EXPECT_EQ(p.args.command, "apply");
    // Both tables are kept in the order given, although one stood before the command and the other
    // after it.
    EXPECT_EQ(p.args.values("--table"), (std::vector<std::string>{"100", "main"}));
    EXPECT_EQ(p.args.values("--proto"), std::vector<std::string>{"bird"});
    EXPECT_EQ(p.args.value("--confirm"), "30");
    // The line said -v; the flag is looked up under its long name, so both spellings must end up
    // as one entry.
    EXPECT_TRUE(p.args.flag("--verbose"));
    EXPECT_FALSE(p.args.flag("--dry-run"));
    EXPECT_EQ(p.args.operands, std::vector<std::string>{"--odd-name"});

    // In the last line the words after -- are still sorted into command and operand: save is the
    // command and - its FILE.
    for (const char* args : {"metrics -v", "confirm --verbose", "-v rollback", "diff F -v", "-- save -"}) {
        const parsed q = parse(args);
        EXPECT_EQ(q.what, parsed::outcome::run) << args << ": " << q.text;
    }
    // With no command word the parser falls back to show, and --json is accepted because show is a
    // command it belongs to.
    const parsed none = parse("--json");
    ASSERT_EQ(none.what, parsed::outcome::run);
    EXPECT_EQ(none.args.command, "show");
    // A value is the next word whatever it looks like, as getopt takes it.
    const parsed dashed = parse("metrics --output -");
    ASSERT_EQ(dashed.what, parsed::outcome::run) << dashed.text;
    EXPECT_EQ(dashed.args.value("--output"), "-");
}

TEST(CliOptions, HelpForTheToolAndForEachCommand)
{
    const parsed all = parse("--help");
    ASSERT_EQ(all.what, parsed::outcome::help);
    // rfind with position 0 can only match at the very start, so comparing with 0 is a prefix
    // test; a usage line further down the text would not pass.
    EXPECT_EQ(all.text.rfind("Usage: route_snapshot [-v] show [-4] [-6] [--json] [--table T]... [--proto P]...\n", 0),
              0u)
        << all.text;
    // The two leading spaces tie each match to an indented description line. In the usage line
    // --table T follows a bracket, so it cannot satisfy the search.
    for (const char* described : {"  --table T", "  --proto P", "  --all-protocols", "  -v, --verbose", "  metrics"})
        EXPECT_NE(all.text.find(described), std::string::npos) << described;

    const parsed apply = parse("apply --help");
    ASSERT_EQ(apply.what, parsed::outcome::help);
    // The usage line is wrapped under itself within 100 columns, FILE last.
    const size_t usage_end = apply.text.find(" FILE\n");
    // Without this stop, an npos here would make substr return the whole help text and the width
    // checks below would run over the descriptions as well.
    ASSERT_NE(usage_end, std::string::npos) << apply.text;
    const std::string usage = apply.text.substr(0, usage_end);
    EXPECT_EQ(usage.rfind("Usage: route_snapshot [-v] apply [-4] [-6] [--dry-run] [--json] [--confirm SECONDS]", 0), 0u)
        << usage;
    std::istringstream usage_lines(usage);
    size_t line_count = 0;
    // The count goes up after the body has run, so it is 0 while the first line is checked and
    // holds the number of lines once the loop ends.
    for (std::string line; std::getline(usage_lines, line); ++line_count) {
        EXPECT_LE(line.size(), 100u) << line;
        if (line_count > 0) {
            // "Usage: route_snapshot " is 7 + 14 + 1 = 22 characters, so continuation lines start
            // right under [-v]. Requiring "[--" next also means a line may not begin with a value
            // cut off from its option.
            EXPECT_EQ(line.rfind(std::string(22, ' ') + "[--", 0), 0u) << line;
        }
    }
    // Makes sure the usage really wrapped; with a single line the indentation check above would
    // never have run.
    EXPECT_GE(line_count, 2u) << usage;
    EXPECT_NE(apply.text.find("  --confirm SECONDS"), std::string::npos);
    EXPECT_EQ(apply.text.find("--against"), std::string::npos) << "only apply's own options";
    // --help after a command gives its help whatever else is there.
    EXPECT_EQ(parse("show --frobnicate --help").what, parsed::outcome::help);
    EXPECT_EQ(
        parse("-v diff -h")
            .text.rfind("Usage: route_snapshot [-v] diff [-4] [-6] [--json] [--table T]... [--proto P]... FILE\n", 0),
        0u);
}

}  // namespace
