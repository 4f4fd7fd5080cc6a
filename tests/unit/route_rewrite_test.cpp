// SPDX-License-Identifier: MIT
// The copy restore sends, on hand-built payloads: indexes mapped by saved
// name, kernel-only flags cleared in the route and in each nexthop, the
// expansion of a nexthop object dropped; and the lines restore and its dry
// run write for what the copy says.
#include "captured_output.h"
#include "route_payload_builder.h"
#include "commands/restore.h"
#include "kinds/route/rewrite.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using rode_test::payload_builder;
using payload = std::vector<unsigned char>;

// A saved route: its payload and the names of its interfaces.
struct record {
    // Saved bytes start with the rtmsg header and go on with the route attributes, as the builder
    // lays them out.
    payload bytes;
    std::vector<std::pair<uint32_t, std::string>> interfaces;

    // Turns the pairs into the form rewrite takes, in the same order. A record whose interfaces
    // were cleared gives an empty list.
    std::vector<route_rewrite::saved_interface> names() const
    {
        std::vector<route_rewrite::saved_interface> out;
        for (const auto& [index, name] : interfaces)
            out.push_back({index, name});
        return out;
    }
};

// The saved host's names of the payload's interfaces, in the order they
// first appear.
record named(payload bytes, const std::vector<std::pair<uint32_t, std::string>>& names)
{
    // The payload moves into the record first, so the indexes below have to be read from r.bytes:
    // the parameter is moved from by then.
    record r{std::move(bytes), {}};
    std::vector<uint32_t> indexes;
    snapshot_file::interface_indexes(r.bytes, indexes);
    // Indexes go in the outer loop so that the result follows the payload, not the order of names:
    // a payload using 3 then 2 gives v1, v0. An index that names doesn't hold adds no entry.
    for (const uint32_t index : indexes)
        for (const auto& name : names)
            if (name.first == index)
                r.interfaces.push_back(name);
    return r;
}

// Joins a record to the call under test: the names come from the record, and the copy is appended
// to out.
route_rewrite::rewritten rewrite(const record& saved, bool by_name, const interfaces::indexes& index_of, payload& out)
{
    const std::vector<route_rewrite::saved_interface> names = saved.names();
    return route_rewrite::rewrite(saved.bytes, names, by_name, index_of, out);
}

// The route header's 32-bit flags hold both RTNH_F_ and RTM_F_ bits, so both sets are listed.
// RTNH_F_ONLINK is left out on purpose: it is part of the route's configuration, and the rows
// below expect it to survive.
constexpr uint32_t REPORTED_FLAGS =
    RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP | RTM_F_OFFLOAD | RTM_F_TRAP | RTM_F_OFFLOAD_FAILED;
// A nexthop's flags field is one byte, which the RTM_F_ bits lie above, so only the RTNH_F_ ones
// are here and the result is narrowed.
constexpr auto REPORTED_NEXTHOP_FLAGS =
    static_cast<unsigned char>(RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP);

// The saved host had v0 = 2 and v1 = 3; this one has them the other way
// round, and no "gone".
const std::map<std::string, uint32_t, std::less<>> now = {{"v0", 3}, {"v1", 2}};
// Indexes 2 and 3 exist on both hosts but mean different links, so a route sent with its old index
// would land on the wrong link rather than fail. Index 4 has a name that the current host lacks.
const std::vector<std::pair<uint32_t, std::string>> saved_names = {{2, "v0"}, {3, "v1"}, {4, "gone"}};

// Gives 0 for a name this host doesn't have. Linux gives no interface the index 0, so it can't be
// mistaken for a real one, and rewrite then reports the name as missing.
uint32_t index_now(std::string_view name)
{
    const auto found = now.find(name);
    return found == now.end() ? 0 : found->second;
}

// The route's attributes before and after its interfaces; `oif` and the
// nexthops' indexes and flags vary.
payload_builder route_head(uint32_t flags)
{
    // The setters hand back a reference to the temporary builder, so the move takes its contents
    // into the return value before the temporary ends.
    return std::move(payload_builder(24).flags(flags).address(RTA_DST, "10.9.0.0"));
}

// Each row builds the saved and the expected payload with the same builder and compares them byte
// for byte, so a changed order, length or padding of the attributes fails as much as a wrong
// value.
TEST(RouteRewrite, CopyTakesIndexesByNameClearsReportedFlagsAndKeepsTheRest)
{
    // On a little-endian host the first word reads as rta_len 8 and rta_type 2: 4 bytes of header
    // plus the 4 bytes of the value 1400. It shows that nested metrics pass through unchanged.
    const uint32_t mtu[2] = {0x00020008, 1400};  // RTAX_MTU as one nested attribute
    struct row {
        const char* name;
        payload saved;
        bool by_name;
        payload expected;
        // One entry for each different saved index, in order of first use: the multipath row uses
        // 2, 3, 2 and lists two entries. Its size is also the number of name lookups expected.
        std::vector<route_rewrite::mapped_interface> mapping;
        uint32_t nhid = 0;
    };
    // Index 4 has no match on this host, yet three rows that use it succeed: with by_name false
    // nothing is looked up, and with a nexthop object the attributes holding it are dropped.
    // RTA_TABLE, placed after the dropped attributes, checks that copying resumes behind them.
    const row rows[] = {
        {"output interface",
         route_head(RTNH_F_LINKDOWN | RTNH_F_ONLINK)
             .address(RTA_GATEWAY, "10.0.0.1")
             .u32(RTA_OIF, 2)
             .u32(RTA_PRIORITY, 50)
             .attr(RTA_METRICS, mtu, sizeof mtu)
             .bytes,
         true,
         route_head(RTNH_F_ONLINK)
             .address(RTA_GATEWAY, "10.0.0.1")
             .u32(RTA_OIF, 3)
             .u32(RTA_PRIORITY, 50)
             .attr(RTA_METRICS, mtu, sizeof mtu)
             .bytes,
         {{2, 3, "v0"}}},
        {"multipath",
         route_head(REPORTED_FLAGS | RTNH_F_ONLINK)
             .multipath({{"10.0.0.1", 2, REPORTED_NEXTHOP_FLAGS},
                         {"10.1.0.1", 3, RTNH_F_ONLINK | RTNH_F_LINKDOWN},
                         {"10.0.0.9", 2, 0}})
             .bytes,
         true,
         route_head(RTNH_F_ONLINK)
             .multipath({{"10.0.0.1", 3, 0}, {"10.1.0.1", 2, RTNH_F_ONLINK}, {"10.0.0.9", 3, 0}})
             .bytes,
         {{2, 3, "v0"}, {3, 2, "v1"}}},
        {"version 1: indexes kept, flags cleared",
         route_head(RTNH_F_DEAD).multipath({{"10.0.0.1", 2, RTNH_F_DEAD}, {"10.1.0.1", 4, 0}}).bytes,
         false,
         route_head(0).multipath({{"10.0.0.1", 2, 0}, {"10.1.0.1", 4, 0}}).bytes,
         {}},
        {"nexthop object: expansion dropped, its interface not looked up",
         route_head(RTNH_F_LINKDOWN)
             .u32(RTA_NH_ID, 7)
             .address(RTA_GATEWAY, "10.0.0.1")
             .u32(RTA_OIF, 4)
             .u32(RTA_TABLE, 100)
             .bytes,
         true,
         route_head(0).u32(RTA_NH_ID, 7).u32(RTA_TABLE, 100).bytes,
         {},
         7},
        {"nexthop object with multipath",
         route_head(0).u32(RTA_NH_ID, 8).multipath({{"10.0.0.1", 4, 0}, {"10.1.0.1", 3, 0}}).bytes,
         true,
         route_head(0).u32(RTA_NH_ID, 8).bytes,
         {},
         8},
    };
    for (const row& r : rows) {
        const record saved = named(r.saved, saved_names);
        // Counts calls to the lookup, to show that an interface shared by several nexthops is
        // looked up once and that rows with an empty mapping look up nothing.
        int lookups = 0;
        payload bytes = {0xaa};  // the copy is appended to what the buffer holds
        const route_rewrite::rewritten copy = rewrite(
            saved, r.by_name,
            [&](std::string_view n) {
                ++lookups;
                return index_now(n);
            },
            bytes);
        EXPECT_EQ(copy.missing, "") << r.name;
        EXPECT_EQ(bytes.front(), 0xaa) << r.name;
        EXPECT_EQ(payload(bytes.begin() + 1, bytes.end()), r.expected) << r.name;
        EXPECT_EQ(copy.interfaces.size(), r.mapping.size()) << r.name;
        // A failed EXPECT_EQ on the sizes doesn't stop the test, so the loop is bounded by both
        // lists to avoid reading past the shorter one.
        for (size_t i = 0; i < r.mapping.size() && i < copy.interfaces.size(); ++i) {
            EXPECT_EQ(copy.interfaces[i].saved, r.mapping[i].saved) << r.name;
            EXPECT_EQ(copy.interfaces[i].current, r.mapping[i].current) << r.name;
            EXPECT_EQ(copy.interfaces[i].name, r.mapping[i].name) << r.name;
        }
        EXPECT_EQ(lookups, static_cast<int>(r.mapping.size())) << r.name;
        // In the rows, an nhid of 0 stands for a route without a nexthop object.
        EXPECT_EQ(copy.has_nhid, r.nhid != 0) << r.name;
        EXPECT_EQ(copy.nhid, r.nhid) << r.name;
    }
}

TEST(RouteRewrite, RouteOnAnInterfaceThatIsGoneIsNotSent)
{
    const payload saved = route_head(0).multipath({{"10.0.0.1", 2, 0}, {"10.1.0.1", 4, 0}}).bytes;
    payload bytes = {1, 2, 3};
    // The first nexthop resolves and the second doesn't, so the failure comes up when part of the
    // route could already have been written. One missing interface rejects the whole route.
    const route_rewrite::rewritten copy = rewrite({saved, {{2, "v0"}, {4, "gone"}}}, true, index_now, bytes);
    EXPECT_EQ(copy.missing, "gone");
    // The buffer must end as it began, with no half-written copy behind the caller's earlier
    // bytes.
    EXPECT_EQ(bytes, (payload{1, 2, 3}));
}

// Bytes from a malformed attribute on reach the kernel as they were saved.
TEST(RouteRewrite, MalformedTailIsCopiedAsItIs)
{
    // The well-formed part still gets its treatment: RTNH_F_DEAD is cleared and index 2 becomes 3
    // ahead of the malformed bytes.
    payload saved = route_head(RTNH_F_DEAD).u32(RTA_OIF, 2).bytes;
    const unsigned char tail[] = {0xff, 0x00, 0x06, 0x00, 1, 2};  // rta_len 255 runs past the end
    saved.insert(saved.end(), tail, tail + sizeof tail);
    payload expected = route_head(0).u32(RTA_OIF, 3).bytes;
    expected.insert(expected.end(), tail, tail + sizeof tail);
    payload bytes;
    rewrite({saved, {{2, "v0"}}}, true, index_now, bytes);
    EXPECT_EQ(bytes, expected);
}

// A route of thousands of nexthops costs no more per nexthop than a small one.
TEST(RouteRewrite, ManyNexthopsAreMappedByName)
{
    std::vector<payload_builder::nexthop> hops;
    std::vector<std::pair<uint32_t, std::string>> names;
    std::map<std::string, uint32_t, std::less<>> host;
    // Saved indexes run from 10 to 4009 and current ones from 20000 to 23999. The ranges don't
    // overlap, so an index left unmapped shows up. Mind the size when raising the count: a nexthop
    // with an IPv4 gateway takes 16 bytes, so 4000 take 64,000, close to the 65,535 that the
    // 16-bit rta_len can hold.
    for (int i = 0; i < 4000; ++i) {
        hops.push_back({"10.0.0.1", i + 10, 0});
        names.emplace_back(i + 10, "l" + std::to_string(i));
        host.emplace("l" + std::to_string(i), i + 20000);
    }
    std::vector<payload_builder::nexthop> moved = hops;
    for (auto& h : moved)
        h.ifindex += 20000 - 10;
    payload bytes;
    // The lookup dereferences find's result unchecked, which relies on each saved name having been
    // put in host by the loop above.
    const route_rewrite::rewritten copy = rewrite(
        {route_head(0).multipath(hops).bytes, names}, true, [&](std::string_view n) { return host.find(n)->second; },
        bytes);
    EXPECT_EQ(bytes, route_head(0).multipath(moved).bytes);
    EXPECT_EQ(copy.interfaces.size(), 4000u);
}

using rode_test::captured_output;

// The restore of hand-built records against a kernel that answers each
// request in turn from a list.
struct scripted {
    std::vector<record> records;
    std::vector<int> answers;  // the kernel's, one per route sent, in install order
    // Copies of the payloads in the order sent, retries included. Its size also picks the next
    // answer.
    std::vector<payload> sent;

    // The callbacks capture this and the span points into records, so the object must outlive the
    // returned value and records must not change while it is in use.
    route_restore::saved_routes saved(bool by_name) const
    {
        return {records.size(), by_name, [this](size_t i) { return std::span<const unsigned char>(records[i].bytes); },
                [this](size_t i, std::vector<route_rewrite::saved_interface>& out) { out = records[i].names(); }};
    }
    // The returned callbacks write to sent through this, so the object must also outlive the
    // kernel made here.
    route_restore::kernel kernel()
    {
        route_restore::kernel k;
        k.send = [this](const rtnl::request* requests, size_t count, const route_restore::ack_fn& on_ack) {
            for (size_t i = 0; i < count; ++i) {
                const auto* data = static_cast<const unsigned char*>(requests[i].payload);
                // Stored before the answer is picked, so that size() - 1 counts requests across
                // batches: the first request of a second batch after three sends takes answers[3].
                // With more requests than answers, at() throws instead of reading past the list.
                sent.emplace_back(data, data + requests[i].len);
                rtnl::ack a;
                a.error = answers.at(sent.size() - 1);
                // The acknowledgement carries the position within this batch, not the running
                // number used for the answers.
                on_ack(i, a);
            }
            return rtnl::batch_result{count, count, 0};
        };
        // Never calls its callback, so the host has no routes of its own to compare with.
        k.routes = [](const route_restore::route_fn&) { return std::string(); };
        k.nexthop_ids = [](std::vector<uint32_t>& ids) {
            ids = {7};
            return std::string();
        };
        return k;
    }
};

const route_restore::difference_fn never_differs = [](auto, auto&, auto, auto&) { return std::string(); };

// One route on v0, one on an interface that is gone, one that uses nexthop
// object 7 (whose expansion names v1), one multipath over both links.
scripted swapped_host_case()
{
    return {
        {named(route_head(RTNH_F_LINKDOWN).u32(RTA_OIF, 2).bytes, saved_names),
         named(payload_builder(24).address(RTA_DST, "10.8.0.0").u32(RTA_OIF, 4).bytes, saved_names),
         named(payload_builder(24)
                   .address(RTA_DST, "10.7.0.0")
                   .u32(RTA_NH_ID, 7)
                   .u32(RTA_OIF, 3)
                   .address(RTA_GATEWAY, "10.1.0.1")
                   .bytes,
               saved_names),
         named(
             payload_builder(24).address(RTA_DST, "10.6.0.0").multipath({{"10.0.0.1", 2, 0}, {"10.1.0.1", 3, 0}}).bytes,
             saved_names)},
        {0, EINVAL, 0, EINVAL},  // the nexthop object route is tried again after the round that added two
        {}};
}

// Holds both directions of the lookup, name to index and index to name. The returned view points
// at a key of now, which lives as long as the program.
const route_restore::host_interfaces swapped_host{index_now, [](uint32_t index) -> std::string_view {
                                                      for (const auto& [name, i] : now)
                                                          if (i == index)
                                                              return name;
                                                      return "";
                                                  }};

TEST(RestoreLines, NameEachRouteAsSentAndSayWhyOneFails)
{
    scripted run = swapped_host_case();
    captured_output out;
    const route_restore::totals sum =
        route_restore::restore(run.saved(true), swapped_host, run.kernel(), never_differs, {}, out.stream);
    EXPECT_EQ(out.lines(),
              "10.8.0.0/24 dev gone: failed: no interface gone\n"
              "10.9.0.0/24 dev v0: added\n"
              "10.6.0.0/24 nexthop via 10.0.0.1 dev v0 weight 1 nexthop via 10.1.0.1 dev v1 weight 1: "
              "added\n"
              "10.7.0.0/24 nhid 7: failed: nexthop object 7 does not exist\n");
    EXPECT_EQ(sum.added, 2u);
    EXPECT_EQ(sum.failed, 2u);
    // Three routes make four sends because of the retry. ASSERT stops the test here, since the
    // next line reads sent[0].
    ASSERT_EQ(run.sent.size(), 4u);
    // The line above says "dev v0" while the bytes carry 3, v0's index on this host, and
    // RTNH_F_LINKDOWN is gone.
    EXPECT_EQ(run.sent[0], route_head(0).u32(RTA_OIF, 3).bytes);
}

// The same records give different links by mode: saved index 2 is shown as v0 at index 3 by name,
// but as v1 by index. By index, 4 has no name here, so it is printed as if4 and not reported as a
// failure.
TEST(RestoreLines, DryRunShowsWhereEachInterfaceIsFound)
{
    const struct {
        const char* name;
        bool by_name;
        const char* lines;
    } rows[] = {
        {"by name", true,
         "would add 10.9.0.0/24 dev v0 (index 3, saved as 2)\n"
         "10.8.0.0/24 dev gone: would fail: no interface gone\n"
         "would add 10.7.0.0/24 nhid 7\n"
         "would add 10.6.0.0/24 nexthop via 10.0.0.1 dev v0 (index 3, saved as 2) weight 1 nexthop via 10.1.0.1 "
         "dev v1 (index 2, saved as 3) weight 1\n"},
        {"by index", false,
         "would add 10.9.0.0/24 dev v1 (index 2)\n"
         "would add 10.8.0.0/24 dev if4\n"
         "would add 10.7.0.0/24 nhid 7\n"
         "would add 10.6.0.0/24 nexthop via 10.0.0.1 dev v1 (index 2) weight 1 nexthop via 10.1.0.1 dev v0 "
         "(index 3) weight 1\n"},
    };
    for (const auto& row : rows) {
        // Built anew for each row, because the by-index row clears the records' names.
        scripted run = swapped_host_case();
        // Without names in the records, the by-index output can come only from the indexes in the
        // payloads.
        if (!row.by_name)
            for (record& r : run.records)
                r.interfaces.clear();
        captured_output out;
        route_restore::dry_run(run.saved(row.by_name), swapped_host, run.kernel(), never_differs, {}, out.stream);
        EXPECT_EQ(out.lines(), row.lines) << row.name;
        EXPECT_TRUE(run.sent.empty()) << row.name;
    }
}

}  // namespace
