// SPDX-License-Identifier: MIT
// route_snapshot: shows, saves, restores and compares every IPv4 and IPv6
// route of every routing table, of every type, through the project's
// netlink layer.
#include "cli/options.h"
#include "cli/table.h"
#include "cli/usage_error.h"
#include "commands/apply/command.h"
#include "commands/apply/scope.h"
#include "commands/apply/state.h"
#include "commands/common.h"
#include "commands/diff.h"
#include "commands/metrics.h"
#include "commands/restore.h"
#include "commands/save.h"
#include "commands/show.h"
#include "commands/watch/command.h"
#include "live/dump.h"
#include "text/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using command_common::EXIT_FAILED;
using route_usage::EXIT_USAGE;

command_common::families families_of(const cli::arguments& a)
{
    const bool only4 = a.flag("--ipv4"), only6 = a.flag("--ipv6");
    return {only4 || !only6, only6 || !only4};
}

// What --proto and --table take (every protocol and table without them);
// the table's checks took every value in already.
apply_scope::scope selection_of(const cli::arguments& a)
{
    return apply_scope::selection(a.values("--proto"), a.values("--table"));
}

// The help and the version must reach standard output whole: a failed
// write (a full disk, a closed pipe) is a failure.
int print_text(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }
    return 0;
}

// A listing cut short (a full disk, a closed pipe) is a failure too; diff's
// "trouble" is 2, as diff(1)'s.
int written(int status, int failed = EXIT_FAILED)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
        return failed;
    }
    return status;
}

// A state that an apply which died left to put back shows beside diff's and
// show's listing, on standard error.
void say_undo_waiting()
{
    if (const std::optional<apply_state::waiting_undo> u = apply_state::undo_waiting())
        std::fprintf(stderr, "route_snapshot: %s\n", apply_state::undo_waiting_text(u->path).c_str());
}

int run_show(const cli::arguments& a)
{
    say_undo_waiting();
    return written(route_show::command(a.operands.empty() ? "routes" : a.operands[0], a.flag("--json"), families_of(a),
                                       selection_of(a)));
}

int run_save(const cli::arguments& a)
{
    return written(save_command::run(a.operands[0], families_of(a), selection_of(a)));
}

int run_restore(const cli::arguments& a)
{
    const command_common::families f = families_of(a);
    return written(route_restore::run(a.operands[0], a.flag("--dry-run"), a.flag("--include-kernel"), f.inet, f.inet6,
                                      selection_of(a)));
}

int run_diff(const cli::arguments& a)
{
    say_undo_waiting();
    return written(diff_command::run(a.operands[0], a.flag("--json"), families_of(a), selection_of(a)), EXIT_USAGE);
}

int run_metrics(const cli::arguments& a)
{
    route_metrics::options options;
    if (const std::optional<apply_state::waiting_undo> u = apply_state::undo_waiting())
        options.undo_written = u->written;
    options.against = a.value("--against");
    options.output = a.value("--output");
    options.log = command_common::diagnostics();
    options.families = families_of(a);
    options.selected = selection_of(a);
    return route_metrics::command(options);
}

// Each command of cli/table.cpp and the function that runs it.
struct command_run {
    std::string_view name;
    int (*run)(const cli::arguments&);
};
constexpr command_run runs[] = {
    {"show", run_show},
    {"save", run_save},
    {"restore", run_restore},
    {"diff", run_diff},
    {"apply", apply_command::run},
    {"rollback", apply_command::run},
    {"confirm", apply_command::run},
    {"metrics", run_metrics},
    {"watch", watch_command::run},
};

int run(int argc, char** argv)
{
    const std::vector<std::string> words(argv + 1, argv + argc);
    const cli::parsed p = cli::parse(cli::route_snapshot_table(), words);
    switch (p.what) {
    case cli::parsed::outcome::usage_error: return route_usage::usage_error(p.text);
    case cli::parsed::outcome::help: return print_text(p.text);
    // The project's version: the tool loads no library to ask it.
    case cli::parsed::outcome::version:
        return print_text(std::string("route_snapshot ") + ROUTE_SNAPSHOT_VERSION + "\n");
    case cli::parsed::outcome::run: break;
    }
    progress_report::set_quiet(p.args.flag("--quiet"));
    if (p.args.flag("--verbose")) {
        command_common::set_verbose(true);
        live_dump::set_diagnostics(command_common::log_diagnostic);
    }
    for (const command_run& r : runs)
        if (r.name == p.args.command)
            return r.run(p.args);
    std::fprintf(stderr, "route_snapshot: %s has no run\n", std::string(p.args.command).c_str());
    return EXIT_FAILED;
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
