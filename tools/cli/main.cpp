// SPDX-License-Identifier: MIT
// route_snapshot: shows, saves, restores and compares every IPv4 route of
// every routing table, of every type, through the project's netlink layer.
#include "live/dump.h"
#include "text/json.h"
#include "live/routes.h"
#include "kinds/route/payload.h"
#include "commands/apply/command.h"
#include "commands/apply/state.h"
#include "commands/metrics.h"
#include "commands/watch/command.h"
#include "kinds/route/compare.h"
#include "commands/restore.h"
#include "commands/show.h"
#include "snapshot/file.h"
#include "snapshot/io.h"
#include "kinds/route/words.h"
#include "kinds/state_sections.h"
#include "text/escape.h"
#include "cli/options.h"
#include "cli/table.h"
#include "cli/usage_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <net/if.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_FAILED = 1;
using route_usage::EXIT_USAGE;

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
int show_state(const std::string& what, bool as_json, const interfaces::names& names)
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
    interfaces::name_table links;
    if (!s.open() || !live_routes::read_links(s, links))
        return report_read_failure(s);
    const interfaces::names names = links.lookup();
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
    // The objects' JSON, read at the first route through one.
    std::map<uint32_t, std::string> objects;
    bool objects_read = false;
    std::string objects_failed;
    const bool read = live_routes::dump_routes(
        s, AF_INET,
        [&](std::span<const unsigned char> payload) {
            route_payload::decode(payload.data(), payload.size(), route);
            if (as_json) {
                listing.item(out.text);
                if (route.has_nhid && !objects_read) {
                    objects_read = true;
                    objects_failed = state_sections::object_json(names, objects);
                }
                const auto object = route.has_nhid ? objects.find(route.nhid) : objects.end();
                route_show::append_json(out.text, route, payload.size(), names,
                                        object == objects.end() ? std::string_view() : object->second);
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
    if (!objects_failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", objects_failed.c_str());
        return EXIT_FAILED;
    }
    return what == "all" ? show_state(what, as_json, names) : 0;
}

// "1 rule", "3 rules".
std::string counted(size_t n, const std::string& noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

int save(const std::string& path)
{
    live_routes::session s;
    s.log = diagnostics();
    if (!s.open())
        return report_read_failure(s);
    // The records go to the file as the dump hands them over; nothing is
    // saved that a read of the file would refuse (each interface is named
    // from the payload's own indexes).
    int failure = 0;
    std::string counts;
    const auto fail = [&failure](int code) {
        failure = code;
        return std::string("-");
    };
    const std::string failed = snapshot_io::write_streamed(path, [&](snapshot_io::stream& out) {
        snapshot_file::file_stream file;
        file.put = [&out](const unsigned char* data, size_t len) { return out.write(data, len); };
        file.put_at = [&out](uint64_t at, const unsigned char* data, size_t len) {
            return out.write_at(at, data, len);
        };
        std::string refused;
        const bool read = live_routes::stream_routes(
            s, AF_INET, [&] { (void)(out.restart() && file.begin()); },
            [&](std::span<const unsigned char> payload, std::span<const snapshot_file::interface_name> names) {
                return file.add_route(payload, names);
            },
            &refused);
        if (!refused.empty()) {
            const std::span<const unsigned char> p = file.last_payload();
            std::fprintf(stderr, "route_snapshot: route %u (%s): %s; nothing saved\n", file.routes + 1,
                         route_words::describe(route_payload::decode(p.data(), p.size()), {}).c_str(),
                         text_escape::escape_control(refused).c_str());
            return fail(EXIT_FAILED);
        }
        if (!read)
            return fail(report_read_failure(s));
        // The nexthop objects name their interfaces from a read of the links of their own.
        interfaces::name_table links;
        if (!live_routes::read_links(s, links))
            return fail(report_read_failure(s));
        snapshot_file::route_records nexthops, rules;
        if (const std::string why = state_sections::read_sections(links.lookup(), nexthops, rules); !why.empty()) {
            std::fprintf(stderr, "route_snapshot: %s; nothing saved\n", why.c_str());
            return fail(EXIT_FAILED);
        }
        (void)file.finish(nexthops, &rules);  // a failed write is the stream's to report
        counts = counted(file.routes, "route") + ", " + counted(nexthops.size(), "nexthop object") + " and " +
                 counted(rules.size(), "rule");
        return std::string();
    });
    if (failure != 0)
        return failure;
    if (!failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", failed.c_str());
        return EXIT_FAILED;
    }
    std::printf("saved %s to %s\n", counts.c_str(), path.c_str());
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
    // interrupted dump is compared again from the start. A file without a
    // routes section says nothing of the host's routes.
    interfaces::name_table links;
    std::optional<route_diff::comparison> comparison;
    if (file.has_routes
            ? !live_routes::walk_routes(
                  s, AF_INET, links, [&] { comparison.emplace(file.routes, file.version >= 2, links.lookup()); },
                  [&](std::span<const unsigned char> payload) {
                      comparison->add_live(payload);
                      return true;
                  })
            : !live_routes::read_links(s, links)) {
        report_read_failure(s);
        return EXIT_TROUBLE;
    }
    const interfaces::names names = links.lookup();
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
    if (comparison)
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
    return written(show(a.operands.empty() ? "routes" : a.operands[0], a.flag("--json")));
}

int run_save(const cli::arguments& a)
{
    return written(save(a.operands[0]));
}

int run_restore(const cli::arguments& a)
{
    return written(route_restore::run(a.operands[0], a.flag("--dry-run"), a.flag("--include-kernel")));
}

int run_diff(const cli::arguments& a)
{
    say_undo_waiting();
    return written(diff(a.operands[0], a.flag("--json")), EXIT_USAGE);
}

int run_metrics(const cli::arguments& a)
{
    route_metrics::options options;
    if (const std::optional<apply_state::waiting_undo> u = apply_state::undo_waiting())
        options.undo_written = u->written;
    options.against = a.value("--against");
    options.output = a.value("--output");
    if (verbose)
        options.log = log_diagnostic;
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
    if (p.args.flag("--verbose")) {
        verbose = true;
        live_dump::set_diagnostics(log_diagnostic);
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
