// SPDX-License-Identifier: MIT
// Restore's order and verdicts on hand-built routes, against a model of the
// kernel's places: a place's routes go in one round each, first with
// NLM_F_EXCL and then with NLM_F_APPEND, so the model ends with the saved
// list in the saved order; routes without a gateway go first, failures are
// retried while a round adds a route; EEXIST is judged by one read of the
// live table per round; the kernel's routes are left to it; a stop flag
// ends the sending but not the verdicts of what was sent.
#include "captured_output.h"
#include "route_payload_builder.h"
#include "commands/restore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using rode_test::captured_output;
using rode_test::payload_builder;
using payload = std::vector<unsigned char>;

constexpr size_t RTM_PROTOCOL_AT = 5;  // rtm_protocol within rtmsg
constexpr size_t RTM_TOS_AT = 3;

// Index 1 is lo both in test_file and on loopback_host, so these routes find their interface on
// the host, and their lines read "dev lo".
payload link_route(const char* dst, unsigned char len = 24)
{
    return payload_builder(len).address(RTA_DST, dst).u32(RTA_OIF, 1).bytes;
}

payload gateway_route(const char* dst, const char* gw, uint32_t metric = 0)
{
    // There is no RTA_OIF, so these routes need no interface of the host and their lines show no
    // dev. A metric of 0 adds no RTA_PRIORITY.
    payload_builder b(24);
    b.address(RTA_DST, dst).address(RTA_GATEWAY, gw);
    if (metric != 0)
        b.u32(RTA_PRIORITY, metric);
    return b.bytes;
}

payload with_protocol(payload p, unsigned char protocol)
{
    p[RTM_PROTOCOL_AT] = protocol;
    return p;
}

// The connected route the kernel makes for the address 10.0.0.1 on lo: the
// host of these tests holds no address, so it comes back with the address.
payload connected_route(const char* dst)
{
    payload p =
        with_protocol(payload_builder(24).address(RTA_DST, dst).u32(RTA_OIF, 1).address(RTA_PREFSRC, "10.0.0.1").bytes,
                      RTPROT_KERNEL);
    p[offsetof(rtmsg, rtm_scope)] = RT_SCOPE_LINK;
    return p;
}

// A file's routes: each payload with the names of its interfaces (index 1
// is "lo" wherever a payload names it).
struct test_file {
    std::vector<payload> routes;

    route_restore::saved_routes saved() const
    {
        // Both callbacks hold this and read routes when they are called, so the test_file must
        // outlive the result and keep its routes unchanged while a restore runs.
        return {routes.size(), true, [this](size_t i) { return std::span<const unsigned char>(routes[i]); },
                [this](size_t i, std::vector<route_rewrite::saved_interface>& out) {
                    // out is emptied first because a caller may pass the same vector for route
                    // after route. An index other than 1 gets the name gone, which loopback_host
                    // does not know, and so stands for an interface missing on the host.
                    out.clear();
                    std::vector<uint32_t> indexes;
                    snapshot_file::interface_indexes(routes[i], indexes);
                    for (const uint32_t index : indexes)
                        out.push_back({index, index == 1 ? "lo" : "gone"});
                }};
    }
};

// An unknown name gives index 0, which no Linux interface has, and an unknown index gives an empty
// name. The two lookups agree with each other on lo and 1.
const route_restore::host_interfaces loopback_host{
    [](std::string_view name) { return name == "lo" ? 1u : 0u; },
    [](uint32_t index) { return std::string_view(index == 1 ? "lo" : ""); }};

std::string gateway_of(std::span<const unsigned char> p)
{
    const route_payload::route_info r = route_payload::decode(p.data(), p.size());
    // The text is preset so that a route without a gateway, such as one from link_route, reads
    // (none) in a difference. The buffer and inet_ntop are for IPv4, the family of the routes
    // built here.
    char text[INET_ADDRSTRLEN] = "(none)";
    if (r.gateway.present())
        inet_ntop(AF_INET, r.gateway.bytes, text, sizeof text);
    return text;
}

// Routes differ here by their bytes; the difference names the gateways.
const route_restore::difference_fn by_bytes = [](std::span<const unsigned char> saved, const interfaces::names&,
                                                 std::span<const unsigned char> live,
                                                 const interfaces::names&) -> std::string {
    if (saved.size() == live.size() && std::memcmp(saved.data(), live.data(), saved.size()) == 0)
        return "";
    return "gateway " + gateway_of(saved) + " -> " + gateway_of(live);
};

// The kernel's places: NLM_F_EXCL is refused with EEXIST on a place that
// holds a route, NLM_F_APPEND on one that holds the same route; a route is
// otherwise put at the end of its place. `refuse` may answer a request
// first (error 0: let it through).
struct model_kernel {
    std::map<route_restore::place_key, std::vector<payload>> places;
    struct request_seen {
        uint16_t flags;
        payload bytes;
    };
    std::vector<request_seen> sent;
    std::function<rtnl::ack(const payload&, const model_kernel&)> refuse;
    int dumps = 0;
    volatile std::sig_atomic_t* stop = nullptr;
    size_t stop_after = SIZE_MAX;  // requests answered before *stop is set
    // After this many answers, `lost` more requests are handled without
    // one and the batch ends with ENOBUFS, as a queue that overflowed does.
    size_t answers_before_loss = SIZE_MAX;
    size_t lost = 0;

    bool holds(const char* dst) const
    {
        in_addr a;
        inet_pton(AF_INET, dst, &a);
        // Only the first four bytes of the destination are compared, so table, prefix length and
        // metric do not matter here. Empty lists are passed over because operator[] creates one
        // for a key it has not seen.
        for (const auto& [key, list] : places)
            if (!list.empty() && std::memcmp(key.dst, &a, 4) == 0)
                return true;
        return false;
    }
    // Puts a route in without asking refuse and without a trace in sent, for what the host holds
    // before a restore runs.
    void add(const payload& p) { places[route_restore::facts_of(p).place].push_back(p); }
    std::vector<payload> all() const
    {
        std::vector<payload> out;
        // Places come out in the order of their keys and the routes of a place in list order. With
        // a single place the result is just that list, which is what the tests compare it with.
        for (const auto& [key, list] : places)
            out.insert(out.end(), list.begin(), list.end());
        return out;
    }

    rtnl::ack answer(uint16_t flags, const payload& p)
    {
        // refuse speaks before the places are looked at, so a route that is already held can still
        // be refused with, say, ENETUNREACH. An error from it leaves the places as they were.
        if (refuse) {
            if (rtnl::ack a = refuse(p, *this); a.error != 0)
                return a;
        }
        std::vector<payload>& list = places[route_restore::facts_of(p).place];
        rtnl::ack a;
        // With A in the place, NLM_F_EXCL refuses both A and B, while NLM_F_APPEND refuses A but
        // puts B behind it, giving A, B. On an empty place either flag adds the route.
        if ((flags & NLM_F_EXCL) != 0 && !list.empty())
            a.error = EEXIST;
        else if ((flags & NLM_F_APPEND) != 0 && std::find(list.begin(), list.end(), p) != list.end())
            a.error = EEXIST;
        else
            list.push_back(p);
        return a;
    }

    route_restore::kernel interface()
    {
        route_restore::kernel k;
        k.send = [this](const rtnl::request* requests, size_t count, const route_restore::ack_fn& on_ack) {
            rtnl::batch_result r;
            for (size_t i = 0; i < count; ++i) {
                if (stop != nullptr && *stop != 0)
                    break;
                const auto* data = static_cast<const unsigned char*>(requests[i].payload);
                payload p(data, data + requests[i].len);
                EXPECT_EQ(requests[i].type, RTM_NEWROUTE);
                if (sent.size() >= answers_before_loss) {
                    r.error = ENOBUFS;
                    if (sent.size() >= answers_before_loss + lost)
                        break;
                    sent.push_back({requests[i].flags, p});
                    (void)answer(requests[i].flags, p);
                    ++r.sent;
                    continue;
                }
                sent.push_back({requests[i].flags, p});
                on_ack(i, answer(requests[i].flags, p));
                ++r.sent;
                ++r.answered;
                if (sent.size() == stop_after && stop != nullptr)
                    *stop = 1;
            }
            return r;
        };
        k.routes = [this](const route_restore::route_fn& each) {
            ++dumps;
            for (const payload& p : all())
                each(p);
            return std::string();
        };
        k.nexthop_ids = [](std::vector<uint32_t>& ids) {
            ids = {7};
            return std::string();
        };
        return k;
    }
};

// The gateway 10.7.0.9 is reachable only once 10.7.0.0/24 is in.
rtnl::ack unreachable_until_10_7(const payload& p, const model_kernel& k)
{
    rtnl::ack a;
    // The answer depends on what the model holds at that moment, so the same payload can be
    // refused in one round and let through in the next, which is what the retry needs.
    if (gateway_of(p) == "10.7.0.9" && !k.holds("10.7.0.0")) {
        a.error = ENETUNREACH;
        std::strcpy(a.message, "Nexthop has invalid gateway");
    }
    return a;
}

struct run_result {
    std::string lines;
    route_restore::totals sum;
};

run_result restore(const test_file& file, model_kernel& k, const route_restore::options& opt = {})
{
    captured_output out;
    const route_restore::totals sum =
        route_restore::restore(file.saved(), loopback_host, k.interface(), by_bytes, opt, out.stream);
    return {out.lines(), sum};
}

// ---- the order ----

TEST(RestoreOrder, PlacesLinkTheirRoutesInFileOrderAndRoutesWithoutGatewayComeFirst)
{
    const unsigned nh_id = 7;
    const std::vector<payload> routes = {
        gateway_route("10.5.0.0", "10.0.0.9"),                                                 // 0
        link_route("10.0.0.0"),                                                                // 1
        payload_builder(24).address(RTA_DST, "10.6.0.0").multipath({{}, {}}).bytes,            // 2: no gateway
        payload_builder(24).address(RTA_DST, "10.7.0.0").multipath({{}, {"10.0.0.8"}}).bytes,  // 3
        payload_builder(24).address(RTA_DST, "10.8.0.0").attr(RTA_NH_ID, &nh_id, 4).bytes,     // 4
        gateway_route("10.5.0.0", "10.0.0.10"),                                                // 5: after 0
        gateway_route("10.5.0.0", "10.0.0.11", 5),                                             // 6: another metric
        link_route("10.5.0.0"),                                                                // 7: after 5
    };
    std::vector<route_restore::route_facts> facts;
    for (const payload& p : routes)
        facts.push_back(route_restore::facts_of(p));
    const route_restore::plan plan = route_restore::make_plan(facts);
    // first holds the head of each place by file index. Routes 5 and 7 share table, destination,
    // length, tos and metric with 0 and hang behind it, while 6 has metric 5 and heads a place of
    // its own.
    EXPECT_EQ(plan.first, (std::vector<uint32_t>{0, 1, 2, 3, 4, 6}));
    // The chain runs 0, 5, 7, NO_ROUTE, and position counts along it from 0.
    EXPECT_EQ(plan.next[0], 5u);
    EXPECT_EQ(plan.next[5], 7u);
    EXPECT_EQ(plan.next[7], route_restore::NO_ROUTE);
    EXPECT_EQ(plan.next[6], route_restore::NO_ROUTE);
    EXPECT_EQ(plan.position[0], 0u);
    EXPECT_EQ(plan.position[5], 1u);
    EXPECT_EQ(plan.position[7], 2u);

    std::vector<uint32_t> order = plan.first;
    route_restore::install_order(order, facts);
    // Routes 1 and 2 move to the front and the others keep their file order, so the sorting must
    // be stable. Route 3 stays behind because one of its two next hops has a gateway, and 4
    // because its next hops sit in an object that the payload only names by id. Route 7 has no
    // gateway either, but it heads no place and so is not in this list.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 0, 3, 4, 6}));
}

TEST(RestoreOrder, PlaceIsTheTableDestinationLengthTosAndMetric)
{
    const payload base = gateway_route("10.5.0.0", "10.0.0.9");
    payload other_tos = base;
    other_tos[RTM_TOS_AT] = 0x10;
    // Each payload differs from base in one part of the place: destination, length, tos, metric or
    // table. A part dropped from the key would make one of these pairs equal.
    const std::vector<payload> differ = {
        gateway_route("10.5.1.0", "10.0.0.9"),
        payload_builder(16).address(RTA_DST, "10.5.0.0").address(RTA_GATEWAY, "10.0.0.9").bytes,
        other_tos,
        gateway_route("10.5.0.0", "10.0.0.9", 1),
        payload_builder(24).address(RTA_DST, "10.5.0.0").address(RTA_GATEWAY, "10.0.0.9").u32(RTA_TABLE, 100).bytes,
    };
    for (const payload& p : differ)
        EXPECT_NE(route_restore::facts_of(p).place, route_restore::facts_of(base).place);
    // Protocol, gateway and interface are contents, not the place.
    EXPECT_EQ(route_restore::facts_of(with_protocol(link_route("10.5.0.0"), RTPROT_STATIC)).place,
              route_restore::facts_of(base).place);
    EXPECT_TRUE(route_restore::facts_of(with_protocol(base, RTPROT_KERNEL)).by_kernel);
}

// ---- the rounds ----

TEST(RestorePasses, RouteWhoseGatewayRouteComesLaterGoesInOnTheNextRound)
{
    const test_file file{
        {link_route("10.0.0.0"), gateway_route("10.5.0.0", "10.7.0.9"), gateway_route("10.7.0.0", "10.0.0.1")}};
    model_kernel k;
    k.refuse = unreachable_until_10_7;
    const run_result r = restore(file, k);
    EXPECT_EQ(r.sum.added, 3u);
    EXPECT_EQ(r.sum.failed, 0u);
    EXPECT_EQ(k.sent.size(), 4u);
    EXPECT_EQ(r.lines,
              "10.0.0.0/24 dev lo: added\n"
              "10.7.0.0/24 via 10.0.0.1: added\n"
              "10.5.0.0/24 via 10.7.0.9: added\n");
}

TEST(RestorePasses, OutcomesAreReportedOncePerRouteWithTheKernelsReasonAndRoundsStopWithoutProgress)
{
    struct row {
        const char* name;
        int error;
        const char* message;
        const char* line;
        size_t added, failed;
    };
    const row rows[] = {
        {"installed", 0, "", "10.5.0.0/24 via 10.0.0.9: added\n", 1, 0},
        {"refused", EPERM, "", "10.5.0.0/24 via 10.0.0.9: failed: Operation not permitted\n", 0, 1},
        {"refused with a reason", EINVAL, "Invalid prefsrc address",
         "10.5.0.0/24 via 10.0.0.9: failed: Invalid argument (Invalid prefsrc address)\n", 0, 1},
        {"a reason that needs escaping", EINVAL, "bad\x1b[2J",
         "10.5.0.0/24 via 10.0.0.9: failed: Invalid argument (bad\\x1b[2J)\n", 0, 1},
    };
    for (const row& w : rows) {
        model_kernel k;
        k.refuse = [&](const payload&, const model_kernel&) {
            rtnl::ack a;
            a.error = w.error;
            std::strcpy(a.message, w.message);
            return a;
        };
        const run_result r = restore({{gateway_route("10.5.0.0", "10.0.0.9")}}, k);
        EXPECT_EQ(r.lines, w.line) << w.name;
        // One request even for the refused rows: a round that added nothing is the last, so the
        // same refusal is not asked for twice.
        EXPECT_EQ(k.sent.size(), 1u) << w.name;
        EXPECT_EQ(r.sum.added, w.added) << w.name;
        EXPECT_EQ(r.sum.failed, w.failed) << w.name;
        EXPECT_EQ(r.sum.all_in(), w.failed == 0) << w.name;
    }
}

TEST(RestorePasses, AlreadyPresentRoutesDoNotCountAsProgress)
{
    const payload present = link_route("10.0.0.0");
    model_kernel k;
    k.add(present);
    k.refuse = [](const payload& p, const model_kernel&) {
        rtnl::ack a;
        if (gateway_of(p) == "10.0.0.9")
            a.error = ENETUNREACH;
        return a;
    };
    const run_result r = restore({{present, gateway_route("10.5.0.0", "10.0.0.9")}}, k);
    // The present route is not sent and the gateway route goes out once. Had the present one
    // counted as progress, there would have been a second try.
    EXPECT_EQ(k.sent.size(), 1u);
    EXPECT_EQ(r.sum.present, 1u);
    EXPECT_EQ(r.sum.failed, 1u);
    EXPECT_EQ(k.dumps, 2);  // the places, then the routes of those held, before the first round
}

// Places of 2 to 4 routes come back whole and in order, each route after the
// one before it: the first with NLM_F_EXCL, the others with NLM_F_APPEND.
TEST(RestorePasses, PlacesComeBackInTheirSavedOrder)
{
    const std::vector<std::vector<payload>> places = {
        {gateway_route("10.5.0.0", "10.0.0.9"), gateway_route("10.5.0.0", "10.0.0.10")},
        {link_route("10.6.0.0"), gateway_route("10.6.0.0", "10.0.0.3"), with_protocol(link_route("10.6.0.0"), 4)},
        {gateway_route("10.8.0.0", "10.0.0.4", 9), gateway_route("10.8.0.0", "10.0.0.3", 9),
         gateway_route("10.8.0.0", "10.0.0.2", 9), gateway_route("10.8.0.0", "10.0.0.1", 9)},
    };
    test_file file;
    // Interleaved in the file, as a dump of several tables can give them.
    for (size_t i = 0; i < 4; ++i)
        for (const auto& place : places)
            if (i < place.size())
                file.routes.push_back(place[i]);
    model_kernel k;
    const run_result r = restore(file, k);
    EXPECT_EQ(r.sum.added, file.routes.size()) << r.lines;
    EXPECT_EQ(k.dumps, 1);  // an empty table: one read of its places, nothing more
    for (const auto& place : places)
        EXPECT_EQ(k.places[route_restore::facts_of(place[0]).place], place);
    for (const auto& s : k.sent) {
        const auto& list = k.places[route_restore::facts_of(s.bytes).place];
        // The routes of a place all differ, so comparing with the front of the list tells the head
        // from its followers. The flags are checked in full, so NLM_F_REPLACE would fail here too.
        const bool first = list.front() == s.bytes;
        EXPECT_EQ(s.flags, first ? NLM_F_CREATE | NLM_F_EXCL : NLM_F_CREATE | NLM_F_APPEND);
    }
}

TEST(RestorePasses, LaterRoutesOfAPlaceWhoseFirstFailedAreNotSent)
{
    const payload first = gateway_route("10.5.0.0", "10.0.0.9");
    const payload second = gateway_route("10.5.0.0", "10.0.0.10");
    const payload third = link_route("10.5.0.0");
    model_kernel k;
    k.refuse = [&](const payload& p, const model_kernel&) {
        rtnl::ack a;
        if (p == first)
            a.error = ENETUNREACH;
        return a;
    };
    const run_result r = restore({{first, second, third, link_route("10.1.0.0")}}, k);
    EXPECT_EQ(r.lines,
              "10.1.0.0/24 dev lo: added\n"
              "10.5.0.0/24 via 10.0.0.9: failed: Network is unreachable\n"
              "10.5.0.0/24 via 10.0.0.10: not added: the route before it in its place failed\n"
              "10.5.0.0/24 dev lo: not added: the route before it in its place failed\n");
    EXPECT_EQ(r.sum.added, 1u);
    EXPECT_EQ(r.sum.failed, 1u);
    EXPECT_EQ(r.sum.not_added, 2u);
    EXPECT_FALSE(r.sum.all_in());
    // Retried once (the first round added a route), never its followers.
    EXPECT_EQ(k.sent.size(), 3u);
}

// EEXIST is judged by the live route at the same position of its place.
TEST(RestorePasses, AlreadyPresentMeansTheSameRouteAndAnyOtherFailsWithTheDifference)
{
    const payload a = gateway_route("10.5.0.0", "10.0.0.9");
    const payload b = gateway_route("10.5.0.0", "10.0.0.10");
    const payload c = gateway_route("10.5.0.0", "10.0.0.11");
    struct row {
        const char* name;
        std::vector<payload> live;
        std::vector<payload> after;
        const char* lines;
        size_t present, added, failed, not_added;
    };
    const row rows[] = {
        {"unchanged",
         {a, b},
         {a, b},
         "10.5.0.0/24 via 10.0.0.9: already present\n"
         "10.5.0.0/24 via 10.0.0.10: already present\n",
         2,
         0,
         0,
         0},
        {"the later one missing",
         {a},
         {a, b},
         "10.5.0.0/24 via 10.0.0.9: already present\n"
         "10.5.0.0/24 via 10.0.0.10: added\n",
         1,
         1,
         0,
         0},
        {"drifted",
         {c},
         {c},
         "10.5.0.0/24 via 10.0.0.9: failed: a different route holds its place: gateway 10.0.0.9 -> 10.0.0.11\n"
         "10.5.0.0/24 via 10.0.0.10: failed: a different route holds its place: its route 1 differs (gateway "
         "10.0.0.9 -> 10.0.0.11)\n",
         0,
         0,
         2,
         0},
        {"reordered",
         {b, a},
         {b, a},
         "10.5.0.0/24 via 10.0.0.9: failed: a different route holds its place: gateway 10.0.0.9 -> 10.0.0.10\n"
         "10.5.0.0/24 via 10.0.0.10: failed: a different route holds its place: gateway 10.0.0.10 -> 10.0.0.9\n",
         0,
         0,
         2,
         0},
    };
    for (const row& w : rows) {
        model_kernel k;
        for (const payload& p : w.live)
            k.add(p);
        const run_result r = restore({{a, b}}, k);
        EXPECT_EQ(r.lines, w.lines) << w.name;
        EXPECT_EQ(r.sum.present, w.present) << w.name;
        EXPECT_EQ(r.sum.added, w.added) << w.name;
        EXPECT_EQ(r.sum.failed, w.failed) << w.name;
        EXPECT_EQ(r.sum.not_added, w.not_added) << w.name;
        EXPECT_EQ(k.all(), w.after) << w.name << ": restore never replaces";
    }
}

// Held places are read before the first round, and what the host holds as
// saved is not sent: the kernel checks a route's gateway before it looks
// for the route, so a held route whose gateway it cannot reach now would
// read "failed" where it is present.
TEST(RestorePasses, RoutesTheHostHoldsAreJudgedBeforeAnythingIsSentAndNotSent)
{
    test_file file;
    model_kernel k;
    for (int i = 0; i < 300; ++i) {
        const std::string dst = "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        const std::string net = "10.10." + std::to_string(i / 2) + ".0";
        file.routes.push_back(i % 2 == 0 ? link_route(dst.c_str(), 32) : gateway_route(net.c_str(), "10.0.0.9"));
        k.add(file.routes.back());
    }
    // Each request would be refused, so a single route sent in spite of being held would show up
    // as failed.
    k.refuse = [](const payload&, const model_kernel&) {
        rtnl::ack a;
        a.error = ENETUNREACH;
        std::strcpy(a.message, "Nexthop has invalid gateway");
        return a;
    };
    const run_result r = restore(file, k);
    EXPECT_EQ(r.sum.present, 300u) << r.lines;
    EXPECT_TRUE(k.sent.empty());
    EXPECT_EQ(k.dumps, 2);
    EXPECT_TRUE(r.sum.all_in());
}

TEST(RestorePasses, KernelRoutesAreLeftToTheKernelUnlessIncluded)
{
    const payload connected = connected_route("10.0.0.0");
    const payload behind = gateway_route("10.0.0.0", "10.0.0.7");  // appended behind it
    const payload other = gateway_route("10.5.0.0", "10.0.0.9");
    // Of protocol kernel, but no address makes it: the kernel never makes it again.
    const payload agents = with_protocol(gateway_route("10.6.0.0", "10.0.0.9"), RTPROT_KERNEL);
    for (const bool include : {false, true}) {
        model_kernel k;
        route_restore::options opt;
        opt.include_kernel = include;
        const run_result r = restore({{connected, behind, other, agents}}, k, opt);
        EXPECT_EQ(r.sum.kernel, include ? 0u : 1u);
        EXPECT_EQ(r.sum.added, include ? 4u : 3u);
        EXPECT_TRUE(r.sum.all_in());
        if (!include) {
            EXPECT_EQ(r.lines,
                      "10.0.0.0/24 dev lo proto kernel scope link src 10.0.0.1: left to the kernel (it comes back "
                      "with 10.0.0.1 on lo)\n"
                      "10.0.0.0/24 via 10.0.0.7: added\n"
                      "10.5.0.0/24 via 10.0.0.9: added\n"
                      "10.6.0.0/24 via 10.0.0.9 proto kernel: added\n");
            // Sent in the first round, as the route after one in its place.
            ASSERT_EQ(k.sent.size(), 3u);
            EXPECT_EQ(k.sent[0].flags, NLM_F_CREATE | NLM_F_APPEND);
        }
    }
}

TEST(RestorePasses, MissingInterfaceFailsWithoutBeingSentAndStopsItsPlace)
{
    const payload gone = payload_builder(24).address(RTA_DST, "10.8.0.0").u32(RTA_OIF, 4).bytes;
    const payload behind = gateway_route("10.8.0.0", "10.0.0.3");
    model_kernel k;
    // Index 4 is saved under the name gone, for which loopback_host answers 0. The route behind
    // names no interface and would go in by itself, but it has to wait for the one before it.
    const run_result r = restore({{gone, behind}}, k);
    EXPECT_EQ(r.lines,
              "10.8.0.0/24 dev gone: failed: no interface gone\n"
              "10.8.0.0/24 via 10.0.0.3: not added: the route before it in its place failed\n");
    EXPECT_TRUE(k.sent.empty());
}

// A signal in the middle: what was sent gets its verdict, the rest is
// counted as not sent.
TEST(RestorePasses, StopFlagEndsTheSendingAndKeepsTheVerdictsOfWhatWasSent)
{
    test_file file;
    for (int i = 0; i < 40; ++i) {
        const std::string dst = "10.9.0." + std::to_string(i);
        file.routes.push_back(link_route(dst.c_str(), 32));
    }
    volatile std::sig_atomic_t stop = 0;
    model_kernel k;
    // The model and the options share one flag. The model sets it after the 25th answer, and of
    // the 40 routes the other 15 must then turn up as unsent, not as failed.
    k.stop = &stop;
    k.stop_after = 25;
    route_restore::options opt;
    opt.stop = &stop;
    const run_result r = restore(file, k, opt);
    EXPECT_EQ(r.sum.added, 25u);
    EXPECT_EQ(r.sum.unsent, 15u);
    EXPECT_FALSE(r.sum.all_in());
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), '\n'), 25);
}

// Answers dropped by a full queue: the requests without one are judged from
// the table (added where it holds them, failed where not), the rest is not
// sent, and the trouble is named.
TEST(RestorePasses, RequestsWhoseAnswersWereLostAreJudgedFromTheTable)
{
    test_file file;
    for (int i = 0; i < 10; ++i) {
        const std::string dst = "10.9.0." + std::to_string(i);
        file.routes.push_back(link_route(dst.c_str(), 32));
    }
    model_kernel k;
    k.answers_before_loss = 4;
    k.lost = 4;
    k.refuse = [](const payload& p, const model_kernel&) {
        rtnl::ack a;
        if (route_restore::facts_of(p).place == route_restore::facts_of(link_route("10.9.0.6", 32)).place)
            a.error = EINVAL;
        return a;
    };
    const run_result r = restore(file, k);
    EXPECT_EQ(k.sent.size(), 8u);
    EXPECT_EQ(r.sum.added, 7u);
    EXPECT_EQ(r.sum.failed, 1u);
    EXPECT_EQ(r.sum.unsent, 2u);
    EXPECT_NE(r.sum.trouble.find("answers were lost: No buffer space available"), std::string::npos) << r.sum.trouble;
    EXPECT_NE(r.lines.find("10.9.0.5/32 dev lo: added\n"), std::string::npos) << r.lines;
    EXPECT_NE(r.lines.find("10.9.0.6/32 dev lo: failed: its answer was lost, and the table does not hold it\n"),
              std::string::npos)
        << r.lines;
}

// The handlers only set the flag; the previous ones come back afterwards.
TEST(RestoreSignals, FirstSignalSetsTheStopFlag)
{
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        const route_restore::stop_on_signals signals;
        EXPECT_EQ(route_restore::stop_on_signals::flag, 0);
        // raise returns only after the handler has run in this thread, so the flag can be read at
        // once. Without a handler in place, the default action of SIGTERM would end the test
        // program.
        std::raise(SIGTERM);
        EXPECT_EQ(route_restore::stop_on_signals::flag, 1);
        struct sigaction now {};
        sigaction(SIGTERM, nullptr, &now);
        // The default action is back once the first signal was taken, so a second one ends the
        // program even if the work in progress is slow to look at the flag.
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "a second signal is not held back";
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// ---- the dry run ----

TEST(RestoreDryRun, ListsWhatWouldBeSentAndWhatCannotBeWithoutSending)
{
    const unsigned nh_missing = 9, nh_there = 7;
    const payload present = link_route("10.0.0.0");
    const payload drifted = gateway_route("10.5.0.0", "10.0.0.9");
    const payload behind_drifted = gateway_route("10.5.0.0", "10.0.0.10");
    const payload gone = payload_builder(24).address(RTA_DST, "10.8.0.0").u32(RTA_OIF, 4).bytes;
    const payload orphan = payload_builder(24).address(RTA_DST, "10.10.0.0").attr(RTA_NH_ID, &nh_missing, 4).bytes;
    const payload object = payload_builder(24).address(RTA_DST, "10.11.0.0").attr(RTA_NH_ID, &nh_there, 4).bytes;
    const payload kernel = connected_route("10.12.0.0");
    model_kernel k;
    k.add(present);
    k.add(gateway_route("10.5.0.0", "10.0.0.99"));
    captured_output out;
    const route_restore::totals sum =
        route_restore::dry_run(test_file{{present, drifted, behind_drifted, gone, orphan, object, kernel}}.saved(),
                               loopback_host, k.interface(), by_bytes, {}, out.stream);
    EXPECT_EQ(out.lines(),
              "10.5.0.0/24 via 10.0.0.9: would fail: a different route holds its place: gateway 10.0.0.9 -> "
              "10.0.0.99\n"
              "10.5.0.0/24 via 10.0.0.10: would fail: a different route holds its place: its route 1 differs "
              "(gateway 10.0.0.9 -> 10.0.0.99)\n"
              "would leave 10.12.0.0/24 dev lo proto kernel scope link src 10.0.0.1 to the kernel (it comes back "
              "with 10.0.0.1 on lo)\n"
              "would keep 10.0.0.0/24 dev lo (index 1): already present\n"
              "10.8.0.0/24 dev gone: would fail: no interface gone\n"
              "10.10.0.0/24 nhid 9: would fail: nexthop object 9 does not exist\n"
              "would add 10.11.0.0/24 nhid 7\n");
    EXPECT_TRUE(k.sent.empty());
    EXPECT_EQ(sum.added, 1u);
    EXPECT_EQ(sum.present, 1u);
    EXPECT_EQ(sum.kernel, 1u);
    EXPECT_EQ(sum.failed, 4u);
    EXPECT_EQ(sum.not_added, 0u);
    EXPECT_FALSE(sum.all_in());
}

}  // namespace
