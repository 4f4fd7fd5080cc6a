// SPDX-License-Identifier: MIT
// The text of `route_snapshot metrics` built from hand-made counts: a HELP and
// a TYPE line before every metric's samples, series sorted by their labels
// and named as ip names them, label values escaped, three drift series per
// section with zeros, a failed read that keeps only what is still true, the
// last success read back from a previous text, and the command's words.
#include "commands/metrics.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using route_metrics::exposition;
using route_metrics::state;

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
    std::set<std::string> helped, typed, sampled;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with("# HELP ")) {
            helped.insert(line.substr(7, line.find(' ', 7) - 7));
        } else if (line.starts_with("# TYPE ")) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
            EXPECT_EQ(line, "# TYPE " + name + " gauge");
            typed.insert(name);
        } else {
            const std::string name = line.substr(0, line.find_first_of("{ "));
            EXPECT_TRUE(typed.count(name)) << "a sample without its TYPE line: " << line;
            sampled.insert(name);
        }
    }
    EXPECT_EQ(helped, typed);
    return sampled;
}

state plain_host()
{
    state s;
    s.read_ok = true;
    s.read_seconds = 0.00125;
    s.routes = {{{RT_TABLE_MAIN, RTPROT_STATIC, RTN_UNICAST}, 3},
                {{RT_TABLE_LOCAL, RTPROT_KERNEL, RTN_LOCAL}, 2},
                {{100, RTPROT_BOOT, RTN_BLACKHOLE}, 1},
                {{RT_TABLE_MAIN, RTPROT_KERNEL, RTN_UNICAST}, 1}};
    s.default_routes = {{RT_TABLE_MAIN, 1}, {100, 0}};
    s.nexthop_objects = 4;
    s.rules = 3;
    s.last_success = 1767225600.25;
    return s;
}

TEST(RouteMetricsText, PlainHostHasEveryCountNamedAsIpNamesIt)
{
    const std::string text = exposition(plain_host());
    EXPECT_EQ(checked_metric_names(text),
              (std::set<std::string>{"route_snapshot_routes", "route_snapshot_default_routes",
                                     "route_snapshot_nexthop_objects", "route_snapshot_rules",
                                     "route_snapshot_read_duration_seconds", "route_snapshot_read_success",
                                     "route_snapshot_last_success_timestamp_seconds"}));
    std::vector<std::string> samples;
    for (const std::string& line : lines_of(text))
        if (!line.starts_with("#"))
            samples.push_back(line);
    // Sorted by table, then protocol, then type, as numbers.
    EXPECT_EQ(samples, (std::vector<std::string>{
                           "route_snapshot_routes{table=\"100\",protocol=\"boot\",type=\"blackhole\"} 1",
                           "route_snapshot_routes{table=\"main\",protocol=\"kernel\",type=\"unicast\"} 1",
                           "route_snapshot_routes{table=\"main\",protocol=\"static\",type=\"unicast\"} 3",
                           "route_snapshot_routes{table=\"local\",protocol=\"kernel\",type=\"local\"} 2",
                           "route_snapshot_default_routes{family=\"inet\",table=\"main\"} 1",
                           "route_snapshot_default_routes{family=\"inet\",table=\"100\"} 0",
                           "route_snapshot_nexthop_objects 4",
                           "route_snapshot_rules 3",
                           "route_snapshot_read_duration_seconds 0.001250",
                           "route_snapshot_read_success 1",
                           "route_snapshot_last_success_timestamp_seconds 1767225600.250",
                       }));
}

TEST(RouteMetricsText, DriftHasThreeSeriesPerSectionZerosIncluded)
{
    state s = plain_host();
    s.drift = {{"routes", 2, 0, 1}, {"rules", 0, 0, 0}};
    s.baseline_mtime = 1767000000.5;
    s.baseline_usable = true;
    const std::string text = exposition(s);
    EXPECT_TRUE(checked_metric_names(text).count("route_snapshot_drift"));
    std::vector<std::string> drift;
    for (const std::string& line : lines_of(text))
        if (line.starts_with("route_snapshot_drift") || line.starts_with("route_snapshot_baseline_"))
            drift.push_back(line);
    EXPECT_EQ(drift, (std::vector<std::string>{
                         "route_snapshot_drift{section=\"routes\",kind=\"added\"} 2",
                         "route_snapshot_drift{section=\"routes\",kind=\"removed\"} 0",
                         "route_snapshot_drift{section=\"routes\",kind=\"changed\"} 1",
                         "route_snapshot_drift{section=\"rules\",kind=\"added\"} 0",
                         "route_snapshot_drift{section=\"rules\",kind=\"removed\"} 0",
                         "route_snapshot_drift{section=\"rules\",kind=\"changed\"} 0",
                         "route_snapshot_baseline_timestamp_seconds 1767000000.500",
                         "route_snapshot_baseline_usable 1",
                     }));
    // A baseline that cannot be used says so, while the drift series are absent.
    s.drift.clear();
    s.baseline_mtime.reset();
    s.baseline_usable = false;
    EXPECT_NE(exposition(s).find("\nroute_snapshot_baseline_usable 0\n"), std::string::npos);
    EXPECT_EQ(exposition(s).find("route_snapshot_drift"), std::string::npos);
}

TEST(RouteMetricsText, FailedReadKeepsOnlyWhatIsStillTrue)
{
    state s = plain_host();
    s.read_ok = false;
    s.drift = {{"routes", 1, 1, 1}};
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
        route_metrics::append_label_value(out, c.raw);
        EXPECT_EQ(out, c.expected) << c.raw;
    }
    state s = plain_host();
    s.routes = {{{4000000000u, 250, RTN_UNICAST}, 1}};
    EXPECT_NE(exposition(s).find("route_snapshot_routes{table=\"4000000000\",protocol=\"250\",type=\"unicast\"} 1\n"),
              std::string::npos);
}

TEST(RouteMetricsText, LastSuccessIsReadBackFromAnEarlierText)
{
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
