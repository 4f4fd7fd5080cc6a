// SPDX-License-Identifier: MIT
// route_snapshot: shows, saves, restores and compares every IPv4 route of
// every routing table, of every type, through the project's netlink layer.
#include "live/dump.h"
#include "live/retry.h"
#include "text/json.h"
#include "live/routes.h"
#include "kinds/route/payload.h"
#include "commands/apply/command.h"
#include "commands/metrics.h"
#include "kinds/route/compare.h"
#include "commands/restore.h"
#include "commands/show.h"
#include "snapshot/file.h"
#include "snapshot/io.h"
#include "kinds/route/words.h"
#include "kinds/state_sections.h"
#include "text/escape.h"
#include "cli/usage_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <net/if.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_FAILED = 1;
using route_usage::EXIT_USAGE;

const char* const usage_text =
    "Usage: route_snapshot [-v] [show [--json] [routes | nexthops | rules | all]]\n"
    "       route_snapshot [-v] save FILE\n"
    "       route_snapshot [-v] restore [--dry-run] [--include-kernel] FILE\n"
    "       route_snapshot [-v] diff [--json] FILE\n"
    "       route_snapshot [-v] apply [--dry-run] [--confirm SECONDS] [--table T]... [--proto P]...\n"
    "                      [--all-protocols] [--include-kernel] FILE\n"
    "       route_snapshot [-v] rollback [--discard]\n"
    "       route_snapshot confirm\n"
    "       route_snapshot [-v] metrics [--against FILE] [--output PATH]\n"
    "       route_snapshot --version | --help\n"
    "Shows, saves, restores and compares the IPv4 routes of every routing table, of every type,\n"
    "the nexthop objects and the IPv4 policy rules.\n"
    "  show           list the routes in columns (the default command); show nexthops and\n"
    "                 show rules list those as ip nexthop and ip rule do, show all all three\n"
    "  --json         list them (or, with diff, the changes) as a JSON array of objects\n"
    "  save FILE      write every route, nexthop object and rule to FILE, which is replaced\n"
    "                 as a whole\n"
    "  restore FILE   check FILE, then install its nexthop objects, routes and rules\n"
    "  --dry-run      check FILE and list what restore would install\n"
    "  --include-kernel  restore the routes the kernel makes itself (protocol kernel) too\n"
    "  diff FILE      check FILE, then list the routes, objects and rules that only FILE has (-),\n"
    "                 that only the host has (+), and that differ in the same place (~)\n"
    "  apply FILE     make the live routes equal to FILE where the scope owns them (by default\n"
    "                 protocols unspec, boot and static), verify, and roll back on failure\n"
    "  --confirm S    keep the applied state only if confirmed within S seconds\n"
    "  rollback       put back the state an unfinished apply saved; --discard forgets it\n"
    "  confirm        confirm the apply that waits in this network namespace\n"
    "  metrics        the routing state as Prometheus metrics; --against FILE adds the drift\n"
    "                 from FILE, --output PATH replaces PATH (mode 0644) instead of printing\n"
    "  -v, --verbose  show the netlink layer's diagnostics on standard error\n"
    "  --version      show the version of route_snapshot\n"
    "  -h, --help     show this text\n"
    "Exit status: 0 on success, 1 on failure, 2 for a usage error;\n"
    "diff: 0 when the tables are equal, 1 when they differ, 2 on trouble.\n";

bool verbose = false;

// -v: the netlink layer's account of each dump on standard error.
void log_diagnostic(const std::string& line)
{
    std::fprintf(stderr, "route_snapshot: %s\n", text_escape::escape_control(line).c_str());
}

live_routes::diagnostics diagnostics()
{
    return verbose ? log_diagnostic : nullptr;
}

int report_read_failure(const live_routes::session& s)
{
    std::fprintf(stderr, "route_snapshot: cannot read the routing table: %s\n",
                 text_escape::escape_control(s.error).c_str());
    return EXIT_FAILED;
}

// Output in blocks, so that a listing of any length streams at the pace of
// the dump.
struct block_output {
    static constexpr size_t BLOCK = 1 << 20;
    std::string text;

    block_output() { text.reserve(BLOCK + size_t{64} * 1024); }
    ~block_output() { flush(); }
    block_output(const block_output&) = delete;
    block_output& operator=(const block_output&) = delete;
    void flush()
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        text.clear();
    }
    void maybe_flush()
    {
        if (text.size() >= BLOCK)
            flush();
    }
};

// The live nexthop objects or rules (`what`), listed; with `all`, the
// routes, objects and rules under headings, or one JSON object of the three.
int show_state(const std::string& what, bool as_json, const route_words::interface_names& names)
{
    const state_sections::live_state live = state_sections::read_live(names);
    if (!live.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", live.error.c_str());
        return EXIT_FAILED;
    }
    std::string out;
    if (what != "rules") {
        out += what == "all" ? (as_json ? ",\n\"nexthops\": " : "\nNexthop objects:\n") : "";
        state_sections::append_nexthops(out, live.nexthops, as_json);
    }
    if (what != "nexthops") {
        out += what == "all" ? (as_json ? ",\n\"rules\": " : "\nRules:\n") : "";
        state_sections::append_rules(out, live.rules, as_json);
    }
    if (what == "all" && as_json)
        out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int show(const std::string& what, bool as_json)
{
    live_routes::session s;
    s.log = diagnostics();
    live_routes::link_names links;
    if (!s.open() || !live_routes::read_links(s, links))
        return report_read_failure(s);
    const route_words::interface_names names = links.lookup();
    if (what == "nexthops" || what == "rules")
        return show_state(what, as_json, names);
    block_output out;
    if (what == "all")
        out.text += as_json ? "{\"routes\": " : "Routes:\n";
    json_output::array_lines listing;
    if (as_json)
        json_output::array_lines::open(out.text);
    else
        route_show::append_heading(out.text);
    route_payload::route_info route;
    bool interrupted = false;
    const bool read = live_routes::dump_routes(
        s, AF_INET,
        [&](std::span<const unsigned char> payload) {
            route_payload::decode(payload.data(), payload.size(), route);
            if (as_json) {
                listing.item(out.text);
                route_show::append_json(out.text, route, payload.size(), names);
            } else {
                route_show::append_text(out.text, route, names);
            }
            out.maybe_flush();
            return true;
        },
        &interrupted);
    if (as_json)
        listing.close(out.text);
    if (as_json && what != "all")
        out.text += '\n';
    out.flush();
    if (!read)
        return report_read_failure(s);
    return what == "all" ? show_state(what, as_json, names) : 0;
}

int save(const std::string& path)
{
    live_routes::session s;
    s.log = diagnostics();
    snapshot_file::route_records routes;
    if (!s.open() || !live_routes::read_routes(s, AF_INET, routes))
        return report_read_failure(s);
    // Nothing is saved that a read of the file would refuse (the read named
    // each interface from the payload's own indexes).
    for (size_t i = 0; i < routes.size(); ++i) {
        if (const std::string why = snapshot_file::check_saved(routes, i); !why.empty()) {
            const std::span<const unsigned char> p = routes.payload(i);
            std::fprintf(stderr, "route_snapshot: route %zu (%s): %s; nothing saved\n", i + 1,
                         route_words::describe(route_payload::decode(p.data(), p.size()), {}).c_str(),
                         text_escape::escape_control(why).c_str());
            return EXIT_FAILED;
        }
    }
    // The nexthop objects name their interfaces from a read of the links of their own.
    live_routes::link_names links;
    if (!live_routes::read_links(s, links))
        return report_read_failure(s);
    snapshot_file::route_records nexthops, rules;
    if (const std::string failed = state_sections::read_sections(links.lookup(), nexthops, rules); !failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing saved\n", failed.c_str());
        return EXIT_FAILED;
    }
    const size_t count = routes.size();
    if (const std::string failed =
            snapshot_io::write_atomically(path, snapshot_file::encode(std::move(routes), nexthops, rules));
        !failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", failed.c_str());
        return EXIT_FAILED;
    }
    std::printf("saved %zu route%s to %s\n", count, count == 1 ? "" : "s", path.c_str());
    return 0;
}

int diff(const std::string& path, bool as_json)
{
    constexpr int EXIT_DIFFER = 1;
    constexpr int EXIT_TROUBLE = 2;
    const snapshot_file::decoded file = snapshot_io::read_snapshot(path);
    if (!file.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing was compared\n", file.error.c_str());
        return EXIT_TROUBLE;
    }
    live_routes::session s;
    s.log = diagnostics();
    if (!s.open()) {
        report_read_failure(s);
        return EXIT_TROUBLE;
    }
    // The live routes are compared as the dump hands them out; an
    // interrupted dump is compared again from the start.
    live_routes::link_names links;
    std::optional<route_diff::comparison> comparison;
    bool read = false;
    live_retry::while_interrupted([&] {
        read = false;
        if (!live_routes::read_links(s, links))
            return false;
        comparison.emplace(file.routes, file.version >= 2, links.lookup());
        bool interrupted = false;
        read = live_routes::dump_routes(
            s, AF_INET,
            [&](std::span<const unsigned char> payload) {
                comparison->add_live(payload);
                return true;
            },
            &interrupted);
        return interrupted;
    });
    if (!read) {
        report_read_failure(s);
        return EXIT_TROUBLE;
    }
    const route_words::interface_names names = links.lookup();
    // Only the sections FILE holds are compared: a file without one says
    // nothing of the host's objects or rules.
    const state_sections::saved_state saved = state_sections::saved_of(file);
    state_sections::live_state live;
    if (saved.has_nexthops || saved.has_rules) {
        live = state_sections::read_live(names);
        if (!live.error.empty()) {
            std::fprintf(stderr, "route_snapshot: %s\n", live.error.c_str());
            return EXIT_TROUBLE;
        }
    }
    block_output out;
    json_output::array_lines listing;
    if (as_json)
        json_output::array_lines::open(out.text);
    size_t count = 0;
    comparison->finish([&](const route_diff::change& c) {
        if (as_json) {
            listing.item(out.text);
            route_diff::append_json(out.text, c);
        } else {
            route_diff::append_text(out.text, c);
        }
        ++count;
        out.maybe_flush();
    });
    for (const state_sections::change& c : state_sections::compare(saved, live)) {
        if (as_json) {
            listing.item(out.text);
            state_sections::append_json(out.text, c);
        } else {
            state_sections::append_text(out.text, c);
        }
        ++count;
    }
    if (as_json) {
        listing.close(out.text);
        out.text += '\n';
    }
    out.flush();
    return count == 0 ? 0 : EXIT_DIFFER;
}

// The project's version: the tool no longer loads the library to ask it.
void print_version()
{
    std::printf("route_snapshot %s\n", ROUTE_SNAPSHOT_VERSION);
}

using route_usage::usage_error;

// --help and --version stand alone, and their text must reach standard
// output whole: a failed write (a full disk, a closed pipe) is a failure.
int print_alone(int argc, const std::string& arg, void (*print)())
{
    if (argc != 2)
        return usage_error(arg + " takes no other argument");
    print();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }
    return 0;
}

// metrics parses its own options; before it, only -v.
int metrics(int argc, char** argv, int at)
{
    route_metrics::options options;
    for (int i = 1; i < at; ++i) {
        if (std::strcmp(argv[i], "-v") != 0 && std::strcmp(argv[i], "--verbose") != 0)
            return usage_error(std::string("'") + argv[i] + "' does not go with metrics");
        options.log = log_diagnostic;
    }
    if (const std::string why = route_metrics::parse(argc - at - 1, argv + at + 1, options); !why.empty())
        return usage_error(why);
    return route_metrics::command(options);
}

int run(int argc, char** argv)
{
    // apply, rollback and confirm parse their own options.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') {
            if (apply_command::handles(argv[i]))
                return apply_command::run(std::vector<std::string>(argv + 1, argv + argc));
            if (std::strcmp(argv[i], "metrics") == 0)
                return metrics(argc, argv, i);
            break;
        }
    bool json = false, dry_run = false, include_kernel = false, options_done = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            return print_alone(argc, arg, [] { std::fputs(usage_text, stdout); });
        } else if (arg == "--version") {
            return print_alone(argc, arg, print_version);
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
            live_dump::set_diagnostics(log_diagnostic);
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--dry-run") {
            dry_run = true;
        } else if (arg == "--include-kernel") {
            include_kernel = true;
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }

    const std::string command = words.empty() ? "show" : words[0];
    const size_t operands = words.empty() ? 0 : words.size() - 1;
    if (command != "show" && command != "save" && command != "restore" && command != "diff")
        return usage_error("unknown command '" + command +
                           "' (commands: show, save, restore, diff, apply, rollback, confirm, metrics)");
    if (json && command != "show" && command != "diff")
        return usage_error("--json belongs to show and diff");
    if (dry_run && command != "restore")
        return usage_error("--dry-run belongs to restore");
    if (include_kernel && command != "restore")
        return usage_error("--include-kernel belongs to restore");
    const std::string shown = command == "show" && operands == 1 ? words[1] : "routes";
    if (command == "show" &&
        (operands > 1 || (shown != "routes" && shown != "nexthops" && shown != "rules" && shown != "all")))
        return usage_error("show takes one of routes, nexthops, rules and all, and no FILE");
    if (command != "show" && operands != 1)
        return usage_error(command + " takes exactly one FILE");

    int status = command == "show"      ? show(shown, json)
                 : command == "save"    ? save(words[1])
                 : command == "restore" ? route_restore::run(words[1], dry_run, include_kernel)
                                        : diff(words[1], json);
    // A listing cut short (a full disk, a closed pipe) is a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
        status = command == "diff" ? EXIT_USAGE : EXIT_FAILED;  // diff's "trouble" is 2, as diff(1)'s
    }
    return status;
}

}  // namespace

// Whatever throws (an allocation that fails, a JSON text that cannot be
// built) ends the program with its message and the failure status rather
// than in std::terminate.
int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "route_snapshot: %s\n", e.what());
        return EXIT_FAILED;
    }
}
