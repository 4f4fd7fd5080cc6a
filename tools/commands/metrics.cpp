// SPDX-License-Identifier: MIT
// The metrics command; see commands/metrics.h.
#include "commands/metrics.h"

#include "commands/selection.h"
#include "text/json.h"
#include "live/routes.h"
#include "netlink/netlink.h"
#include "kinds/route/compare.h"
#include "kinds/route/kernel_made.h"
#include "kinds/route/words.h"
#include "kinds/rule.h"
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
#include <unordered_set>

namespace route_metrics {

namespace {

// The previous text is read back for one value only; a file far larger than
// this command writes is not its text.
constexpr size_t MAX_PREVIOUS_TEXT = size_t{16} * 1024 * 1024;
// Owner may write, everyone may read, so a collector that runs under another account can still
// open the file.
constexpr mode_t OUTPUT_MODE = 0644;

// exposition() writes this name and last_success_in() searches for it. Sharing the constant keeps
// the two in step; a name changed in one place only would lose the value after a failed read.
constexpr std::string_view LAST_SUCCESS = "route_snapshot_last_success_timestamp_seconds";
// The name a text written before the route_snapshot_ prefix gave it: read
// back once after an upgrade, so that a failed first read keeps the value.
constexpr std::string_view EARLIER_LAST_SUCCESS = "rode_last_success_timestamp_seconds";

// Appends in fixed notation with the given number of decimals: 1.5 with 3 decimals becomes 1.500.
// A negative result from snprintf appends nothing.
void append_value(std::string& out, double value, int decimals)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    out.append(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// Writes header and sample together, so call it at most once per metric in a text. Three decimals
// keep milliseconds.
void append_timestamp(std::string& out, std::string_view name, std::string_view help, double seconds)
{
    append_header(out, name, help);
    out.append(name).append(" ");
    append_value(out, seconds, 3);
    out += '\n';
}

// Writes only the label pair, without braces or comma; the caller places those around it.
void append_family_label(std::string& out, uint8_t family)
{
    out.append("family=\"").append(route_words::family_name(family)).append("\"");
}

// True for the local route of a global unicast IPv6 address (2000::/3).
bool of_a_global_inet6_address(std::span<const unsigned char> payload)
{
    // Both fields are read straight from the fixed header, so the payload must hold at least a
    // whole rtmsg. The cheap test comes first and spares other routes the parsing of their
    // attributes.
    if (payload[offsetof(rtmsg, rtm_family)] != AF_INET6 || payload[offsetof(rtmsg, rtm_type)] != RTN_LOCAL)
        return false;
    const route_payload::place_key k = route_payload::place_of(payload);
    // A host route whose top three address bits are 001. A first byte of 0x2a gives 0x2a & 0xe0 =
    // 0x20 and matches; 0xfe (link-local) and 0xfd (unique local) both give 0xe0 and do not.
    return k.dst_len == 128 && (k.dst[0] & 0xe0) == 0x20;
}

// ------------------------------------------------------------------ reading

// One route's labels: its rtmsg and RTA_TABLE.
route_group group_of(std::span<const unsigned char> payload)
{
    rtmsg rtm;
    std::memcpy(&rtm, payload.data(), sizeof rtm);  // the layer hands out no route shorter than its rtmsg
    // The header field has 8 bits and cannot hold a table number above 255, such as 1000. It
    // serves as the starting value, and RTA_TABLE, which carries the full 32 bits, takes
    // precedence when present.
    uint32_t table = rtm.rtm_table;
    rtnl::read_u32(rtnl::index_attributes(rtnl::payload_attributes(payload.data(), payload.size(), sizeof rtm)),
                   RTA_TABLE, &table);
    return {rtm.rtm_family, table, rtm.rtm_protocol, rtm.rtm_type};
}

// One change as diff reports it: '+' only live, '-' only in the baseline,
// '~' the same key with other contents.
void count_change(section_drift& drift, char kind)
{
    // The conditional picks the counter itself, and that counter is then incremented. Any kind
    // other than '+' and '-' counts as changed.
    ++(kind == '+' ? drift.added : kind == '-' ? drift.removed : drift.changed);
}

// Reads the live state of the families taken into `s`: every route counted
// by its labels and, with a baseline that holds the family's routes,
// compared with them as the dump hands them out (as diff compares them,
// IPv6 without the local routes of link-local addresses); the nexthop
// objects of every family (groups included: a dump of one family leaves
// groups out) and the rules, and with a baseline that holds their sections,
// their drift as diff has it. Returns "" or what failed.
// With a selection (--table, --proto), only what it takes is counted, and
// the drift only within `drift_scope` (the selection and the baseline's own,
// both; `baseline` is narrowed to it already).
std::string read_live(const snapshot_file::decoded* baseline, const command_common::families& f,
                      live_routes::diagnostics log, const state_filter::scope& taken,
                      const state_filter::scope& drift_scope, std::unordered_set<uint32_t> compared_used, state& s)
{
    live_routes::session session;
    session.log = log;
    if (!session.open())
        return session.error;
    interfaces::name_table links;
    tally counts{f};
    // A main table left out has no default route to miss.
    counts.main_given = taken.owns_table(RT_TABLE_MAIN);
    // Filtering is skipped only when both scopes take everything. If just one is narrowed, each
    // route must be tested, because a route can then be counted without being compared.
    const bool whole = apply_scope::whole(taken) && apply_scope::whole(drift_scope);
    std::unordered_set<uint32_t> taken_used;  // the objects the routes counted use
    for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        const bool inet6 = family == AF_INET6;
        if (!(inet6 ? f.inet6 : f.inet))
            continue;
        // A baseline that lacks this family's section says nothing about it, so no comparison is
        // made and no drift entry appears, rather than one that calls every live route added.
        const bool compared = baseline != nullptr && (inet6 ? baseline->has_routes6 : baseline->has_routes);
        size_t left_out = 0;
        // The baseline's side of the link-local exclusion; the test in the route callback below is
        // the live side. Both must leave out the same routes, or the remaining ones would show up
        // as drift. The number left out is not reported here.
        const snapshot_file::route_records routes6 = compared && inet6
                                                         ? route_diff::without_link_local_locals(*baseline, left_out)
                                                         : snapshot_file::route_records{};
        std::optional<route_diff::comparison> diff;
        // The first callback runs when a dump starts, and again if an interrupted dump is started
        // over; the second runs for each route. Whatever the route callback accumulates in the
        // comparison and the tally must therefore be reset in the first.
        const bool read = live_routes::walk_routes(
            session, family, links,
            [&] {
                // emplace discards a comparison left by an interrupted dump, so routes already
                // added to it are not compared twice.
                if (compared)
                    diff.emplace(inet6 ? routes6 : baseline->routes, baseline->version >= 2, links.lookup());
                // On a first start there is nothing to forget. On a restart this drops the partial
                // counts of this family and leaves the other family's finished counts alone.
                counts.forget(family);
            },
            [&](std::span<const unsigned char> payload) {
                bool in_drift = true;
                if (!whole) {
                    // The marks are extracted once and then tested against both scopes.
                    const state_filter::route_marks m = state_filter::marks_of(payload);
                    if (!state_filter::takes(taken, m)) {
                        // Even a route outside the selection may show that the host has a global
                        // IPv6 address, which decides whether put() gives a zero for the IPv6 main
                        // table.
                        counts.add_uncounted(payload);
                        return true;
                    }
                    // Counting and comparing are separate decisions. With no --table and a
                    // baseline saved from table 100, a route in table 200 is counted in the series
                    // but stays out of the drift.
                    in_drift = state_filter::takes(drift_scope, m);
                    // An id of 0 means the route refers to no nexthop object. The ids are gathered
                    // in two sets because the object count is narrowed by the command line's
                    // selection and the drift by the narrower scope.
                    if (m.nhid != 0) {
                        taken_used.insert(m.nhid);
                        if (in_drift)
                            compared_used.insert(m.nhid);
                    }
                }
                counts.add_route(payload);
                // The local routes of link-local addresses are still counted in the route series
                // just above; only the comparison leaves them out.
                if (diff && in_drift && !(inet6 && kernel_made::of_a_link_local_address(payload)))
                    diff->add_live(payload);
                return true;
            });
        if (!read)
            return session.error;
        if (diff) {
            // The entry is added even when all three counts stay 0, so a family without drift
            // gives series of 0 rather than no series.
            section_drift drift{"routes", family};
            diff->finish([&](const route_diff::change& c) { count_change(drift, c.kind); });
            s.drift.push_back(drift);
        }
    }
    // Read after the route walks, which fill `links` and gather the object ids the narrowing below
    // needs. The result stays untouched, because it is narrowed in two different ways: once for
    // the counts and once for the drift.
    const state_sections::live_state all = state_sections::read_live(links.lookup(), f.inet6);
    if (!all.error.empty())
        return all.error;
    state_sections::live_state objects = all;
    if (!whole)
        state_filter::narrow(taken, objects, taken_used);
    s.nexthop_objects = objects.nexthops.size();
    // A family without rules is still recorded, with 0. This has to follow the walks, since
    // forget() also erases a family's rules.
    if (f.inet)
        counts.add_rules(AF_INET, objects.rules.size());
    if (f.inet6)
        counts.add_rules(AF_INET6, objects.rules6.size());
    // Everything that feeds the tally must have run by now, because put() copies the counts into
    // the state as they stand.
    counts.put(s);
    if (baseline != nullptr) {
        state_sections::saved_state saved = state_sections::saved_of(*baseline);
        // A section of a family not taken is treated as if the baseline did not hold it, so it
        // gives no drift entry further down.
        saved.has_rules = saved.has_rules && f.inet;
        saved.has_rules6 = saved.has_rules6 && f.inet6;
        // Starts again from the full live state, not from `objects`, because what the drift
        // compares follows drift_scope and the ids in compared_used.
        state_sections::live_state live = all;
        if (!whole) {
            state_filter::narrow(drift_scope, saved, compared_used);
            state_filter::narrow(drift_scope, live, compared_used);
        }
        section_drift nexthops{"nexthops"}, rules{"rules", AF_INET}, rules6{"rules", AF_INET6};
        // One pass returns the changes of all three sections mixed together. What is not a rule
        // belongs to the nexthops; a rule with the IPv6 shape's noun goes to rules6, and any other
        // rule to the IPv4 entry.
        for (const state_sections::change& c : state_sections::compare(saved, live))
            count_change(!state_sections::of_a_rule(c)        ? nexthops
                         : c.noun == policy_rule::shape6.noun ? rules6
                                                              : rules,
                         c.kind);
        // Sections are reported by what the baseline holds, not by whether changes were found: a
        // held section without changes gives zeros, and one not held gives no series, so its
        // absence is not mistaken for agreement.
        if (saved.has_nexthops)
            s.drift.push_back(nexthops);
        if (saved.has_rules)
            s.drift.push_back(rules);
        if (saved.has_rules6)
            s.drift.push_back(rules6);
    }
    return "";
}

// The baseline at `path`, with its modification time into `s`. `error`
// says why it cannot be used.
snapshot_file::decoded read_baseline(const std::string& path, state& s)
{
    // A failure to read the file or to stat it ends up in the same `error` field, so the caller
    // has one thing to test. stat runs only after a good read and keeps the first error intact.
    snapshot_file::decoded baseline = snapshot_io::read_snapshot(path);
    struct stat st;
    if (baseline.error.empty() && stat(path.c_str(), &st) != 0)
        baseline.error = "cannot examine " + path + ": " + std::strerror(errno);
    // `st` is filled only when stat ran and succeeded, which an empty error at this point implies.
    // Nanoseconds become a fraction: 10 s and 500000000 ns give 10.5.
    if (baseline.error.empty())
        s.baseline_mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return baseline;
}

// The previous text at `path`, or "" when there is none that can be read.
std::string previous_text(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The fstat below then turns away anything
    // but a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= MAX_PREVIOUS_TEXT) {
        char chunk[8192];
        ssize_t n = 0;
        // The size was checked above, but the file may grow while it is read, so the loop has its
        // own bound. The text can pass the limit by at most one chunk. A read error ends the loop
        // and keeps what was read so far.
        while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() <= MAX_PREVIOUS_TEXT)
            text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

// Name and help are written unescaped, so callers must pass text without line feeds or
// backslashes. The header belongs before the metric's samples and only once per metric, however
// many label sets follow.
void append_header(std::string& out, std::string_view name, std::string_view help, metric_type type)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(type == metric_type::counter ? " counter\n" : " gauge\n");
}

void append_sample(std::string& out, std::string_view name, uint64_t value)
{
    out.append(name).append(" ");
    route_names::append_number(out, value);
    out += '\n';
}

// Invalid bytes are replaced first, then each character is escaped in a single pass, so a
// backslash added here is not escaped again. The two characters \" come out as \\\" in the text.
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

double unix_seconds(std::chrono::system_clock::time_point t)
{
    // The conversion to a floating-point duration keeps the fraction: 1500 ms after the epoch
    // gives 1.5.
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void tally::add_route(std::span<const unsigned char> payload)
{
    const route_group group = group_of(payload);
    // For IPv6 the answer is families.inet6; for anything else the family must be AF_INET and
    // taken. A route of a third family is thus dropped. The early return also means a family not
    // taken cannot set global_inet6.
    if (!(group.family == AF_INET6 ? families.inet6 : group.family == AF_INET && families.inet))
        return;
    ++groups[group];
    // A blackhole or unreachable default is counted in its group but not here, since it leads
    // nowhere. Both prefix lengths must be 0, so an IPv6 default limited to a source prefix does
    // not count either.
    if (group.type == RTN_UNICAST && payload[offsetof(rtmsg, rtm_dst_len)] == 0 &&
        payload[offsetof(rtmsg, rtm_src_len)] == 0)
        ++defaults[{group.family, group.table}];
    // Counted routes need the same global address check as those left out by a selection, so it
    // lives in one place.
    add_uncounted(payload);
}

void tally::add_uncounted(std::span<const unsigned char> payload)
{
    // Once set, the flag stays set whatever routes follow; only forget() for IPv6 clears it.
    // Testing the flag first saves parsing further routes.
    global_inet6 = global_inet6 || of_a_global_inet6_address(payload);
}

void tally::add_rules(uint8_t family, uint64_t count)
{
    rules[family] += count;
}

void tally::forget(uint8_t family)
{
    // The maps are keyed by label sets that start with the family, so one family can own many
    // entries and each must be tested. Missing one would double its count when the dump is
    // repeated.
    std::erase_if(groups, [&](const auto& g) { return g.first.family == family; });
    std::erase_if(defaults, [&](const auto& d) { return d.first.first == family; });
    rules.erase(family);
    // Only IPv6 routes can set this flag, so restarting the IPv4 dump must not clear it.
    if (family == AF_INET6)
        global_inet6 = false;
}

void tally::put(state& s) const
{
    // Entries are appended, so `s` should hold no routes, default routes or rules from an earlier
    // call, or they would appear twice in the text.
    for (const auto& [group, n] : groups)
        s.routes.push_back({group, n});
    // Works on a copy, since the zeros belong to the output and not to the tally. try_emplace
    // leaves an existing count alone: with one IPv4 default in table 100 and none in main, table
    // 100 gives 1 and main gives 0.
    std::map<std::pair<uint8_t, uint32_t>, uint64_t> given = defaults;
    if (families.inet && main_given)
        given.try_emplace({uint8_t{AF_INET}, RT_TABLE_MAIN}, 0);
    // With IPv6 alone taken the zero is always given. With both families it needs a global
    // address, so a host with only fe80:: addresses gets no IPv6 zero. The flag must be complete
    // by now, which is why this is decided here and not during the dump.
    if (families.inet6 && main_given && (!families.inet || global_inet6))
        given.try_emplace({uint8_t{AF_INET6}, RT_TABLE_MAIN}, 0);
    // The map's order, by family and then table, becomes the order of the lines in the text.
    for (const auto& [key, n] : given)
        s.default_routes.push_back({key.first, key.second, n});
    for (const auto& [family, n] : rules)
        s.rules.push_back({family, n});
}

std::string exposition(const state& s)
{
    std::string out;
    // After a failed read this whole block is skipped, so the counts vanish instead of showing as
    // zeros or partial numbers. The metrics after it are still written, so a reader can tell a
    // failed read from a missing text.
    if (s.read_ok) {
        // The state is const and its routes may come in any order. Sorting a copy by family,
        // table, protocol and type gives equal states equal texts.
        std::vector<route_count> routes = s.routes;
        std::sort(routes.begin(), routes.end(),
                  [](const route_count& a, const route_count& b) { return a.group < b.group; });
        append_header(out, "route_snapshot_routes",
                      "Routes in the kernel's routing tables, by family, table, protocol and type.");
        for (const route_count& r : routes) {
            out += "route_snapshot_routes{";
            append_family_label(out, r.group.family);
            out += ",table=\"";
            // Table, protocol and type names go through the escaping, because a quote or line feed
            // in one would break the sample line.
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
            append_header(out, "route_snapshot_default_routes",
                          "Unicast default routes (0.0.0.0/0, ::/0 without a source prefix) by family and table; the "
                          "main table is always given for IPv4, and for IPv6 on a host with a global IPv6 address.");
        for (const default_count& d : s.default_routes) {
            out += "route_snapshot_default_routes{";
            append_family_label(out, d.family);
            out += ",table=\"";
            append_label_value(out, route_names::table_name(d.table));
            out += "\"} ";
            route_names::append_number(out, d.routes);
            out += '\n';
        }
        append_header(out, "route_snapshot_nexthop_objects", "Nexthop objects of every family, groups included.");
        append_sample(out, "route_snapshot_nexthop_objects", s.nexthop_objects);
        if (!s.rules.empty())
            append_header(out, "route_snapshot_rules", "Policy routing rules, by family.");
        for (const rule_count& r : s.rules) {
            out += "route_snapshot_rules{";
            append_family_label(out, r.family);
            out += "} ";
            route_names::append_number(out, r.rules);
            out += '\n';
        }
        // Empty when there was no usable baseline, or when it held none of the sections taken; the
        // header is then left out as well.
        if (!s.drift.empty()) {
            append_header(out, "route_snapshot_drift",
                          "Items that differ from the baseline snapshot, by family, section and kind: added (only "
                          "live), removed (only in the baseline), changed (same key, other contents). The nexthop "
                          "objects, one section of every family, carry no family.");
            for (const section_drift& d : s.drift) {
                // Each section gives three samples, zeros included, so a series does not come and
                // go as drift appears. The first pair spells out its type, and the bare braces
                // after it take the same one.
                for (const auto& [kind, count] : {std::pair<std::string_view, uint64_t>{"added", d.added},
                                                  {"removed", d.removed},
                                                  {"changed", d.changed}}) {
                    out += "route_snapshot_drift{";
                    if (d.family != AF_UNSPEC) {
                        append_family_label(out, d.family);
                        out += ',';
                    }
                    out.append("section=\"").append(d.section).append("\",kind=\"");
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
    // Set only when a baseline was asked for. A 0 here explains why the drift series are missing;
    // without a baseline the metric itself is absent.
    if (s.baseline_usable) {
        append_header(out, "route_snapshot_baseline_usable",
                      "1 when the baseline snapshot given with --against was read, 0 when it cannot be used "
                      "(the drift series are then absent).");
        append_sample(out, "route_snapshot_baseline_usable", *s.baseline_usable ? 1 : 0);
    }
    append_header(out, "route_snapshot_read_duration_seconds", "How long the read of the live routing state took.");
    out += "route_snapshot_read_duration_seconds ";
    append_value(out, s.read_seconds, 6);
    out += '\n';
    append_header(out, "route_snapshot_read_success",
                  "1 when the live routing state was read, 0 when the read failed.");
    append_sample(out, "route_snapshot_read_success", s.read_ok ? 1 : 0);
    // After a failed read this holds the value carried over from the previous text, if one was
    // found, so the age of the last good read keeps growing instead of the series disappearing.
    if (s.last_success)
        append_timestamp(out, LAST_SUCCESS, "When the live routing state was last read, in seconds since the epoch.",
                         *s.last_success);
    if (s.undo_waiting) {
        append_header(out, "route_snapshot_apply_undo_waiting",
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
        // Without a line feed `end` is npos, and substr then takes the whole remainder, so a last
        // line that is not terminated is examined too.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        for (const std::string_view name : {LAST_SUCCESS, EARLIER_LAST_SUCCESS}) {
            // The length test comes first: it makes the index name.size() valid and leaves at
            // least one character for the number. HELP and TYPE lines start with '#' and do not
            // match, and the space rules out longer names and names with labels.
            if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ')
                continue;
            const std::string_view number = line.substr(name.size() + 1);
            double value = 0;
            const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), value);
            // The number must fill the rest of the line, so "12.5" is taken and "12.5 99" is not.
            // NaN fails the comparison with 0 and is refused along with negative values. A refused
            // line does not end the search.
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
    // Always set here, so the command always gives the waiting metric; the time it was written
    // appears only when an undo file waits.
    s.undo_waiting = o.undo_written.has_value();
    s.undo_written = o.undo_written;
    std::optional<snapshot_file::decoded> baseline;
    // The drift is measured where both the options and the baseline's own
    // selection take: a baseline of table 100 says nothing of table 200.
    state_filter::scope compared = o.selected;
    std::unordered_set<uint32_t> used;  // the objects that the baseline's routes compared use
    if (o.against) {
        baseline = read_baseline(*o.against, s);
        // Besides checking that the selection fits the file, this sets `compared` to what both
        // take. It has to come before narrow_routes, which reduces the baseline to that scope and
        // collects the ids its routes use.
        if (baseline->error.empty())
            baseline->error = state_filter::within_file(o.selected, *baseline, *o.against, compared);
        if (baseline->error.empty() && !apply_scope::whole(compared))
            state_filter::narrow_routes(compared, *baseline, used);
        // Must be taken before the reset below, after which the error can no longer be read. A
        // baseline that was read but does not fit the selection also counts as unusable, though
        // its modification time is still reported.
        s.baseline_usable = baseline->error.empty();
        if (!baseline->error.empty()) {
            std::fprintf(stderr, "route_snapshot: %s; no drift measured\n", baseline->error.c_str());
            // An unusable baseline does not stop the command: the live state is still read and
            // written, only without drift, and the exit status records the failure.
            baseline.reset();
            status = EXIT_FAILED;
        }
    }
    // The steady clock measures the duration because setting the system time does not affect it.
    // The timestamp of the last success needs the wall clock instead.
    const auto started = std::chrono::steady_clock::now();
    const std::string read_error =
        read_live(baseline ? &*baseline : nullptr, o.families, o.log, o.selected, compared, used, s);
    s.read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    s.read_ok = read_error.empty();
    if (s.read_ok) {
        s.last_success = unix_seconds(std::chrono::system_clock::now());
    } else {
        std::fprintf(stderr, "route_snapshot: cannot read the routing state: %s\n", read_error.c_str());
        // The old text has to be read before write_atomically replaces it further down. On
        // standard output there is no earlier text, so the metric is left out after a failure.
        if (o.output)
            s.last_success = last_success_in(previous_text(*o.output));
        status = EXIT_FAILED;
    }

    const std::string text = exposition(s);
    if (!o.output) {
        // Output is buffered, so a full disk or closed pipe may show only at the flush; both
        // results are therefore checked.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
            return EXIT_FAILED;
        }
        return status;
    }
    // Reached even when the read or the baseline failed, so the file then shows the failure
    // instead of keeping old counts.
    if (const std::string failed = snapshot_io::write_atomically(*o.output, {text.begin(), text.end()}, OUTPUT_MODE);
        !failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", failed.c_str());
        return EXIT_FAILED;
    }
    // A successful write does not clear an earlier failure: an unusable baseline or a failed read
    // still gives 1.
    return status;
}

}  // namespace route_metrics
