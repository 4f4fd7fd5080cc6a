// SPDX-License-Identifier: MIT
// Places shared by several routes, as the commands that judge a place whole
// meet them: each case makes a place, saves it, changes it, and says what
// each command then reports and leaves. In IPv4 the kernel forwards by the
// first route of a place, so the order of a place is part of what it is.
//
// Every case starts on the host of place_host_commands and uses the place
// 10.9.0.0/16 of table main alone. Its routes (ip's words):
//   A  via 10.0.0.2 dev v0       B  via 10.1.0.2 dev v1
//   C  via 10.0.0.3 dev v0       D  via 10.1.0.3 dev v1 proto bgp
// A command's expected lines are lines its output holds (the verdicts of
// the place's routes, diff's changes), the place afterwards is `ip -4 route
// show 10.9.0.0/16` line by line. Cases are added with designated
// initializers, so that a command's columns can be added at the end.
#ifndef RODE_TEST_PLACE_CASES_H
#define RODE_TEST_PLACE_CASES_H

#include <ostream>
#include <string>
#include <vector>

namespace place_cases {

using lines = std::vector<std::string>;

inline const lines place_host_commands = {
    "link add v0 type veth peer name v0-peer", "link set v0 up", "link set v0-peer up", "addr add 10.0.0.1/24 dev v0",
    "link add v1 type veth peer name v1-peer", "link set v1 up", "link set v1-peer up", "addr add 10.1.0.1/24 dev v1",
};

inline const std::string A = "10.9.0.0/16 via 10.0.0.2 dev v0";
inline const std::string B = "10.9.0.0/16 via 10.1.0.2 dev v1";
inline const std::string C = "10.9.0.0/16 via 10.0.0.3 dev v0";
inline const std::string D = "10.9.0.0/16 via 10.1.0.3 dev v1 proto bgp";

// The words the commands name a route with (route_words::describe).
inline std::string said(const std::string& route)
{
    return route;
}

struct place_case {
    const char* name;
    lines saved;  // ip commands that make the place the file holds
    lines drift;  // ip commands run after the save
    // restore FILE
    lines restore;  // its lines about the place's routes
    int restore_status = 0;
    lines after_restore;  // the place afterwards
    // diff FILE
    lines diff;
    int diff_status = 0;
};

// gtest names a failing case by its name.
inline void PrintTo(const place_case& c, std::ostream* os)
{
    *os << c.name;
}

inline const std::vector<place_case>& cases()
{
    static const std::vector<place_case> all = {
        {
            .name = "CutShort",
            .saved = {"route add " + A, "route append " + B},
            .drift = {"route del " + B},
            .restore = {said(A) + ": already present", said(B) + ": added"},
            .restore_status = 0,
            .after_restore = {A, B},
            .diff = {"- " + said(B)},
            .diff_status = 1,
        },
        {
            .name = "LaterRouteDiffers",
            .saved = {"route add " + A, "route append " + B},
            .drift = {"route del " + B, "route append " + C},
            .restore = {said(A) + ": already present",
                        said(B) + ": failed: a different route holds its place: gateway 10.1.0.2 -> 10.0.0.3, "
                                  "device v1 -> v0"},
            .restore_status = 1,
            .after_restore = {A, C},
            .diff = {"~ 10.9.0.0/16: gateway 10.1.0.2 -> 10.0.0.3, device v1 -> v0"},
            .diff_status = 1,
        },
        {
            .name = "FirstRouteDiffers",
            .saved = {"route add " + A, "route append " + B},
            .drift = {"route replace " + C},
            .restore = {said(A) + ": failed: a different route holds its place: gateway 10.0.0.2 -> 10.0.0.3",
                        said(B) + ": already present"},
            .restore_status = 1,
            .after_restore = {C, B},
            .diff = {"~ 10.9.0.0/16: gateway 10.0.0.2 -> 10.0.0.3"},
            .diff_status = 1,
        },
        {
            .name = "OnlyTheSecondLeft",
            .saved = {"route add " + A, "route append " + B},
            .drift = {"route del " + A},
            .restore = {said(A) + ": failed: a different route holds its place: gateway 10.0.0.2 -> 10.1.0.2, "
                                  "device v0 -> v1",
                        said(B) + ": failed: a different route holds its place: its route 1 differs (gateway "
                                  "10.0.0.2 -> 10.1.0.2, device v0 -> v1)"},
            .restore_status = 1,
            .after_restore = {B},
            .diff = {"- " + said(A)},
            .diff_status = 1,
        },
        {
            .name = "ReorderedAndGainedARoute",
            .saved = {"route add " + A, "route append " + B},
            .drift = {"route del " + A, "route append " + A, "route append " + D},
            .restore = {said(A) + ": failed: a different route holds its place: gateway 10.0.0.2 -> 10.1.0.2, "
                                  "device v0 -> v1",
                        said(B) + ": failed: a different route holds its place: gateway 10.1.0.2 -> 10.0.0.2, "
                                  "device v1 -> v0"},
            .restore_status = 1,
            .after_restore = {B, A, D},
            .diff = {"~ 10.9.0.0/16: order " + said(A) + "; " + said(B) + " -> " + said(B) + "; " + said(A) + "; " +
                         said(D),
                     "+ " + said(D)},
            .diff_status = 1,
        },
        {
            .name = "Emptied",
            .saved = {"route add " + A, "route append " + B},
            .drift = {"route del " + A, "route del " + B},
            .restore = {said(A) + ": added", said(B) + ": added"},
            .restore_status = 0,
            .after_restore = {A, B},
            .diff = {"- " + said(A), "- " + said(B)},
            .diff_status = 1,
        },
    };
    return all;
}

}  // namespace place_cases

#endif
