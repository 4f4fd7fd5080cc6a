// SPDX-License-Identifier: MIT
// The text of `route_snapshot metrics` built from hand-made counts: a HELP and
// a TYPE line before every metric's samples, series sorted by their labels
// and named as ip names them, label values escaped, three drift series per
// section with zeros, a failed read that keeps only what is still true, the
// last success read back from a previous text, and the command's words.
#include "commands/metrics.h"
#include "route_payload_builder.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using route_metrics::exposition;
using route_metrics::state;

// Splits at line feeds. A line feed at the very end adds no empty last entry, and a last line
// without one is still returned, so both forms of a text give the same list. An empty line in the
// middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Every metric name that has a sample, each of which must follow its own
// HELP and TYPE lines.
std::set<std::string> checked_metric_names(const std::string& text)
{
    // The sets grow line by line, so a count() during the loop asks what came earlier in the text.
    // That is how order is checked, not only presence.
    std::set<std::string> helped, typed, sampled;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with("# HELP ")) {
            // "# HELP " and "# TYPE " are both 7 characters long, so the name starts at 7 and runs
            // to the next blank. For "# HELP route_snapshot_rules ..." that cuts out
            // route_snapshot_rules.
            helped.insert(line.substr(7, line.find(' ', 7) - 7));
        } else if (line.starts_with("# TYPE ")) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
            // Comparing the whole rebuilt line pins the type to gauge and allows nothing after it.
            EXPECT_EQ(line, "# TYPE " + name + " gauge");
            typed.insert(name);
        } else {
            // A sample's name ends at the brace of its labels or, without labels, at the blank
            // before its value: "route_snapshot_rules{family=..." and
            // "route_snapshot_nexthop_objects 4" both give the bare name. An empty line would land
            // here too and fail, as its empty name has no TYPE line.
            const std::string name = line.substr(0, line.find_first_of("{ "));
            EXPECT_TRUE(typed.count(name)) << "a sample without its TYPE line: " << line;
            sampled.insert(name);
        }
    }
    // The loop catches a TYPE without its HELP; the comparison also catches a HELP that no TYPE
    // followed. A metric with both lines but no sample passes and is merely absent from the
    // returned set.
    EXPECT_EQ(helped, typed);
    return sampled;
}

// The state of a successful read without a baseline: the drift and baseline fields stay at their
// defaults, and the tests that need them, or a failed read, change their own copy.
state plain_host()
{
    state s;
    s.read_ok = true;
    s.read_seconds = 0.00125;
    // Each row is family, table, protocol and type, then the count. The rows are out of order on
    // purpose: inet6 comes first and table 100 after main and local, so the sorted text expected
    // below cannot come from copying the input order.
    s.routes = {{{AF_INET6, RT_TABLE_MAIN, RTPROT_KERNEL, RTN_UNICAST}, 2},
                {{AF_INET, RT_TABLE_MAIN, RTPROT_STATIC, RTN_UNICAST}, 3},
                {{AF_INET, RT_TABLE_LOCAL, RTPROT_KERNEL, RTN_LOCAL}, 2},
                {{AF_INET, 100, RTPROT_BOOT, RTN_BLACKHOLE}, 1},
                {{AF_INET, RT_TABLE_MAIN, RTPROT_KERNEL, RTN_UNICAST}, 1}};
    // Unlike the routes, these are expected in the order given here: main (254) before 100, which
    // a sort by number would turn round. Zero counts are listed as well and must give a series.
    s.default_routes = {{AF_INET, RT_TABLE_MAIN, 1}, {AF_INET, 100, 0}, {AF_INET6, RT_TABLE_MAIN, 0}};
    s.nexthop_objects = 4;
    s.rules = {{AF_INET, 3}, {AF_INET6, 2}};
    // A quarter is exact in binary and fits the three decimals of the text, so the value can be
    // read back and compared for equality without a tolerance.
    s.last_success = 1767225600.25;
    return s;
}

TEST(RouteMetricsText, PlainHostHasEveryCountNamedAsIpNamesIt)
{
    const std::string text = exposition(plain_host());
    // The set is compared whole, so a metric too many fails as well. With no drift and no baseline
    // set, none of their names may appear.
    EXPECT_EQ(checked_metric_names(text),
              (std::set<std::string>{"route_snapshot_routes", "route_snapshot_default_routes",
                                     "route_snapshot_nexthop_objects", "route_snapshot_rules",
                                     "route_snapshot_read_duration_seconds", "route_snapshot_read_success",
                                     "route_snapshot_last_success_timestamp_seconds"}));
    std::vector<std::string> samples;
    // Dropping the comment lines leaves the wording of the HELP texts free to change without
    // touching this test.
    for (const std::string& line : lines_of(text))
        if (!line.starts_with("#"))
            samples.push_back(line);
    // Sorted by family, table, then protocol, then type, as numbers.
    EXPECT_EQ(samples,
              (std::vector<std::string>{
                  "route_snapshot_routes{family=\"inet\",table=\"100\",protocol=\"boot\",type=\"blackhole\"} 1",
                  "route_snapshot_routes{family=\"inet\",table=\"main\",protocol=\"kernel\",type=\"unicast\"} 1",
                  "route_snapshot_routes{family=\"inet\",table=\"main\",protocol=\"static\",type=\"unicast\"} 3",
                  "route_snapshot_routes{family=\"inet\",table=\"local\",protocol=\"kernel\",type=\"local\"} 2",
                  "route_snapshot_routes{family=\"inet6\",table=\"main\",protocol=\"kernel\",type=\"unicast\"} 2",
                  "route_snapshot_default_routes{family=\"inet\",table=\"main\"} 1",
                  "route_snapshot_default_routes{family=\"inet\",table=\"100\"} 0",
                  "route_snapshot_default_routes{family=\"inet6\",table=\"main\"} 0",
                  "route_snapshot_nexthop_objects 4",
                  "route_snapshot_rules{family=\"inet\"} 3",
                  "route_snapshot_rules{family=\"inet6\"} 2",
                  "route_snapshot_read_duration_seconds 0.001250",
                  "route_snapshot_read_success 1",
                  "route_snapshot_last_success_timestamp_seconds 1767225600.250",
              }));
}

TEST(RouteMetricsText, DriftHasThreeSeriesPerSectionZerosIncluded)
{
    state s = plain_host();
    // The three numbers are added, removed and changed, so 2, 0, 1 gives the first three lines
    // expected below. Entries that leave them out count zero, yet still give three series each.
    // The nexthops entry names no family, and its series then carry no family label.
    s.drift = {{"routes", AF_INET, 2, 0, 1}, {"routes", AF_INET6, 0, 1, 0}, {"nexthops"}, {"rules", AF_INET6}};
    s.baseline_mtime = 1767000000.5;
    s.baseline_usable = true;
    const std::string text = exposition(s);
    // Runs the HELP and TYPE checks over the drift and baseline metrics too, which the plain
    // host's text does not contain.
    EXPECT_TRUE(checked_metric_names(text).count("route_snapshot_drift"));
    std::vector<std::string> drift;
    // HELP and TYPE lines start with "#", so the prefixes match samples only.
    for (const std::string& line : lines_of(text))
        if (line.starts_with("route_snapshot_drift") || line.starts_with("route_snapshot_baseline_"))
            drift.push_back(line);
    EXPECT_EQ(drift, (std::vector<std::string>{
                         "route_snapshot_drift{family=\"inet\",section=\"routes\",kind=\"added\"} 2",
                         "route_snapshot_drift{family=\"inet\",section=\"routes\",kind=\"removed\"} 0",
                         "route_snapshot_drift{family=\"inet\",section=\"routes\",kind=\"changed\"} 1",
                         "route_snapshot_drift{family=\"inet6\",section=\"routes\",kind=\"added\"} 0",
                         "route_snapshot_drift{family=\"inet6\",section=\"routes\",kind=\"removed\"} 1",
                         "route_snapshot_drift{family=\"inet6\",section=\"routes\",kind=\"changed\"} 0",
                         "route_snapshot_drift{section=\"nexthops\",kind=\"added\"} 0",
                         "route_snapshot_drift{section=\"nexthops\",kind=\"removed\"} 0",
                         "route_snapshot_drift{section=\"nexthops\",kind=\"changed\"} 0",
                         "route_snapshot_drift{family=\"inet6\",section=\"rules\",kind=\"added\"} 0",
                         "route_snapshot_drift{family=\"inet6\",section=\"rules\",kind=\"removed\"} 0",
                         "route_snapshot_drift{family=\"inet6\",section=\"rules\",kind=\"changed\"} 0",
                         "route_snapshot_baseline_timestamp_seconds 1767000000.500",
                         "route_snapshot_baseline_usable 1",
                     }));
    // A baseline that cannot be used says so, while the drift series are absent.
    s.drift.clear();
    s.baseline_mtime.reset();
    // False is not the same as unset: the plain host never sets this field and has no such series,
    // while false must give a series with the value 0.
    s.baseline_usable = false;
    // The line feeds on both sides tie the match to a whole line, so neither a HELP text nor a
    // longer value can satisfy it.
    EXPECT_NE(exposition(s).find("\nroute_snapshot_baseline_usable 0\n"), std::string::npos);
    // Searching the whole text also rules out HELP and TYPE lines left behind for a metric without
    // samples.
    EXPECT_EQ(exposition(s).find("route_snapshot_drift"), std::string::npos);
}

TEST(RouteMetricsText, FailedReadKeepsOnlyWhatIsStillTrue)
{
    // Routes, default routes, nexthop objects and rules stay filled in. They have to vanish from
    // the text because read_ok is false, not because there is nothing to print.
    state s = plain_host();
    s.read_ok = false;
    // Drift is filled for the same reason: a comparison with routes that were not read must not be
    // published.
    s.drift = {{"routes", AF_INET, 1, 1, 1}};
    EXPECT_EQ(checked_metric_names(exposition(s)),
              (std::set<std::string>{"route_snapshot_read_duration_seconds", "route_snapshot_read_success",
                                     "route_snapshot_last_success_timestamp_seconds"}));
    EXPECT_NE(exposition(s).find("\nroute_snapshot_read_success 0\n"), std::string::npos);
    s.last_success.reset();  // no earlier success known: no series, still well-formed
    EXPECT_EQ(checked_metric_names(exposition(s)),
              (std::set<std::string>{"route_snapshot_read_duration_seconds", "route_snapshot_read_success"}));
}

TEST(RouteMetricsText, LabelValuesAreEscapedAndValidUtf8)
{
    // A table name from /etc/iproute2/rt_tables may hold any byte but a
    // blank; numbers stand for unnamed tables and protocols.
    const struct {
        // Quote, backslash and line feed each become a two-character escape. Valid UTF-8 such as
        // c3 a9 passes unchanged, while a lone e8, which opens a three-byte sequence that never
        // follows, becomes U+FFFD, the bytes ef bf bd.
        std::string raw, expected;
    } cases[] = {
        {"main", "main"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xe8", "bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The function appends to its argument, so each case starts from an empty string of its
        // own.
        route_metrics::append_label_value(out, c.raw);
        EXPECT_EQ(out, c.expected) << c.raw;
    }
    state s = plain_host();
    // 4000000000 is above the largest signed 32-bit number, 2147483647, so a table number passed
    // through an int on its way to the text would show up here as a wrong value.
    s.routes = {{{AF_INET, 4000000000u, 250, RTN_UNICAST}, 1}};
    EXPECT_NE(exposition(s).find(
                  "route_snapshot_routes{family=\"inet\",table=\"4000000000\",protocol=\"250\",type=\"unicast\"} 1\n"),
              std::string::npos);
}

// One route as a dump hands it out: family, table, type, destination
// prefix and source prefix length.
std::vector<unsigned char> route(uint8_t family, uint32_t table, uint8_t type, const char* dst, uint8_t dst_len,
                                 uint8_t src_len = 0)
{
    rode_test::payload_builder b(dst_len, family);
    // rtm_table is a single byte. Tables from 256 up cannot fit and are marked RT_TABLE_COMPAT
    // there, with the full number carried by RTA_TABLE.
    b.bytes[offsetof(rtmsg, rtm_table)] = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_COMPAT);
    b.bytes[offsetof(rtmsg, rtm_type)] = type;
    b.bytes[offsetof(rtmsg, rtm_src_len)] = src_len;
    b.u32(RTA_TABLE, table);
    // A default route has prefix length 0 and carries no RTA_DST, so `dst` is not looked at then
    // and callers pass an empty string.
    if (dst_len != 0)
        family == AF_INET6 ? b.address6(RTA_DST, dst) : b.address(RTA_DST, dst);
    return b.bytes;
}

// The cases pin when a zero is worth a series. With both families taken, inet always has one for
// table main, but inet6 has a zero there only if a local route shows a global address such as
// 2001:db8::1; fe80::1 and fd00::1 do not count. When inet6 alone is taken, its series is there
// regardless.
TEST(RouteMetricsTally, EachFamilyHasTheDefaultRouteSeriesItsHostNeeds)
{
    using route_metrics::default_count;
    // What every host with IPv6 on has: the kernel's routes for a link and
    // its link-local address.
    const std::vector<std::vector<unsigned char>> link_local = {
        route(AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, "fe80::", 64),
        route(AF_INET6, RT_TABLE_LOCAL, RTN_LOCAL, "fe80::1", 128),
        route(AF_INET6, RT_TABLE_LOCAL, RTN_MULTICAST, "ff00::", 8),
    };
    const auto inet4_default = route(AF_INET, RT_TABLE_MAIN, RTN_UNICAST, "", 0);
    const auto global_address = route(AF_INET6, RT_TABLE_LOCAL, RTN_LOCAL, "2001:db8::1", 128);
    const auto unique_local_address = route(AF_INET6, RT_TABLE_LOCAL, RTN_LOCAL, "fd00::1", 128);
    const auto inet6_default = route(AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, "", 0);
    // Destination length 0 but source length 64: it serves only packets from one source prefix, so
    // it must not count as the host's default route.
    const auto from_default = route(AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, "", 0, 64);
    const auto unreachable_default = route(AF_INET6, RT_TABLE_MAIN, RTN_UNREACHABLE, "", 0);
    const auto table_100_default = route(AF_INET6, 100, RTN_UNICAST, "", 0);
    const command_common::families both{true, true}, only4{true, false}, only6{false, true};
    const struct {
        const char* host;
        command_common::families taken;
        std::vector<std::vector<unsigned char>> routes;
        // Order is part of the expectation, since the lists are compared element by element: inet
        // before inet6.
        std::vector<default_count> expected;
    } cases[] = {
        {"IPv4 with link-local IPv6", both, {inet4_default}, {{AF_INET, RT_TABLE_MAIN, 1}}},
        {"IPv4 with a unique local address",
         both,
         {inet4_default, unique_local_address},
         {{AF_INET, RT_TABLE_MAIN, 1}}},
        {"dual-stack without an IPv6 way out",
         both,
         {inet4_default, global_address},
         {{AF_INET, RT_TABLE_MAIN, 1}, {AF_INET6, RT_TABLE_MAIN, 0}}},
        {"dual-stack",
         both,
         {global_address, inet6_default},
         {{AF_INET, RT_TABLE_MAIN, 0}, {AF_INET6, RT_TABLE_MAIN, 1}}},
        {"a source-specific or unreachable default is no way out",
         both,
         {global_address, from_default, unreachable_default},
         {{AF_INET, RT_TABLE_MAIN, 0}, {AF_INET6, RT_TABLE_MAIN, 0}}},
        {"an IPv6 default of another table (a VRF's) is given alone",
         both,
         {inet4_default, table_100_default},
         {{AF_INET, RT_TABLE_MAIN, 1}, {AF_INET6, 100, 1}}},
        {"-6 on a host of link-local IPv6", only6, {inet4_default}, {{AF_INET6, RT_TABLE_MAIN, 0}}},
        {"-4 on a dual-stack host", only4, {global_address, inet6_default}, {{AF_INET, RT_TABLE_MAIN, 0}}},
    };
    for (const auto& c : cases) {
        route_metrics::tally t(c.taken);
        // The link-local routes go into every case, also the one that takes IPv4 only, so the
        // tally itself has to drop routes of a family that was not asked for.
        for (const auto& r : link_local)
            t.add_route(r);
        for (const auto& r : c.routes)
            t.add_route(r);
        state s;
        t.put(s);
        // Tuples bring their own comparison and print readably when a case fails, so default_count
        // needs neither.
        std::vector<std::tuple<int, uint32_t, uint64_t>> got, expected;
        for (const default_count& d : s.default_routes)
            got.emplace_back(d.family, d.table, d.routes);
        for (const default_count& d : c.expected)
            expected.emplace_back(d.family, d.table, d.routes);
        EXPECT_EQ(got, expected) << c.host;
        // The filter must hold for the route counts as well: in the -6 case the IPv4 default is
        // fed in but may not be counted.
        for (const route_metrics::route_count& r : s.routes)
            EXPECT_TRUE(r.group.family == AF_INET6 ? c.taken.inet6 : c.taken.inet) << c.host;
    }

    // A dump started again forgets what its family had counted, not the other's.
    route_metrics::tally t(both);
    t.add_route(inet4_default);
    t.add_route(global_address);
    t.add_route(inet6_default);
    // Three rules counted before the restart and two after it must end as 2, not as 5.
    t.add_rules(AF_INET6, 3);
    t.forget(AF_INET6);
    t.add_rules(AF_INET6, 2);
    state s;
    t.put(s);
    // An assertion that stops the test, because the next line reads element 0. Of the three routes
    // added, only the IPv4 default survives the forgetting of inet6.
    ASSERT_EQ(s.routes.size(), 1u);
    EXPECT_EQ(s.routes[0].group.family, AF_INET);
    EXPECT_EQ(s.default_routes.size(), 1u) << "no global IPv6 address left";
    ASSERT_EQ(s.rules.size(), 1u);
    EXPECT_EQ(s.rules[0].rules, 2u);
}

TEST(RouteMetricsText, LastSuccessIsReadBackFromAnEarlierText)
{
    // A value counts only if the metric's name is followed by a blank and the rest of the line is
    // a number that is not negative. So the longer name ending in _total, the trailing x, the -1,
    // the missing value and the commented line all give nothing, as does an empty text.
    const struct {
        std::string text;
        std::optional<double> expected;
    } cases[] = {
        {exposition(plain_host()), 1767225600.25},
        {"# HELP x\nroute_snapshot_last_success_timestamp_seconds 12.5\n", 12.5},
        {"route_snapshot_last_success_timestamp_seconds 12.5", 12.5},  // no final line end
        {"rode_last_success_timestamp_seconds 7\n", 7},                // written before the prefix changed
        {"route_snapshot_last_success_timestamp_seconds_total 3\n", std::nullopt},
        {"route_snapshot_last_success_timestamp_seconds 12x\n", std::nullopt},
        {"route_snapshot_last_success_timestamp_seconds -1\n", std::nullopt},
        {"route_snapshot_last_success_timestamp_seconds \n", std::nullopt},
        {"# route_snapshot_last_success_timestamp_seconds 9\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_metrics::last_success_in(c.text), c.expected) << c.text;
}

}  // namespace
