// SPDX-License-Identifier: MIT
// show's columns on a terminal: as wide as what they hold, no line wider
// than the terminal (cut with a mark), the IPv6 routes under a heading of
// their own, and the widths of a block kept once its first routes set them.
#include "commands/show.h"
#include "commands/show_fit.h"
#include "kinds/route/payload.h"
#include "route_payload_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using rode_test::payload_builder;
using route_payload::decode;
using route_payload_fixture::names_of;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<payload_builder> sample_routes()
{
    std::vector<payload_builder> routes;
    routes.emplace_back(24).address(RTA_DST, "10.1.0.0").address(RTA_GATEWAY, "192.168.100.1").u32(RTA_OIF, 3);
    routes.push_back(route_payload_fixture::everything());
    routes.emplace_back(16)
        .address(RTA_DST, "10.2.0.0")
        .u32(RTA_OIF, 4)
        .address(RTA_PREFSRC, "192.168.100.5")
        .u32(RTA_TABLE, 4000000000u)
        .u32(RTA_PRIORITY, 4242);
    routes.emplace_back(48, AF_INET6)
        .address6(RTA_DST, "2001:db8:1234:5678::")
        .address6(RTA_GATEWAY, "2001:db8:1234:5678:9abc:def0:1234:5678")
        .u32(RTA_OIF, 4);
    return routes;
}

std::string listing(size_t width, bool utf8, const std::vector<payload_builder>& routes)
{
    const interfaces::names names = names_of({{3, "v0"}, {4, "enx\xe5\x90\x8d\xe5\x89\x8d-long"}, {9, "v9"}});
    route_show::fitted_text fitted(width, utf8);
    std::string out;
    for (const payload_builder& b : routes)
        fitted.add(out, decode(b.bytes.data(), b.bytes.size()), names);
    fitted.finish(out);
    return out;
}

// Whatever the width, no line is wider than the terminal; a line cut is
// exactly as wide and ends with the mark; each route's line starts with
// its destination. Wide enough, nothing is cut and DETAILS stands whole.
TEST(RouteShowFit, NoLineIsWiderThanTheTerminal)
{
    const std::vector<payload_builder> routes = sample_routes();
    for (const size_t width : std::vector<size_t>{30, 60, 80, 100, 250})
        for (const bool utf8 : {true, false}) {
            const std::string mark = utf8 ? "\u2026" : "~";
            const std::string out = listing(width, utf8, routes);
            bool cut = false;
            for (const std::string& line : lines_of(out)) {
                const size_t w = route_show::display_width(line);
                EXPECT_LE(w, width) << line;
                if (line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0) {
                    EXPECT_EQ(w, width) << line;
                    cut = true;
                }
            }
            EXPECT_EQ(cut, width < 250) << out;
            for (const char* destination : {"\n10.1.0.0/24 ", "\n10.2.0.0/16 ", "\n2001:db8:1234:5678::/48 "})
                EXPECT_NE(out.find(destination), std::string::npos) << width << "\n" << out;
            if (width == 250) {
                std::string details;
                const route_payload::route_info r = decode(routes[1].bytes.data(), routes[1].bytes.size());
                route_show::append_details(details, r);
                EXPECT_NE(out.find("  " + details + "\n"), std::string::npos) << out;
            }
        }
}

// Columns as wide as what they hold, two spaces apart under the long
// headings while that leaves DETAILS room; then the short headings, then
// one space. The IPv6 routes make a block of their own, after a blank line.
TEST(RouteShowFit, ColumnsTakeTheWidthOfWhatTheyHold)
{
    payload_builder plain(24);
    plain.address(RTA_DST, "10.1.0.0").address(RTA_GATEWAY, "10.0.0.1").u32(RTA_OIF, 3);
    payload_builder six(64, AF_INET6);
    six.address6(RTA_DST, "2001:db8::").u32(RTA_OIF, 3);
    EXPECT_EQ(listing(200, true, {plain, six}),
              "DESTINATION  GATEWAY   INTERFACE  SOURCE  TABLE  PROTO  METRIC  DETAILS\n"
              "10.1.0.0/24  10.0.0.1  v0                 main   boot   0\n"
              "\n"
              "DESTINATION    GATEWAY  INTERFACE  SOURCE  TABLE  PROTO  METRIC  DETAILS\n"
              "2001:db8::/64           v0                 main   boot   0\n");
    payload_builder blackhole(16);
    route_payload_fixture::header(blackhole, [](rtmsg& r) { r.rtm_type = RTN_BLACKHOLE; });
    blackhole.address(RTA_DST, "10.9.0.0");
    EXPECT_EQ(listing(68, true, {plain, blackhole}),
              "DESTINATION  GATEWAY   DEV  SRC  TABLE  PROTO  METRIC  DETAILS\n"
              "10.1.0.0/24  10.0.0.1  v0        main   boot   0\n"
              "10.9.0.0/16                      main   boot   0       blackhole\n");
    EXPECT_EQ(listing(60, true, {plain, blackhole}),
              "DESTINATION GATEWAY  DEV SRC TABLE PROTO METRIC DETAILS\n"
              "10.1.0.0/24 10.0.0.1 v0      main  boot  0\n"
              "10.9.0.0/16                  main  boot  0      blackhole\n");
    // Then the columns that no route fills (SRC here) are left out; a later
    // route's cell there pushes its own line.
    std::vector<payload_builder> routes = {plain, blackhole};
    EXPECT_EQ(listing(53, true, routes),
              "DESTINATION GATEWAY  DEV TABLE PROTO METRIC DETAILS\n"
              "10.1.0.0/24 10.0.0.1 v0  main  boot  0\n"
              "10.9.0.0/16              main  boot  0      blackhole\n");
}

// The first KEPT routes of a block set its widths: a wider cell after them
// pushes the rest of its own line only.
TEST(RouteShowFit, WidthsAreSetByTheFirstRoutesOfABlock)
{
    std::vector<payload_builder> routes(route_show::fitted_text::KEPT, payload_builder(8));
    for (payload_builder& b : routes)
        b.address(RTA_DST, "10.0.0.0").address(RTA_GATEWAY, "10.0.0.1");
    routes.emplace_back(32).address(RTA_DST, "10.255.255.255").address(RTA_GATEWAY, "10.0.0.1");
    routes.emplace_back(8).address(RTA_DST, "10.0.0.0").address(RTA_GATEWAY, "10.0.0.1");
    const std::vector<std::string> lines = lines_of(listing(200, true, routes));
    ASSERT_EQ(lines.size(), routes.size() + 1);
    EXPECT_EQ(lines[1], "10.0.0.0/8   10.0.0.1                     main   boot   0");
    EXPECT_EQ(lines[lines.size() - 2], "10.255.255.255/32  10.0.0.1                     main   boot   0");
    EXPECT_EQ(lines.back(), lines[1]);

    // Narrow, the columns those routes leave empty are left out; a later
    // route that fills one shows its cell there, on a line that still fits.
    routes.pop_back();
    routes.pop_back();
    routes.emplace_back(8)
        .address(RTA_DST, "10.0.0.0")
        .address(RTA_GATEWAY, "10.0.0.1")
        .address(RTA_PREFSRC, "10.0.0.9");
    const std::vector<std::string> narrow = lines_of(listing(40, true, routes));
    EXPECT_EQ(narrow.front(), "DESTINATION GATEWAY  TABLE PROTO METRIC");
    EXPECT_EQ(narrow[1], "10.0.0.0/8  10.0.0.1 main  boot  0");
    EXPECT_EQ(narrow.back(), "10.0.0.0/8  10.0.0.1 10.0.0.9 main  boo\u2026");
}

}  // namespace
