// SPDX-License-Identifier: MIT
// The metrics command; see commands/metrics.h.
#include "commands/metrics.h"

#include "text/json.h"
#include "live/routes.h"
#include "netlink/netlink.h"
#include "kinds/route/compare.h"
#include "kinds/names.h"
#include "snapshot/io.h"
#include "kinds/state_sections.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <map>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace route_metrics {

namespace {

// The previous text is read back for one value only; a file far larger than
// this command writes is not its text.
constexpr size_t MAX_PREVIOUS_TEXT = size_t{16} * 1024 * 1024;
constexpr mode_t OUTPUT_MODE = 0644;

constexpr std::string_view LAST_SUCCESS = "route_snapshot_last_success_timestamp_seconds";
// The name a text written before the route_snapshot_ prefix gave it: read
// back once after an upgrade, so that a failed first read keeps the value.
constexpr std::string_view EARLIER_LAST_SUCCESS = "rode_last_success_timestamp_seconds";

void append_family(std::string& out, std::string_view name, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" gauge\n");
}

void append_value(std::string& out, double value, int decimals)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    out.append(text, n > 0 ? static_cast<size_t>(n) : 0);
}

void append_sample(std::string& out, std::string_view name, uint64_t value)
{
    out.append(name).append(" ");
    route_names::append_number(out, value);
    out += '\n';
}

void append_timestamp(std::string& out, std::string_view name, std::string_view help, double seconds)
{
    append_family(out, name, help);
    out.append(name).append(" ");
    append_value(out, seconds, 3);
    out += '\n';
}

double unix_seconds(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// ------------------------------------------------------------------ reading

// One route's labels: its rtmsg and RTA_TABLE.
route_group group_of(std::span<const unsigned char> payload)
{
    rtmsg rtm;
    std::memcpy(&rtm, payload.data(), sizeof rtm);  // the layer hands out no route shorter than its rtmsg
    uint32_t table = rtm.rtm_table;
    rtnl::read_u32(rtnl::index_attributes(rtnl::payload_attributes(payload.data(), payload.size(), sizeof rtm)),
                   RTA_TABLE, &table);
    return {table, rtm.rtm_protocol, rtm.rtm_type};
}

// One change as diff reports it: '+' only live, '-' only in the baseline,
// '~' the same key with other contents.
void count_change(section_drift& drift, char kind)
{
    ++(kind == '+' ? drift.added : kind == '-' ? drift.removed : drift.changed);
}

// Reads the live state into `s`: every IPv4 route counted by its labels and,
// with a baseline, compared with it as the dump hands the routes out (as
// diff compares them); the nexthop objects of every family (groups
// included: a dump of one family leaves groups out) and the IPv4 rules, and
// with a baseline that holds their sections, their drift as diff has it.
// Returns "" or what failed.
std::string read_live(const snapshot_file::decoded* baseline, live_routes::diagnostics log, state& s)
{
    live_routes::session session;
    session.log = log;
    if (!session.open())
        return session.error;
    interfaces::name_table links;
    std::optional<route_diff::comparison> diff;
    std::map<route_group, uint64_t> counts;
    std::map<uint32_t, uint64_t> defaults;
    const bool read = live_routes::walk_routes(
        session, AF_INET, links,
        [&] {
            if (baseline != nullptr && baseline->has_routes)
                diff.emplace(baseline->routes, baseline->version >= 2, links.lookup());
            counts.clear();
            defaults = {{RT_TABLE_MAIN, 0}};
        },
        [&](std::span<const unsigned char> payload) {
            const route_group group = group_of(payload);
            ++counts[group];
            if (group.type == RTN_UNICAST && payload[offsetof(rtmsg, rtm_dst_len)] == 0)
                ++defaults[group.table];
            if (diff)
                diff->add_live(payload);
            return true;
        });
    if (!read)
        return session.error;
    for (const auto& [group, n] : counts)
        s.routes.push_back({group, n});
    for (const auto& [table, n] : defaults)
        s.default_routes.emplace_back(table, n);
    if (diff) {
        section_drift drift{"routes"};
        diff->finish([&](const route_diff::change& c) { count_change(drift, c.kind); });
        s.drift.push_back(drift);
    }
    const state_sections::live_state objects = state_sections::read_live(links.lookup());
    if (!objects.error.empty())
        return objects.error;
    s.nexthop_objects = objects.nexthops.size();
    s.rules = objects.rules.size();
    if (baseline != nullptr) {
        state_sections::saved_state saved = state_sections::saved_of(*baseline);
        saved.has_rules6 = false;  // the metrics count IPv4 rules only
        section_drift nexthops{"nexthops"}, rules{"rules"};
        for (const state_sections::change& c : state_sections::compare(saved, objects))
            count_change(state_sections::of_a_rule(c) ? rules : nexthops, c.kind);
        if (saved.has_nexthops)
            s.drift.push_back(nexthops);
        if (saved.has_rules)
            s.drift.push_back(rules);
    }
    return "";
}

// The baseline at `path`, with its modification time into `s`. `error`
// says why it cannot be used.
snapshot_file::decoded read_baseline(const std::string& path, state& s)
{
    snapshot_file::decoded baseline = snapshot_io::read_snapshot(path);
    struct stat st;
    if (baseline.error.empty() && stat(path.c_str(), &st) != 0)
        baseline.error = "cannot examine " + path + ": " + std::strerror(errno);
    if (baseline.error.empty())
        s.baseline_mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return baseline;
}

// The previous text at `path`, or "" when there is none that can be read.
std::string previous_text(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= MAX_PREVIOUS_TEXT) {
        char chunk[8192];
        ssize_t n = 0;
        while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() <= MAX_PREVIOUS_TEXT)
            text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

void append_label_value(std::string& out, std::string_view raw)
{
    for (const char c : json_output::valid_utf8(raw)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

std::string exposition(const state& s)
{
    std::string out;
    if (s.read_ok) {
        std::vector<route_count> routes = s.routes;
        std::sort(routes.begin(), routes.end(),
                  [](const route_count& a, const route_count& b) { return a.group < b.group; });
        append_family(out, "route_snapshot_routes",
                      "IPv4 routes in the kernel's routing tables, by table, protocol and type.");
        for (const route_count& r : routes) {
            out += "route_snapshot_routes{table=\"";
            append_label_value(out, route_names::table_name(r.group.table));
            out += "\",protocol=\"";
            append_label_value(out, route_names::protocol_name(r.group.protocol));
            out += "\",type=\"";
            append_label_value(out, route_names::type_name(r.group.type));
            out += "\"} ";
            route_names::append_number(out, r.routes);
            out += '\n';
        }
        if (!s.default_routes.empty())
            append_family(out, "route_snapshot_default_routes",
                          "Unicast default routes (0.0.0.0/0) by family and table; the main table is always given.");
        for (const auto& [table, n] : s.default_routes) {
            out += "route_snapshot_default_routes{family=\"inet\",table=\"";
            append_label_value(out, route_names::table_name(table));
            out += "\"} ";
            route_names::append_number(out, n);
            out += '\n';
        }
        append_family(out, "route_snapshot_nexthop_objects", "Nexthop objects of every family, groups included.");
        append_sample(out, "route_snapshot_nexthop_objects", s.nexthop_objects);
        append_family(out, "route_snapshot_rules", "IPv4 policy routing rules.");
        append_sample(out, "route_snapshot_rules", s.rules);
        if (!s.drift.empty()) {
            append_family(out, "route_snapshot_drift",
                          "Items that differ from the baseline snapshot, by section and kind: added (only live), "
                          "removed (only in the baseline), changed (same key, other contents).");
            for (const section_drift& d : s.drift) {
                for (const auto& [kind, count] : {std::pair<std::string_view, uint64_t>{"added", d.added},
                                                  {"removed", d.removed},
                                                  {"changed", d.changed}}) {
                    out.append("route_snapshot_drift{section=\"").append(d.section).append("\",kind=\"");
                    out.append(kind).append("\"} ");
                    route_names::append_number(out, count);
                    out += '\n';
                }
            }
        }
    }
    if (s.baseline_mtime)
        append_timestamp(out, "route_snapshot_baseline_timestamp_seconds",
                         "Modification time of the baseline snapshot, in seconds since the epoch.", *s.baseline_mtime);
    if (s.baseline_usable) {
        append_family(out, "route_snapshot_baseline_usable",
                      "1 when the baseline snapshot given with --against was read, 0 when it cannot be used "
                      "(the drift series are then absent).");
        append_sample(out, "route_snapshot_baseline_usable", *s.baseline_usable ? 1 : 0);
    }
    append_family(out, "route_snapshot_read_duration_seconds", "How long the read of the live routing state took.");
    out += "route_snapshot_read_duration_seconds ";
    append_value(out, s.read_seconds, 6);
    out += '\n';
    append_family(out, "route_snapshot_read_success",
                  "1 when the live routing state was read, 0 when the read failed.");
    append_sample(out, "route_snapshot_read_success", s.read_ok ? 1 : 0);
    if (s.last_success)
        append_timestamp(out, LAST_SUCCESS, "When the live routing state was last read, in seconds since the epoch.",
                         *s.last_success);
    if (s.undo_waiting) {
        append_family(out, "route_snapshot_apply_undo_waiting",
                      "1 while an apply's undo file waits for route_snapshot rollback (or rollback --discard): "
                      "an apply that did not finish left it; 0 otherwise.");
        append_sample(out, "route_snapshot_apply_undo_waiting", *s.undo_waiting ? 1 : 0);
    }
    if (s.undo_written)
        append_timestamp(out, "route_snapshot_apply_undo_written_timestamp_seconds",
                         "When the waiting undo file was written, in seconds since the epoch.", *s.undo_written);
    return out;
}

std::optional<double> last_success_in(std::string_view text)
{
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        for (const std::string_view name : {LAST_SUCCESS, EARLIER_LAST_SUCCESS}) {
            if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ')
                continue;
            const std::string_view number = line.substr(name.size() + 1);
            double value = 0;
            const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), value);
            if (error == std::errc{} && at == number.data() + number.size() && value >= 0)
                return value;
        }
    }
    return std::nullopt;
}

int command(const options& o)
{
    constexpr int EXIT_FAILED = 1;
    int status = 0;
    state s;
    s.undo_waiting = o.undo_written.has_value();
    s.undo_written = o.undo_written;
    std::optional<snapshot_file::decoded> baseline;
    if (o.against) {
        baseline = read_baseline(*o.against, s);
        s.baseline_usable = baseline->error.empty();
        if (!baseline->error.empty()) {
            std::fprintf(stderr, "route_snapshot: %s; no drift measured\n", baseline->error.c_str());
            baseline.reset();
            status = EXIT_FAILED;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string read_error = read_live(baseline ? &*baseline : nullptr, o.log, s);
    s.read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    s.read_ok = read_error.empty();
    if (s.read_ok) {
        s.last_success = unix_seconds(std::chrono::system_clock::now());
    } else {
        std::fprintf(stderr, "route_snapshot: cannot read the routing state: %s\n", read_error.c_str());
        if (o.output)
            s.last_success = last_success_in(previous_text(*o.output));
        status = EXIT_FAILED;
    }

    const std::string text = exposition(s);
    if (!o.output) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
            return EXIT_FAILED;
        }
        return status;
    }
    if (const std::string failed = snapshot_io::write_atomically(*o.output, {text.begin(), text.end()}, OUTPUT_MODE);
        !failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", failed.c_str());
        return EXIT_FAILED;
    }
    return status;
}

}  // namespace route_metrics
