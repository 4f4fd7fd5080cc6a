// SPDX-License-Identifier: MIT
// `route_snapshot diff`; see commands/diff.h.
#include "commands/diff.h"

#include "commands/selection.h"
#include "kinds/interfaces.h"
#include "kinds/route/compare.h"
#include "kinds/route/kernel_made.h"
#include "kinds/state_sections.h"
#include "live/routes.h"
#include "snapshot/file.h"
#include "snapshot/io.h"
#include "text/json.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace diff_command {

namespace {

using command_common::block_output;
using command_common::diagnostics;
using command_common::report_read_failure;

}  // namespace

int run(const std::string& path, bool as_json, command_common::families f, const state_filter::scope& asked)
{
    constexpr int EXIT_DIFFER = 1;
    constexpr int EXIT_TROUBLE = 2;
    snapshot_file::decoded file = snapshot_io::read_snapshot(path);
    if (!file.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing was compared\n", file.error.c_str());
        return EXIT_TROUBLE;
    }
    // Only what both the command line and FILE's selection take is compared:
    // a file of table 100 says nothing of the host's other tables.
    state_filter::scope selected;
    if (const std::string why = state_filter::within_file(asked, file, path, selected); !why.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing was compared\n", why.c_str());
        return EXIT_TROUBLE;
    }
    const bool whole = apply_scope::whole(selected);
    std::unordered_set<uint32_t> used;  // the objects that the routes taken use, on either side
    if (!whole) {
        state_filter::narrow_routes(selected, file, used);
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
    size_t file_left_out = 0, live_left_out = 0, expired = 0;
    snapshot_file::route_records routes6;
    if (f.inet6 && file.has_routes6)
        routes6 = route_diff::take_compared6(file, file_left_out);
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
                    if (!whole && !state_filter::takes_route(selected, payload, used))
                        return true;
                    if (inet6 && kernel_made::of_a_link_local_address(payload))
                        ++live_left_out;
                    else
                        comparison->add_live(payload);
                    return true;
                })) {
            report_read_failure(s);
            return EXIT_TROUBLE;
        }
        // A saved route whose lifetime ran out is not missing: restore
        // skips it, and the kernel took it away.
        comparison->finish([&](const route_diff::change& c) {
            if (c.kind == '-' && inet6 && c.key_route.expires < 0)
                ++expired;
            else
                list(c, route_diff::append_json, route_diff::append_text);
        });
    }
    if (expired != 0)
        std::fprintf(stderr, "route_snapshot: left out: %zu route%s of %s whose lifetime has run out\n", expired,
                     expired == 1 ? "" : "s", path.c_str());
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
    if (!whole) {
        state_filter::narrow(selected, saved, used);
        state_filter::narrow(selected, live, used);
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

}  // namespace diff_command
