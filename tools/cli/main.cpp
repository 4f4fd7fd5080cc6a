// SPDX-License-Identifier: MIT
// route_snapshot: shows, saves, restores and compares every IPv4 and IPv6
// route of every routing table, of every type, through the project's
// netlink layer.
#include "live/dump.h"
#include "text/json.h"
#include "live/routes.h"
#include "kinds/route/payload.h"
#include "commands/apply/command.h"
#include "commands/apply/state.h"
#include "commands/metrics.h"
#include "commands/watch/command.h"
#include "kinds/route/compare.h"
#include "kinds/route/kernel_made.h"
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

// The address families a command takes: both unless -4 or -6 picks one
// (both given, both).
struct families {
    bool inet = true;
    bool inet6 = true;
};

families families_of(const cli::arguments& a)
{
    const bool only4 = a.flag("--ipv4"), only6 = a.flag("--ipv6");
    return {only4 || !only6, only6 || !only4};
}

// The live nexthop objects or rules (`what`), listed; with `all`, the
// routes, objects and rules under headings, or one JSON object of the three.
// The rules of the families taken: in text the IPv6 ones under a heading
// of their own when both are listed, in JSON each with its family.
int show_state(const std::string& what, bool as_json, const interfaces::names& names, families f)
{
    const state_sections::live_state live = state_sections::read_live(names, f.inet6);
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
        std::vector<policy_rule::rule> rules = f.inet ? live.rules : std::vector<policy_rule::rule>();
        if (as_json || !f.inet)
            rules.insert(rules.end(), live.rules6.begin(), live.rules6.end());
        state_sections::append_rules(out, rules, as_json);
        if (!as_json && f.inet && f.inet6) {
            out += "\nIPv6 rules:\n";
            state_sections::append_rules(out, live.rules6, false);
        }
    }
    if (what == "all" && as_json)
        out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int show(const std::string& what, bool as_json, families f)
{
    live_routes::session s;
    s.log = diagnostics();
    interfaces::name_table links;
    if (!s.open() || !live_routes::read_links(s, links))
        return report_read_failure(s);
    const interfaces::names names = links.lookup();
    if (what == "nexthops" || what == "rules")
        return show_state(what, as_json, names, f);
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
    const auto each = [&](std::span<const unsigned char> payload) {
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
    };
    // IPv4 first, then IPv6, in one listing.
    const bool read = (!f.inet || live_routes::dump_routes(s, AF_INET, each, &interrupted)) &&
                      (!f.inet6 || live_routes::dump_routes(s, AF_INET6, each, &interrupted));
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
    return what == "all" ? show_state(what, as_json, names, f) : 0;
}

// "1 rule", "3 rules".
std::string counted(size_t n, const std::string& noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The routes of `family` into `routes`, each checked as a read of the file
// would check it; false (said) when the dump fails or a route would be refused.
bool read_saved_routes(live_routes::session& s, uint8_t family, snapshot_file::route_records& routes)
{
    routes.family = family;
    if (!live_routes::read_routes(s, family, routes)) {
        report_read_failure(s);
        return false;
    }
    // Nothing is saved that a read of the file would refuse (the read named
    // each interface from the payload's own indexes).
    for (size_t i = 0; i < routes.size(); ++i) {
        if (const std::string why = snapshot_file::check_saved(routes, i); !why.empty()) {
            const std::span<const unsigned char> p = routes.payload(i);
            std::fprintf(stderr, "route_snapshot: IPv6 route %zu (%s): %s; nothing saved\n", i + 1,
                         route_words::describe(route_payload::decode(p.data(), p.size()), {}).c_str(),
                         text_escape::escape_control(why).c_str());
            return false;
        }
    }
    return true;
}

// "3 routes (2 inet, 1 inet6)" for both families, "2 inet routes" for one.
std::string counted_by_family(size_t inet, size_t inet6, const std::string& noun, families f)
{
    if (f.inet && f.inet6)
        return counted(inet + inet6, noun) + " (" + std::to_string(inet) + " inet, " + std::to_string(inet6) +
               " inet6)";
    return f.inet ? counted(inet, "inet " + noun) : counted(inet6, "inet6 " + noun);
}

// The sections of the families taken: a file saved with -4 or -6 says
// nothing of the other family, which every command then leaves alone.
int save(const std::string& path, families f)
{
    live_routes::session s;
    s.log = diagnostics();
    if (!s.open())
        return report_read_failure(s);
    // The first family's routes go to the file as the dump hands them over
    // (IPv4, or IPv6 alone with -6); the IPv6 routes beside IPv4 ones are
    // read after them. Nothing is saved that a read of the file would refuse
    // (each interface is named from the payload's own indexes).
    const uint8_t streamed = f.inet ? AF_INET : AF_INET6;
    snapshot_file::route_records routes6;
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
            s, streamed, [&] { (void)(out.restart() && file.begin(streamed)); },
            [&](std::span<const unsigned char> payload, std::span<const snapshot_file::interface_name> names) {
                return file.add_route(payload, names);
            },
            &refused);
        if (!refused.empty()) {
            const std::span<const unsigned char> p = file.last_payload();
            std::fprintf(stderr, "route_snapshot: %sroute %u (%s): %s; nothing saved\n",
                         streamed == AF_INET6 ? "IPv6 " : "", file.routes + 1,
                         route_words::describe(route_payload::decode(p.data(), p.size()), {}).c_str(),
                         text_escape::escape_control(refused).c_str());
            return fail(EXIT_FAILED);
        }
        if (!read)
            return fail(report_read_failure(s));
        if (f.inet && f.inet6 && !read_saved_routes(s, AF_INET6, routes6))
            return fail(EXIT_FAILED);
        // The nexthop objects name their interfaces from a read of the links of their own.
        interfaces::name_table links;
        if (!live_routes::read_links(s, links))
            return fail(report_read_failure(s));
        snapshot_file::route_records nexthops, rules, rules6;
        std::string why = state_sections::read_sections(links.lookup(), nexthops, rules);
        if (why.empty() && f.inet6)
            why = state_sections::read_rules(AF_INET6, rules6);
        if (!why.empty()) {
            std::fprintf(stderr, "route_snapshot: %s; nothing saved\n", why.c_str());
            return fail(EXIT_FAILED);
        }
        // A failed write is the stream's to report.
        (void)file.finish(nexthops, f.inet ? &rules : nullptr, f.inet && f.inet6 ? &routes6 : nullptr,
                          f.inet6 ? &rules6 : nullptr);
        const size_t inet = f.inet ? file.routes : 0, inet6 = f.inet ? routes6.size() : file.routes;
        counts = counted_by_family(inet, inet6, "route", f) + ", " + counted(nexthops.size(), "nexthop object") +
                 " and " + counted_by_family(rules.size(), rules6.size(), "rule", f);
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

// FILE's IPv6 routes without the local routes of link-local addresses,
// which diff leaves out; `left_out` counts them.
snapshot_file::route_records compared_routes6(const snapshot_file::route_records& file, size_t& left_out)
{
    snapshot_file::route_records kept;
    kept.family = AF_INET6;
    std::vector<snapshot_file::interface_name> names;
    for (size_t i = 0; i < file.size(); ++i) {
        if (kernel_made::of_a_link_local_address(file.payload(i))) {
            ++left_out;
            continue;
        }
        names.assign(file.interfaces(i).begin(), file.interfaces(i).end());
        kept.append(file.payload(i), names);
    }
    return kept;
}

int diff(const std::string& path, bool as_json, families f)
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
    block_output out;
    json_output::array_lines listing;
    if (as_json)
        json_output::array_lines::open(out.text);
    size_t count = 0;
    // One change, as JSON or as its line.
    const auto list = [&](const auto& c, auto as_object, auto as_line) {
        if (as_json) {
            listing.item(out.text);
            as_object(out.text, c);
        } else {
            as_line(out.text, c);
        }
        ++count;
        out.maybe_flush();
    };
    // Only the sections FILE holds are compared, of the families taken: a
    // file without one says nothing of that kind or family on the host.
    size_t file_left_out = 0, live_left_out = 0;
    snapshot_file::route_records routes6;
    if (f.inet6 && file.has_routes6)
        routes6 = compared_routes6(file.routes6, file_left_out);
    interfaces::name_table links;
    bool links_read = false;
    for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        const bool inet6 = family == AF_INET6;
        if (inet6 ? !(f.inet6 && file.has_routes6) : !(f.inet && file.has_routes))
            continue;
        // The live routes are compared as the dump hands them out; an
        // interrupted dump is compared again from the start.
        std::optional<route_diff::comparison> comparison;
        if (!live_routes::walk_routes(
                s, family, links,
                [&] {
                    links_read = true;
                    live_left_out = 0;
                    comparison.emplace(inet6 ? routes6 : file.routes, file.version >= 2, links.lookup());
                },
                [&](std::span<const unsigned char> payload) {
                    if (inet6 && kernel_made::of_a_link_local_address(payload))
                        ++live_left_out;
                    else
                        comparison->add_live(payload);
                    return true;
                })) {
            report_read_failure(s);
            return EXIT_TROUBLE;
        }
        comparison->finish(
            [&](const route_diff::change& c) { list(c, route_diff::append_json, route_diff::append_text); });
    }
    if (file_left_out + live_left_out != 0)
        std::fprintf(stderr,
                     "route_snapshot: left out: the local routes of IPv6 link-local addresses (file %zu, live %zu), "
                     "which the kernel makes from each link's MAC address\n",
                     file_left_out, live_left_out);
    if (!links_read && !live_routes::read_links(s, links)) {
        report_read_failure(s);
        return EXIT_TROUBLE;
    }
    const interfaces::names names = links.lookup();
    state_sections::saved_state saved = state_sections::saved_of(file);
    saved.has_rules = saved.has_rules && f.inet;
    saved.has_rules6 = saved.has_rules6 && f.inet6;
    state_sections::live_state live;
    if (saved.has_nexthops || saved.has_rules || saved.has_rules6) {
        live = state_sections::read_live(names, saved.has_rules6);
        if (!live.error.empty()) {
            std::fprintf(stderr, "route_snapshot: %s\n", live.error.c_str());
            return EXIT_TROUBLE;
        }
    }
    for (const state_sections::change& c : state_sections::compare(saved, live))
        list(c, state_sections::append_json, state_sections::append_text);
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
    return written(show(a.operands.empty() ? "routes" : a.operands[0], a.flag("--json"), families_of(a)));
}

int run_save(const cli::arguments& a)
{
    return written(save(a.operands[0], families_of(a)));
}

int run_restore(const cli::arguments& a)
{
    const families f = families_of(a);
    return written(route_restore::run(a.operands[0], a.flag("--dry-run"), a.flag("--include-kernel"), f.inet, f.inet6));
}

int run_diff(const cli::arguments& a)
{
    say_undo_waiting();
    return written(diff(a.operands[0], a.flag("--json"), families_of(a)), EXIT_USAGE);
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
