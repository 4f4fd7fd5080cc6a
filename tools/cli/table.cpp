// SPDX-License-Identifier: MIT
// The commands and options of route_snapshot; see cli/table.h.
#include "cli/table.h"

#include "commands/apply/scope.h"
#include "commands/watch/command.h"

#include <charconv>

namespace cli {

namespace {

// The longest confirmation wait accepted: a day.
constexpr long MAX_CONFIRM_SECONDS = 86400;

// The number must fill the whole value: "60s" stops at the `s` and is refused, as are a leading
// space or plus sign, a number too large for a long, and 0 or less. The message and the help of
// `--confirm` spell out 86400 themselves, so both must change along with the constant.
std::string seconds_check(std::string_view v)
{
    long seconds = 0;
    const auto [end, fault] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (fault != std::errc() || end != v.data() + v.size() || seconds < 1 || seconds > MAX_CONFIRM_SECONDS)
        return "--confirm takes a number of seconds from 1 to 86400";
    return "";
}

// Only whether the text resolves matters here. The result is dropped, and the commands later hand
// the words themselves to apply_scope::selection().
std::string protocol_check(std::string_view v)
{
    return apply_scope::protocol_number(v) ? ""
                                           : "--proto takes a protocol name or number, not '" + std::string(v) + "'";
}

std::string table_check(std::string_view v)
{
    // Two refusals are kept apart: text that is no table at all, and a text that resolves to 0.
    // The second gets its own reason, as `--table 0` could be taken to mean every table.
    const std::optional<uint32_t> table = apply_scope::table_number(v);
    if (!table)
        return "--table takes a table name or number, not '" + std::string(v) + "'";
    if (*table == 0)
        return "--table takes a table from 1 to 4294967295, not '" + std::string(v) +
               "' (table 0 names none; without --table every table is taken)";
    return "";
}

// No operand is fine: run_show() then lists the routes. The word must match exactly, and the
// reason repeats the row's operand_error, so `show x` and `show routes x` fail with the same line.
std::string show_check(const arguments& a)
{
    if (a.operands.empty())
        return "";
    const std::string& what = a.operands[0];
    if (what == "routes" || what == "nexthops" || what == "rules" || what == "all")
        return "";
    return "show takes one of routes, nexthops, rules and all, and no FILE";
}

// Refuses combinations that no single option's check can see. Together the two rules also rule out
// `--background` with `--dry-run`: without `--confirm` the first refuses it, with `--confirm` the
// second does.
std::string apply_check(const arguments& a)
{
    if (a.flag("--background") && !a.flag("--confirm"))
        return "--background needs --confirm: it is the confirmation that waits in the background";
    if (a.flag("--dry-run") && a.flag("--confirm"))
        return "--dry-run changes nothing, so there is nothing to confirm";
    return "";
}

// The dependency runs one way: `--against` without `--reapply` is accepted, and then the changes
// are only compared with FILE.
std::string watch_check(const arguments& a)
{
    if (a.flag("--reapply") && !a.value("--against"))
        return "--reapply needs --against FILE, the state to put back";
    return "";
}

// Replaces the table's common exit statuses in `watch --help`. It ends that text, so it carries
// its own final newline.
constexpr std::string_view WATCH_EXIT_STATUS =
    "Exit status: 0 ended by SIGTERM or SIGINT; 1 the state could not be read or the output\n"
    "could not be written; 2 a usage error or a FILE that cannot be used.\n";

// Shared by apply, rollback and confirm, so it has to hold for all three; the general help sends
// readers to `apply --help` for it.
constexpr std::string_view APPLY_EXIT_STATUS =
    "Exit status: 0 applied and verified (and confirmed where asked), a rollback that completed,\n"
    "a confirmation taken, a dry run with nothing to change; 1 rolled back (a change or the\n"
    "verification failed, or no confirmation came), a dry run that would change something,\n"
    "nothing to roll back or confirm; 2 a usage error, a file that cannot be used, a refusal to\n"
    "start; 3 the rollback could not complete and the undo file is kept.\n";

// The fields go by position: name, letter, value name, repeatable, taken everywhere, help, check.
// An empty value name is what makes a row a flag. Rows appear in `--help` in this order. A new
// option must also be named in the list of each command that takes it, or parse() refuses it
// there. Letters must be unique, and `h` is no use, as parse() handles `-h` before it looks at the
// rows.
constexpr option options[] = {
    {"--verbose", 'v', "", false, true, "show the netlink layer's diagnostics on standard error", nullptr},
    {"--ipv4", '4', "", false, false, "take IPv4 only (by default both families)", nullptr},
    {"--ipv6", '6', "", false, false, "take IPv6 only (by default both families)", nullptr},
    {"--json", 0, "", false, false,
     "JSON: show's items and diff's changes as an array of objects, apply's\nplan and result as one document", nullptr},
    {"--quiet", 'q', "", false, false,
     "restore and apply: print only failures, refusals and the summary,\nnot a line for each item done as planned",
     nullptr},
    {"--dry-run", 0, "", false, false, "check FILE and list what restore or apply would do; nothing is changed",
     nullptr},
    {"--include-kernel", 0, "", false, false,
     "restore: also send the routes of addresses the host lacks, which\nthe kernel makes again with the address; "
     "apply: "
     "take in protocol kernel",
     nullptr},
    {"--confirm", 0, "SECONDS", false, false,
     "keep the applied state only if confirmed within SECONDS (1 to 86400),\nelse roll it back", seconds_check},
    {"--background", 0, "", false, false,
     "with --confirm: return once the change is made and verified, and wait\nfor the confirmation in a detached "
     "process",
     nullptr},
    {"--table", 0, "T", true, false,
     "take only table T (a name of rt_tables or a number from 1); repeatable;\n"
     "by default every table. A file saved with it holds only that part",
     table_check},
    {"--proto", 0, "P", true, false,
     "take only protocol P (a name of rt_protos or a number); repeatable;\n"
     "by default every protocol (apply: unspec, boot and static)",
     protocol_check},
    {"--all-protocols", 0, "", false, false, "apply owns every protocol but kernel", nullptr},
    {"--discard", 0, "", false, false, "rollback forgets the undo file and keeps the state as it is", nullptr},
    {"--against", 0, "FILE", false, false,
     "metrics adds the drift from the baseline FILE; watch says how each change\nstands with FILE", nullptr},
    {"--output", 0, "PATH", false, false, "metrics replaces PATH (mode 0644) instead of printing", nullptr},
    {"--metrics", 0, "PATH", false, false, "watch keeps the metrics in PATH (mode 0644), at most once a second",
     nullptr},
    {"--reapply", 0, "", false, false, "watch applies FILE again within the scope after a drift", nullptr},
    {"--resync", 0, "SECONDS", false, false, "watch compares a full read with its model every SECONDS (default 300)",
     watch_command::resync_check},
    {"--settle", 0, "SECONDS", false, false, "--reapply waits until the state has been still for SECONDS (default 2)",
     watch_command::settle_check},
    {"--hold-down", 0, "N/SECONDS", false, false, "--reapply stops after N re-applies within SECONDS (default 3/60)",
     watch_command::hold_down_check},
};

// The fields go by position: name, options, operands, fewest and most operands, the reason when
// their number is wrong, help, check, exit statuses. The order of the option names is their order
// in the usage line and in the command's help. A name without a row in `options` is left out of
// both silently, so a misspelt one shows only by its absence. Each command also needs an entry
// under the same name in main.cpp's `runs`, or it ends with "has no run" and the failure status.
constexpr command commands[] = {
    {"show", "--ipv4 --ipv6 --json --table --proto", "[routes | nexthops | rules | all]", 0, 1,
     "show takes one of routes, nexthops, rules and all, and no FILE",
     "list the routes in columns (the default command); show nexthops and\n"
     "show rules list those as ip nexthop and ip rule do, show all all three",
     show_check, ""},
    {"save", "--ipv4 --ipv6 --table --proto", "FILE", 1, 1, "save takes exactly one FILE",
     "write every route, nexthop object and rule of both families (or the one\n"
     "of -4 or -6) to FILE, which is replaced as a whole",
     nullptr, ""},
    {"restore", "--ipv4 --ipv6 --table --proto --dry-run --include-kernel --quiet", "FILE", 1, 1,
     "restore takes exactly one FILE", "check FILE, then install its nexthop objects, routes and rules", nullptr, ""},
    {"diff", "--ipv4 --ipv6 --json --table --proto", "FILE", 1, 1, "diff takes exactly one FILE",
     "check FILE, then list the routes, objects and rules that only FILE has (-),\n"
     "that only the host has (+), and that differ in the same place (~)",
     nullptr, "Exit status: 0 when the tables are equal, 1 when they differ, 2 on trouble.\n"},
    {"apply",
     "--ipv4 --ipv6 --dry-run --json --confirm --background --table --proto --all-protocols --include-kernel --quiet",
     "FILE", 1, 1, "apply takes exactly one FILE",
     "make the live routes equal to FILE where the scope owns them (by default\n"
     "protocols unspec, boot and static), verify, and roll back on failure",
     apply_check, APPLY_EXIT_STATUS},
    {"rollback", "--discard", "", 0, 0, "rollback takes no FILE",
     "put back the state an unfinished apply saved; --discard forgets it", nullptr, APPLY_EXIT_STATUS},
    {"confirm", "", "", 0, 0, "confirm takes no FILE", "confirm the apply that waits in this network namespace",
     nullptr, APPLY_EXIT_STATUS},
    {"metrics", "--ipv4 --ipv6 --table --proto --against --output", "", 0, 0,
     "metrics takes no operand (a baseline is --against FILE)",
     "the routing state as Prometheus metrics; --against FILE adds the drift\n"
     "from FILE, --output PATH replaces PATH (mode 0644) instead of printing",
     nullptr, ""},
    {"watch",
     "--ipv4 --ipv6 --against --json --metrics --reapply --resync --settle --hold-down --table --proto "
     "--all-protocols --include-kernel",
     "", 0, 0, "watch takes no operand (a baseline is --against FILE)",
     "print each change to the routes, nexthop objects and rules as it happens,\n"
     "in diff's words, with the time and who made it; --against FILE says how\n"
     "each change stands with FILE, --reapply puts FILE back after a drift",
     watch_check, WATCH_EXIT_STATUS},
};

}  // namespace

// Gives the same table on every call. The reference stays valid while the program runs, which
// parse() results rely on, since they point at its rows.
const table& route_snapshot_table()
{
    // Built on the first call; its spans refer to the two arrays above and do not copy them.
    // "show" must stay the name of a command row, because parse() looks it up when no command is
    // given and uses the result without a null test. The summary and the exit statuses end in a
    // newline because help() adds none after them.
    static const table t{
        commands,
        options,
        "show",
        "Shows, saves, restores, compares and applies the IPv4 and IPv6 routes of every routing table,\n"
        "of every type, the nexthop objects and the policy rules of both families.\n",
        "Exit status: 0 on success, 1 on failure, 2 for a usage error;\n"
        "diff: 0 when the tables are equal, 1 when they differ, 2 on trouble;\n"
        "apply, rollback and confirm: see route_snapshot apply --help.\n",
    };
    return t;
}

}  // namespace cli
