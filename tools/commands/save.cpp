// SPDX-License-Identifier: MIT
// `route_snapshot save`; see commands/save.h.
#include "commands/save.h"

#include "commands/selection.h"
#include "kinds/interfaces.h"
#include "kinds/route/lifetime.h"
#include "kinds/route/payload.h"
#include "kinds/route/words.h"
#include "kinds/state_sections.h"
#include "live/retry.h"
#include "live/routes.h"
#include "snapshot/file.h"
#include "snapshot/handoff.h"
#include "snapshot/io.h"
#include "text/escape.h"

#include <cstdio>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace save_command {

namespace {

using command_common::diagnostics;
using command_common::EXIT_FAILED;
using command_common::families;
using command_common::report_read_failure;

// "1 rule", "3 rules".
std::string counted(size_t n, const std::string& noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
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
}  // namespace

int run(const std::string& path, command_common::families f, const state_filter::scope& selected)
{
    const bool whole = apply_scope::whole(selected);
    const snapshot_file::selection selection = state_filter::to_file(selected);
    // The objects that the routes saved use: with tables, the only ones saved.
    std::unordered_set<uint32_t> used;
    live_routes::session s;
    s.log = diagnostics();
    if (!s.open())
        return report_read_failure(s);
    // The routes of each family go to the file as the dump hands them over
    // (IPv4, then IPv6; or IPv6 alone with -6). Nothing is saved that a read
    // of the file would refuse (each interface is named from the payload's
    // own indexes).
    const uint8_t streamed = f.inet ? AF_INET : AF_INET6;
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
        file.insert = [&out](uint64_t at, uint64_t len) { return out.insert(at, len); };
        file.cut = [&out](uint64_t at) { return out.cut(at); };
        // The IPv6 routes that expire are saved with their deadlines, from
        // the time each dump began (so never later than the kernel's).
        std::vector<snapshot_file::deadline> deadlines6;
        uint64_t dumped = 0;
        uint8_t family = streamed;
        // Each route is named, checked and written on a second thread while
        // this one receives the next datagram of the dump (what the second
        // fills is read here only after settle()).
        interfaces::name_table links;
        live_routes::route_names names;
        size_t count = 0;
        std::string unnamed, refused;
        snapshot_handoff::payloads handoff([&](std::span<const unsigned char> payload) {
            unnamed = live_routes::name_interfaces(links, payload, count + 1, names);
            if (!unnamed.empty())
                return false;
            ++count;
            if (!whole && !state_filter::takes_route(selected, payload, used))
                return true;
            refused = file.add_route(payload, names.names);
            if (const int32_t ticks = family == AF_INET6 && refused.empty() ? route_lifetime::ticks_left(payload) : 0;
                ticks != 0)
                deadlines6.push_back({file.routes - 1, route_lifetime::deadline_at(dumped, ticks)});
            // A failed write is the stream's to report, after the dump.
            return refused.empty() && !file.failed;
        });
        // The objects the routes of the families dumped before use.
        std::unordered_set<uint32_t> used_before;
        // One family's routes into the file: 0, -1 when a write failed (the
        // stream's to report), else the exit code of the failure said.
        const auto dump = [&](uint8_t dumping) {
            family = dumping;
            // An interrupted dump is read again from the start, links included.
            bool read = false, again = false;
            live_retry::while_interrupted([&] {
                read = false;
                if (std::exchange(again, true) && !s.open_again())
                    return false;
                if (!live_routes::read_links(s, links))
                    return false;
                count = 0;
                used = used_before;
                deadlines6.clear();
                dumped = route_lifetime::now();
                if (dumping == streamed)
                    (void)(out.restart() && file.begin(streamed));
                else
                    (void)file.begin_routes6();
                handoff.restart();
                bool interrupted = false;
                read = live_routes::dump_routes(
                    s, dumping, [&](std::span<const unsigned char> payload) { return handoff.add(payload); },
                    &interrupted);
                handoff.settle();
                return interrupted && !handoff.refused();
            });
            if (out.error != 0)
                return -1;
            if (!unnamed.empty()) {
                s.error = unnamed;
                return report_read_failure(s);
            }
            if (!refused.empty()) {
                const std::span<const unsigned char> p = file.last_payload();
                std::fprintf(stderr, "route_snapshot: %sroute %u (%s): %s; nothing saved\n",
                             dumping == AF_INET6 ? "IPv6 " : "", file.routes + 1,
                             route_words::describe(route_payload::decode(p.data(), p.size()), {}).c_str(),
                             text_escape::escape_control(refused).c_str());
                return EXIT_FAILED;
            }
            if (!read)
                return report_read_failure(s);
            used_before = used;
            return 0;
        };
        int code = dump(streamed);
        if (code == 0 && f.inet && f.inet6)
            code = dump(AF_INET6);
        if (code < 0)
            return std::string("-");
        if (code > 0)
            return fail(code);
        // The nexthop objects name their interfaces from a read of the links of their own.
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
        if (!whole) {
            nexthops = state_filter::kept_records(selected, nexthops, false, used);
            rules = state_filter::kept_records(selected, rules, true, used);
            rules6 = state_filter::kept_records(selected, rules6, true, used);
            file.selected = &selection;
        }
        // A failed write is the stream's to report.
        (void)file.finish(nexthops, f.inet ? &rules : nullptr, nullptr, f.inet6 ? &rules6 : nullptr, deadlines6);
        const size_t inet = !f.inet ? 0 : f.inet6 ? file.first_routes : file.routes, inet6 = f.inet6 ? file.routes : 0;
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

}  // namespace save_command
