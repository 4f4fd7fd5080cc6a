// SPDX-License-Identifier: MIT
// Turning one route message into one record: the text fields, the payload
// copy, the filter, the table limit and the release.
#include "route_table_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace rode_test {
namespace {

struct conversion_case {
    const char* name;
    route_message message;
    const char* dest_ip;
    const char* netmask_ip;
    const char* gw_ip;
    const char* itf_name;
    const char* src_ip;
};

TEST_F(RouteTableTest, ConvertsEachRouteIntoItsRecord)
{
    // Looked up at run time, as the index of an interface belongs to the machine. if_nametoindex
    // gives 0 when there is no such interface, and the cast matches the signed RTA_OIF value.
    const int lo = static_cast<int>(if_nametoindex("lo"));
    ASSERT_NE(lo, 0) << "this machine has no lo";
    const int nameless = unused_interface_index();

    const conversion_case cases[] = {
        {"default route via a gateway", route_message(0).address(RTA_GATEWAY, "192.168.1.1").interface_index(lo),
         "0.0.0.0", "0.0.0.0", "192.168.1.1", "lo", ""},
        {"prefix length 1", route_message(1).address(RTA_DST, "128.0.0.0"), "128.0.0.0", "128.0.0.0", "0.0.0.0", "",
         ""},
        {"connected /24 with a preferred source",
         route_message(24).address(RTA_DST, "192.168.1.0").interface_index(lo).address(RTA_PREFSRC, "192.168.1.77"),
         "192.168.1.0", "255.255.255.0", "0.0.0.0", "lo", "192.168.1.77"},
        {"/24 with gateway and preferred source",
         route_message(24)
             .address(RTA_DST, "10.20.30.0")
             .address(RTA_GATEWAY, "10.20.31.254")
             .address(RTA_PREFSRC, "10.20.31.1")
             .interface_index(lo),
         "10.20.30.0", "255.255.255.0", "10.20.31.254", "lo", "10.20.31.1"},
        {"prefix length 31", route_message(31).address(RTA_DST, "172.16.0.254"), "172.16.0.254", "255.255.255.254",
         "0.0.0.0", "", ""},
        {"host route, longest texts",
         route_message(32)
             .address(RTA_DST, "255.255.255.255")
             .address(RTA_GATEWAY, "200.200.200.200")
             .address(RTA_PREFSRC, "111.222.111.222"),
         "255.255.255.255", "255.255.255.255", "200.200.200.200", "", "111.222.111.222"},
        {"prefix length 0 with a destination", route_message(0).address(RTA_DST, "1.2.3.4"), "1.2.3.4", "0.0.0.0",
         "0.0.0.0", "", ""},
        {"prefix length 33 gives all ones", route_message(33).address(RTA_DST, "10.0.0.1"), "10.0.0.1",
         "255.255.255.255", "0.0.0.0", "", ""},
        {"prefix length 255 gives all ones", route_message(255).address(RTA_DST, "10.0.0.1"), "10.0.0.1",
         "255.255.255.255", "0.0.0.0", "", ""},
        {"RTA_OIF naming no interface", route_message(24).address(RTA_DST, "10.0.0.0").interface_index(nameless),
         "10.0.0.0", "255.255.255.0", "0.0.0.0", "", ""},
        {"RTA_OIF with a negative index", route_message(24).address(RTA_DST, "10.0.0.0").interface_index(-1),
         "10.0.0.0", "255.255.255.0", "0.0.0.0", "", ""},
        {"attributes the record does not show are passed over",
         route_message(16)
             .u32(RTA_TABLE, 254)
             .address(RTA_DST, "10.9.0.0")
             .u32(RTA_PRIORITY, 100)
             .u32(RTA_MARK, 7)
             .interface_index(lo),
         "10.9.0.0", "255.255.0.0", "0.0.0.0", "lo", ""},
        {"a later attribute of the same type replaces an earlier one",
         route_message(24)
             .address(RTA_DST, "10.1.1.0")
             .address(RTA_GATEWAY, "10.1.1.1")
             .interface_index(lo)
             .address(RTA_DST, "10.2.2.0")
             .address(RTA_GATEWAY, "10.2.2.1")
             .interface_index(nameless),
         "10.2.2.0", "255.255.255.0", "10.2.2.1", "", ""},
        {"a type with a flag bit is passed over",
         route_message(24)
             .address(RTA_DST, "10.3.3.0")
             .address(RTA_DST | NLA_F_NESTED, "10.4.4.0")
             .address(RTA_GATEWAY | NLA_F_NET_BYTEORDER, "10.4.4.1"),
         "10.3.3.0", "255.255.255.0", "0.0.0.0", "", ""},
        {"RTA_DST shorter than 4 bytes is absent", route_message(8).short_attribute(RTA_DST, 3), "0.0.0.0", "255.0.0.0",
         "0.0.0.0", "", ""},
        {"RTA_GATEWAY shorter than 4 bytes is absent",
         route_message(8).address(RTA_DST, "10.0.0.0").short_attribute(RTA_GATEWAY, 2), "10.0.0.0", "255.0.0.0",
         "0.0.0.0", "", ""},
        {"RTA_OIF shorter than 4 bytes is absent",
         route_message(8).address(RTA_DST, "10.0.0.0").short_attribute(RTA_OIF, 1), "10.0.0.0", "255.0.0.0", "0.0.0.0",
         "", ""},
        {"RTA_PREFSRC without data is absent",
         route_message(8).address(RTA_DST, "10.0.0.0").short_attribute(RTA_PREFSRC, 0), "10.0.0.0", "255.0.0.0",
         "0.0.0.0", "", ""},
    };

    for (const conversion_case& row : cases) {
        // Empties the table so that the row lands in record 0. It has to come before the
        // poisoning, which would otherwise overwrite the payload pointer that still has to be
        // released.
        free_routes_table();
        poison_record(0);
        const std::vector<unsigned char> payload = row.message.payload();

        // Fatal, as is the check of the count, since record 0 is read next.
        ASSERT_EQ(convert(row.message), 1) << row.name;
        ASSERT_EQ(output_routes_count, 1) << row.name;
        const route_entry& r = output_routes[0];
        EXPECT_EQ(padded_text(r.dest_ip), row.dest_ip) << row.name;
        EXPECT_EQ(padded_text(r.netmask_ip), row.netmask_ip) << row.name;
        EXPECT_EQ(padded_text(r.gw_ip), row.gw_ip) << row.name;
        EXPECT_EQ(padded_text(r.itf_name), row.itf_name) << row.name;
        EXPECT_EQ(padded_text(r.src_ip), row.src_ip) << row.name;
        // The message block is gone by now: the payload is a copy of its own.
        ASSERT_EQ(r.payload_len, payload.size()) << row.name;
        ASSERT_NE(r.payload, nullptr) << row.name;
        EXPECT_EQ(std::vector<unsigned char>(r.payload, r.payload + r.payload_len), payload) << row.name;
    }
    // front() is evaluated only if the expectation fails, when there is at least one line, so an
    // empty list is never asked for its first entry.
    EXPECT_TRUE(recorder::lines.empty()) << recorder::lines.front().text;
}

// Skipping is no error: convert() returns 1 as for a stored route, but the count, record 0, the
// log and the message buffer stay as they were.
TEST_F(RouteTableTest, PassesOverWhatIsNotAnIpv4UnicastRoute)
{
    struct skip_case {
        std::string name;
        route_message message;
    };
    // A route complete in its attributes, so that only the one changed property can cause the
    // skip. Each call makes a fresh one.
    auto full_route = [] {
        return route_message(24).address(RTA_DST, "10.0.0.0").address(RTA_GATEWAY, "10.0.0.1").interface_index(1);
    };
    std::vector<skip_case> cases = {
        {"AF_INET6", full_route().family(AF_INET6)},
        {"AF_UNSPEC", full_route().family(AF_UNSPEC)},
        {"RTNL_FAMILY_IPMR", full_route().family(RTNL_FAMILY_IPMR)},
        {"AF_MPLS", full_route().family(AF_MPLS)},
        {"route type 255", full_route().type(255)},
        {"header only, one byte short of a route header", route_message(24).cut(1)},
        {"netlink header alone", route_message(24).cut(sizeof(rtmsg))},
    };
    // RTN_UNICAST is the one type in this range that is converted. RTN_MAX is well below 255, so
    // the unsigned char counter does end; type 255 has its own row above.
    for (unsigned char type = RTN_UNSPEC; type <= RTN_MAX; ++type) {
        if (type != RTN_UNICAST)
            cases.push_back({"route type " + std::to_string(type), full_route().type(type)});
    }
    // The shared buffer for error texts, filled with a known string to show that a skip writes
    // none.
    std::memcpy(message, "untouched", sizeof "untouched");

    for (const skip_case& row : cases) {
        EXPECT_EQ(convert(row.message), 1) << row.name;
        EXPECT_EQ(output_routes_count, 0) << row.name;
        // Nothing in this test poisons record 0, so it must already be poisoned when the body
        // starts.
        EXPECT_TRUE(record_is_poisoned(0)) << row.name;
    }
    EXPECT_TRUE(recorder::lines.empty()) << recorder::lines.front().text;
    EXPECT_STREQ(message, "untouched");
}

TEST_F(RouteTableTest, FullTableRefusesOneMoreUnicastRoute)
{
    // An ASSERT failing inside the helper would only leave the helper; this wrapper ends the test
    // too.
    ASSERT_NO_FATAL_FAILURE(fill_table_to_limit());
    EXPECT_EQ(padded_text(output_routes[2047].dest_ip), "10.0.0.0");
    EXPECT_EQ(padded_text(output_routes[2047].netmask_ip), "255.255.255.0");
    ASSERT_NE(output_routes[2047].payload, nullptr);
    ASSERT_TRUE(recorder::lines.empty());

    // The table holds 2048 records, indexes 0 to 2047. A refused route must leave no trace, so the
    // count and the last record are checked again afterwards.
    EXPECT_EQ(convert(route_message(32).address(RTA_DST, "10.9.9.9")), RESULT_TOO_LARGE);
    EXPECT_EQ(output_routes_count, 2048);
    EXPECT_EQ(padded_text(output_routes[2047].dest_ip), "10.0.0.0");
    EXPECT_STREQ(message, "More than 2048 system routes are not supported.");
    ASSERT_EQ(recorder::lines.size(), 1u);
    // Compares pointers, not text: the logged line is the shared message buffer itself.
    EXPECT_EQ(recorder::lines[0].text_pointer, message);
}

// The filter must come before the limit check. Otherwise a full table would refuse messages that
// need no record, such as a local route it would never store.
TEST_F(RouteTableTest, FullTableStillPassesOverSkippedMessages)
{
    ASSERT_NO_FATAL_FAILURE(fill_table_to_limit());

    EXPECT_EQ(convert(route_message(24).address(RTA_DST, "10.0.0.0").type(RTN_LOCAL)), 1);
    EXPECT_EQ(convert(route_message(24).address(RTA_DST, "10.0.0.0").family(AF_INET6)), 1);
    EXPECT_EQ(convert(route_message(24).cut(1)), 1);
    EXPECT_EQ(output_routes_count, 2048);
    EXPECT_TRUE(recorder::lines.empty()) << recorder::lines.front().text;
}

TEST_F(RouteTableTest, FreeReleasesPayloadsEmptiesTableAndClearsFlag)
{
    routing_table_read_lock_acquired = 1;
    for (const char* dest : {"10.0.0.0", "10.0.1.0", "10.0.2.0"})
        ASSERT_EQ(convert(route_message(24).address(RTA_DST, dest)), 1);
    ASSERT_EQ(output_routes_count, 3);

    free_routes_table();
    // The count is already 0, so the old slots are read directly; a null pointer there keeps a
    // later release from freeing the same block again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(output_routes[i].payload, nullptr) << "record " << i;
    EXPECT_EQ(output_routes_count, 0);
    EXPECT_EQ(routing_table_read_lock_acquired, 0);

    // Again, on the empty table: nothing is released twice.
    routing_table_read_lock_acquired = 1;
    // The flag is cleared even with no record to release.
    free_routes_table();
    EXPECT_EQ(output_routes_count, 0);
    EXPECT_EQ(routing_table_read_lock_acquired, 0);

    // The emptied table fills from its first record again.
    ASSERT_EQ(convert(route_message(24).address(RTA_DST, "10.7.0.0")), 1);
    EXPECT_EQ(output_routes_count, 1);
    EXPECT_EQ(padded_text(output_routes[0].dest_ip), "10.7.0.0");
}

TEST_F(RouteTableTest, FreePassesOverRecordWithoutPayload)
{
    ASSERT_EQ(convert(route_message(24).address(RTA_DST, "10.0.0.0")), 1);
    // A record put together by hand. The count has to be raised to 2, or the release would stop
    // after record 0 and not meet the null pointer.
    output_routes[1].payload = nullptr;
    output_routes_count = 2;

    free_routes_table();
    EXPECT_EQ(output_routes[0].payload, nullptr);
    EXPECT_EQ(output_routes_count, 0);
}

}  // namespace
}  // namespace rode_test
