// SPDX-License-Identifier: MIT
// The narrowing of a file to a selection: the routes kept in their order,
// the objects they use noted, and the deadlines of the IPv6 routes kept
// following them to their new places (so that an expiring route keeps its
// own deadline, never another's).
#include "commands/selection.h"
#include "route_payload_builder.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

namespace {

using rode_test::payload_builder;

TEST(Selection, NarrowingAFileKeepsEachDeadlineWithItsRoute)
{
    snapshot_file::decoded file;
    file.routes6.family = AF_INET6;
    const struct {
        uint32_t table;
        uint32_t nhid;
    } routes[] = {{100, 0}, {200, 0}, {100, 7}, {200, 8}, {100, 0}};
    for (const auto& r : routes) {
        payload_builder p(64, AF_INET6);
        p.u32(RTA_TABLE, r.table);
        if (r.nhid != 0)
            p.u32(RTA_NH_ID, r.nhid);
        file.routes6.append(p.bytes, {});
    }
    file.deadlines6 = {{1, 1001}, {2, 1002}, {3, 1003}, {4, 1004}};

    std::unordered_set<uint32_t> used;
    state_filter::narrow_routes(apply_scope::selection({}, {"100"}), file, used);
    ASSERT_EQ(file.routes6.size(), 3u);
    for (size_t i = 0; i < file.routes6.size(); ++i)
        EXPECT_EQ(state_filter::marks_of(file.routes6.payload(i)).table, 100u) << i;
    EXPECT_EQ(state_filter::marks_of(file.routes6.payload(1)).nhid, 7u);
    EXPECT_EQ(file.deadlines6, (std::vector<snapshot_file::deadline>{{1, 1002}, {2, 1004}}));
    EXPECT_EQ(used, std::unordered_set<uint32_t>{7});
}

}  // namespace
