// SPDX-License-Identifier: MIT
// Policy rules on hand-built fib_rule_hdr payloads: the wording and JSON of
// each selector and action, comparison and matching, the request that adds
// one again, and the order of adding. What rules and objects do alike
// (refusals, names that are not UTF-8) is tested over their shape in
// kind_shape_test.cpp.
#include "kind_builders.h"
#include "netlink/netlink.h"
#include "kinds/rule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <endian.h>
#include <linux/fib_rules.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using rode_test::bytes;
using rode_test::FRA_DPORT_MASK_TYPE;
using rode_test::FRA_DSCP_MASK_TYPE;
using rode_test::FRA_DSCP_TYPE;
using rode_test::FRA_SPORT_MASK_TYPE;
using rode_test::header;
using rode_test::lookup;
using rode_test::name_z;
using rode_test::NO_TABLE;
using rode_test::rule_builder;

// Decodes hand-built policy rule messages and checks the text, the JSON, the comparison of two
// rules, the pairing of two rule lists, the request that adds a rule again, and the order of
// adding. Payloads pass through one helper into a decoded rule, and a second helper turns a rule
// into parsed JSON for the table of expected output. The creation test decodes its own request and
// compares it with the source rule, then reads the raw header and attributes for what comparison
// passes over. No state is shared between the tests.
policy_rule::rule decoded_rule(const bytes& b)
{
    // Unlike nexthop objects, rules carry interfaces by name, so decoding needs no function to
    // look names up.
    const policy_rule::decoded d = policy_rule::decode(b.data(), b.size());
    // Not fatal: the value is returned even after an error, and the caller's own checks then run
    // on it.
    EXPECT_EQ(d.error, "");
    return d.value;
}

nlohmann::json json_of(const policy_rule::rule& r)
{
    // The writer fills this buffer, and a different library parses it below, so malformed output
    // shows up as a parse failure.
    rapidjson::StringBuffer buffer;
    json_output::writer out(buffer);
    policy_rule::put_json(out, r);
    // Every object says its kind and family; the rest is what ip -j prints.
    nlohmann::json parsed = nlohmann::json::parse(buffer.GetString());
    EXPECT_EQ(parsed.value("kind", ""), "rule") << parsed;
    // The family is checked against the decoded rule instead of the table, which lets the expected
    // JSON leave it out.
    EXPECT_EQ(parsed.value("family", ""), r.family == AF_INET6 ? "inet6" : "inet") << parsed;
    parsed.erase("kind");
    parsed.erase("family");
    return parsed;
}

// One payload with its expected text line and JSON; name only labels a failure.
struct rule_case {
    const char* name;
    bytes payload;
    const char* text;
    const char* json;
};

TEST(PolicyRule, EachSelectorAndActionReadsAsIpPrintsIt)
{
    // The arguments of header are action, table, flags, source length, destination length and tos;
    // rule_builder takes priority, header, protocol, full table number and suppressed prefix
    // length. Table 51820 does not fit the header's one-byte field, so it is given separately.
    // Mark 51820 is 0xca6c, and its all-ones mask is not printed, while a zero mark under mask
    // 0xff still is. Realms pack two 16-bit halves, so (3 << 16) | 4 reads as 3/4. A suppressed
    // length of 0 is a real setting, distinct from none.
    const rule_case cases[] = {
        {"the kernel's local rule", rule_builder(0, lookup(RT_TABLE_LOCAL), RTPROT_KERNEL).bytes,
         "0:\tfrom all lookup local", R"({"priority":0,"src":"all","table":"local","protocol":"kernel"})"},
        {"wg-quick's mark rule",
         rule_builder(32765, lookup(NO_TABLE, FIB_RULE_INVERT), RTPROT_UNSPEC, 51820)
             .u32(FRA_FWMARK, 51820)
             .u32(FRA_FWMASK, 0xffffffff)
             .bytes,
         "32765:\tnot from all fwmark 0xca6c lookup 51820",
         R"({"priority":32765,"not":null,"src":"all","fwmark":"0xca6c","table":"51820","protocol":"unspec"})"},
        {"wg-quick's suppressing rule", rule_builder(32764, lookup(RT_TABLE_MAIN), RTPROT_UNSPEC, 0, 0).bytes,
         "32764:\tfrom all lookup main suppress_prefixlength 0",
         R"({"priority":32764,"src":"all","table":"main","suppress_prefixlen":0,"protocol":"unspec"})"},
        {"every selector",
         rule_builder(100, header(FR_ACT_TO_TBL, 100, 0, 8, 24, 0x10), RTPROT_STATIC)
             .address(FRA_SRC, "10.0.0.0")
             .address(FRA_DST, "192.168.1.0")
             .name(FRA_IIFNAME, name_z("v0"))
             .name(FRA_OIFNAME, name_z("v1"))
             .u32(FRA_FWMARK, 0x10)
             .u32(FRA_FWMASK, 0xff)
             .uids(100, 200)
             .u8(FRA_IP_PROTO, 200)
             .range(FRA_SPORT_RANGE, 1000, 2000)
             .range(FRA_DPORT_RANGE, 80, 80)
             .bytes,
         "100:\tfrom 10.0.0.0/8 to 192.168.1.0/24 tos 0x10 fwmark 0x10/0xff iif v0 oif v1 uidrange 100-200 "
         "ipproto ipproto-200 sport 1000-2000 dport 80 lookup 100 proto static",
         R"({"priority":100,"src":"10.0.0.0","srclen":8,"dst":"192.168.1.0","dstlen":24,"tos":"0x10","fwmark":"0x10",
             "fwmask":"0xff","iif":"v0","oif":"v1","uid_start":100,"uid_end":200,"ipproto":"ipproto-200",
             "sport_start":1000,"sport_end":2000,"dport":80,"table":"100","protocol":"static"})"},
        {"host addresses, detached interfaces, a zero mark under a mask, a port under a mask",
         rule_builder(5, header(FR_ACT_TO_TBL, 6, FIB_RULE_IIF_DETACHED | FIB_RULE_OIF_DETACHED, 32, 32))
             .address(FRA_SRC, "10.1.2.3")
             .address(FRA_DST, "10.4.5.6")
             .name(FRA_IIFNAME, name_z("nosuch"))
             .name(FRA_OIFNAME, name_z("gone"))
             .u32(FRA_FWMARK, 0)
             .u32(FRA_FWMASK, 0xff)
             .range(FRA_SPORT_RANGE, 80, 80)
             .u16(FRA_SPORT_MASK_TYPE, 0xff00)
             .bytes,
         "5:\tfrom 10.1.2.3 to 10.4.5.6 fwmark 0/0xff iif nosuch [detached] oif gone [detached] sport 80/0xff00 lookup "
         "6",
         R"({"priority":5,"src":"10.1.2.3","dst":"10.4.5.6","fwmark":"0","fwmask":"0xff","iif":"nosuch",
             "iif_detached":null,"oif":"gone","oif_detached":null,"sport":80,"sport_mask":"0xff00","table":"6",
             "protocol":"unspec"})"},
        {"l3mdev", rule_builder(1000, lookup(NO_TABLE)).u8(FRA_L3MDEV, 1).bytes,
         "1000:\tfrom all lookup [l3mdev-table]", R"({"priority":1000,"src":"all","l3mdev":null,"protocol":"unspec"})"},
        {"tun_id, realms, suppress_ifgroup, a named protocol",
         rule_builder(3, header(FR_ACT_TO_TBL, 100, 0, 16), RTPROT_BIRD)
             .address(FRA_SRC, "10.1.0.0")
             .u32(FRA_FLOW, (3U << 16) | 4)
             .u32(FRA_SUPPRESS_IFGROUP, 4)
             .u64(FRA_TUN_ID, htobe64(9))
             .bytes,
         "3:\tfrom 10.1.0.0/16 tun_id 9 lookup 100 suppress_ifgroup 4 realms 3/4 proto bird",
         R"({"priority":3,"src":"10.1.0.0","srclen":16,"tun_id":9,"table":"100","suppress_ifgroup":"4",
             "flow_from":"3","flow_to":"4","protocol":"bird"})"},
        {"goto, unresolved",
         rule_builder(2, header(FR_ACT_GOTO, NO_TABLE, FIB_RULE_UNRESOLVED)).u32(FRA_GOTO, 50).bytes,
         "2:\tfrom all goto 50 [unresolved]",
         R"({"priority":2,"src":"all","goto":50,"unresolved":null,"protocol":"unspec"})"},
        {"blackhole", rule_builder(102, header(FR_ACT_BLACKHOLE)).bytes, "102:\tfrom all blackhole",
         R"({"priority":102,"src":"all","action":"blackhole","protocol":"unspec"})"},
        {"unreachable", rule_builder(103, header(FR_ACT_UNREACHABLE)).bytes, "103:\tfrom all unreachable",
         R"({"priority":103,"src":"all","action":"unreachable","protocol":"unspec"})"},
        {"prohibit",
         rule_builder(104, header(FR_ACT_PROHIBIT, NO_TABLE, FIB_RULE_INVERT, 24)).address(FRA_SRC, "1.2.3.0").bytes,
         "104:\tnot from 1.2.3.0/24 prohibit",
         R"({"priority":104,"not":null,"src":"1.2.3.0","srclen":24,"action":"prohibit","protocol":"unspec"})"},
        {"nat, as the kernel keeps it", rule_builder(105, header(RTN_NAT, RT_TABLE_MAIN)).bytes,
         "105:\tfrom all lookup main masquerade",
         R"({"priority":105,"src":"all","table":"main","masquerade":null,"protocol":"unspec"})"},
        {"nop", rule_builder(111, header(FR_ACT_NOP)).bytes, "111:\tfrom all nop",
         R"({"priority":111,"src":"all","nop":null,"protocol":"unspec"})"},
        {"dscp under a mask", rule_builder(7).u8(FRA_DSCP_TYPE, 10).u8(FRA_DSCP_MASK_TYPE, 0x38).bytes,
         "7:\tfrom all dscp 10/0x38 lookup main",
         R"({"priority":7,"src":"all","dscp":10,"dscp_mask":"0x38","table":"main","protocol":"unspec"})"},
    };
    // Each payload is decoded once and the same rule is rendered both ways, so text and JSON are
    // checked against one decoding.
    for (const rule_case& c : cases) {
        const policy_rule::rule r = decoded_rule(c.payload);
        EXPECT_EQ(policy_rule::text(r), c.text) << c.name;
        // Parsed values are compared, so the line breaks inside the longer raw strings and the
        // order of members have no effect.
        EXPECT_EQ(json_of(r), nlohmann::json::parse(c.json)) << c.name;
    }
}

TEST(PolicyRule, ComparisonNamesEachAttribute)
{
    // The saved side of each case: priority 100, table 100 and no selectors. Each live payload
    // repeats these values except for what it changes.
    const bytes base = rule_builder(100, header(FR_ACT_TO_TBL, 100)).bytes;
    // Differences spell out masks that the text form leaves out: a mark of 1 reads as
    // 0x1/0xffffffff, port 53 as 53-53/0xffff, and dscp 10 as 10/0x3f, the full six bits. A realms
    // value of 5 has a zero upper half and reads as just 5. The prohibit case reports two
    // differences, because that rule has no table to look up either.
    const struct {
        const char* what;
        bytes live;
        const char* text;
    } cases[] = {
        {"priority", rule_builder(101, header(FR_ACT_TO_TBL, 100)).bytes, "priority 100 -> 101"},
        {"not", rule_builder(100, header(FR_ACT_TO_TBL, 100, FIB_RULE_INVERT)).bytes, "not (none) -> yes"},
        {"from", rule_builder(100, header(FR_ACT_TO_TBL, 100, 0, 8)).address(FRA_SRC, "10.0.0.0").bytes,
         "from all -> 10.0.0.0/8"},
        {"to", rule_builder(100, header(FR_ACT_TO_TBL, 100, 0, 0, 24)).address(FRA_DST, "10.9.0.0").bytes,
         "to (none) -> 10.9.0.0/24"},
        {"tos", rule_builder(100, header(FR_ACT_TO_TBL, 100, 0, 0, 0, 0x10)).bytes, "tos (none) -> 0x10"},
        {"dscp", rule_builder(100, header(FR_ACT_TO_TBL, 100)).u8(FRA_DSCP_TYPE, 10).bytes, "dscp (none) -> 10/0x3f"},
        {"fwmark", rule_builder(100, header(FR_ACT_TO_TBL, 100)).u32(FRA_FWMARK, 1).u32(FRA_FWMASK, 0xffffffff).bytes,
         "fwmark (none) -> 0x1/0xffffffff"},
        {"iif", rule_builder(100, header(FR_ACT_TO_TBL, 100)).name(FRA_IIFNAME, name_z("v0")).bytes,
         "iif (none) -> v0"},
        {"oif", rule_builder(100, header(FR_ACT_TO_TBL, 100)).name(FRA_OIFNAME, name_z("v1")).bytes,
         "oif (none) -> v1"},
        {"l3mdev", rule_builder(100, header(FR_ACT_TO_TBL, 100)).u8(FRA_L3MDEV, 1).bytes, "l3mdev (none) -> yes"},
        {"uidrange", rule_builder(100, header(FR_ACT_TO_TBL, 100)).uids(1, 2).bytes, "uidrange (none) -> 1-2"},
        {"ipproto", rule_builder(100, header(FR_ACT_TO_TBL, 100)).u8(FRA_IP_PROTO, 200).bytes,
         "ipproto (none) -> ipproto-200"},
        {"sport", rule_builder(100, header(FR_ACT_TO_TBL, 100)).range(FRA_SPORT_RANGE, 1, 2).bytes,
         "sport (none) -> 1-2/0xffff"},
        {"dport", rule_builder(100, header(FR_ACT_TO_TBL, 100)).range(FRA_DPORT_RANGE, 53, 53).bytes,
         "dport (none) -> 53-53/0xffff"},
        {"tun_id", rule_builder(100, header(FR_ACT_TO_TBL, 100)).u64(FRA_TUN_ID, htobe64(7)).bytes,
         "tun_id (none) -> 7"},
        {"table", rule_builder(100, header(FR_ACT_TO_TBL, 101)).bytes, "table 100 -> 101"},
        {"suppress_prefixlength", rule_builder(100, header(FR_ACT_TO_TBL, 100), RTPROT_UNSPEC, 0, 0).bytes,
         "suppress_prefixlength (none) -> 0"},
        {"suppress_ifgroup", rule_builder(100, header(FR_ACT_TO_TBL, 100)).u32(FRA_SUPPRESS_IFGROUP, 3).bytes,
         "suppress_ifgroup (none) -> 3"},
        {"realms", rule_builder(100, header(FR_ACT_TO_TBL, 100)).u32(FRA_FLOW, 5).bytes, "realms (none) -> 5"},
        {"action", rule_builder(100, header(FR_ACT_PROHIBIT)).bytes, "table 100 -> (none), action (none) -> prohibit"},
        {"protocol", rule_builder(100, header(FR_ACT_TO_TBL, 100), RTPROT_STATIC).bytes, "protocol unspec -> static"},
    };
    // Always the left side of the comparison, so its values stand before the arrow.
    const policy_rule::rule file = decoded_rule(base);
    for (const auto& c : cases)
        EXPECT_EQ(differences_text(policy_rule::compare(file, decoded_rule(c.live))), c.text) << c.what;
    // What only the kernel sets, and the kernel's defaults written out, are no difference.
    const policy_rule::rule marked = decoded_rule(rule_builder(9).u32(FRA_FWMARK, 5).bytes);
    // The same mark with the mask written out. A mark without a mask means all 32 bits, so the two
    // rules match the same packets.
    const policy_rule::rule marked_masked =
        decoded_rule(rule_builder(9).u32(FRA_FWMARK, 5).u32(FRA_FWMASK, 0xffffffff).bytes);
    EXPECT_TRUE(policy_rule::same(marked, marked_masked));
    const policy_rule::rule port = decoded_rule(rule_builder(9).range(FRA_DPORT_RANGE, 80, 80).bytes);
    // A port range without a mask likewise means all 16 bits, 0xffff.
    const policy_rule::rule port_masked =
        decoded_rule(rule_builder(9).range(FRA_DPORT_RANGE, 80, 80).u16(FRA_DPORT_MASK_TYPE, 0xffff).bytes);
    EXPECT_TRUE(policy_rule::same(port, port_masked));
    // The unresolved flag reports whether the goto target exists at the moment. It can change
    // without anyone touching the rule, so it must not make two rules differ.
    EXPECT_TRUE(policy_rule::same(
        decoded_rule(rule_builder(2, header(FR_ACT_GOTO)).u32(FRA_GOTO, 50).bytes),
        decoded_rule(rule_builder(2, header(FR_ACT_GOTO, NO_TABLE, FIB_RULE_UNRESOLVED)).u32(FRA_GOTO, 50).bytes)));
}

// Pairs hold the position in the file list first and the position in the live list second.
// Positions without a partner end up in only_file or only_live.
TEST(PolicyRule, MatchingPairsIdenticalRulesFirstThenByPriority)
{
    // The table number is what tells apart two rules of the same priority here. It is a byte, as
    // in the header field it fills.
    const auto at = [](uint32_t priority, uint8_t table) {
        return decoded_rule(rule_builder(priority, header(FR_ACT_TO_TBL, table)).bytes);
    };
    // Identical rules must be taken out before the rest are paired. File 1 and live 0 are both
    // priority 10, table 2, and file 3 equals live 2. That leaves file 0 and live 1 at priority
    // 10, which become one change, table 1 to 9. Pairing by priority and position alone would
    // match file 0 with live 0 and file 1 with live 1, reporting two changes. Priorities 20 and 40
    // exist on one side only.
    const std::vector<policy_rule::rule> file{at(10, 1), at(10, 2), at(20, 3), at(30, 4)};
    const std::vector<policy_rule::rule> live{at(10, 2), at(10, 9), at(30, 4), at(40, 5)};
    const policy_rule::matching m = policy_rule::match(file, live);
    EXPECT_EQ(m.same, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {3, 2}}));
    EXPECT_EQ(m.changed, (std::vector<std::pair<size_t, size_t>>{{0, 1}}));
    EXPECT_EQ(m.only_file, std::vector<size_t>{2});
    EXPECT_EQ(m.only_live, std::vector<size_t>{3});
}

TEST(PolicyRule, CreationRequestAddsTheSameRuleWithItsPriority)
{
    // The checks after the loop pick entries 1 and 5 by position, so new payloads belong at the
    // end. The detached flag on the third entry and the unresolved flag on the goto rule are there
    // to be dropped from the request. Tables 51820 and 70000 need more than one byte and have to
    // survive the round trip.
    const bytes saved[] = {
        rule_builder(0, lookup(RT_TABLE_LOCAL), RTPROT_KERNEL).bytes,
        rule_builder(32765, lookup(NO_TABLE, FIB_RULE_INVERT), RTPROT_UNSPEC, 51820)
            .u32(FRA_FWMARK, 51820)
            .u32(FRA_FWMASK, 0xffffffff)
            .bytes,
        rule_builder(100, header(FR_ACT_TO_TBL, 100, FIB_RULE_IIF_DETACHED, 8, 24, 0x10), RTPROT_STATIC)
            .address(FRA_SRC, "10.0.0.0")
            .address(FRA_DST, "192.168.1.0")
            .name(FRA_IIFNAME, name_z("v0"))
            .name(FRA_OIFNAME, name_z("v1"))
            .u32(FRA_FWMARK, 0x10)
            .u32(FRA_FWMASK, 0xff)
            .uids(100, 200)
            .u8(FRA_IP_PROTO, IPPROTO_TCP)
            .range(FRA_SPORT_RANGE, 1000, 2000)
            .range(FRA_DPORT_RANGE, 80, 80)
            .u16(FRA_DPORT_MASK_TYPE, 0xffff)
            .u32(FRA_SUPPRESS_IFGROUP, 4)
            .u32(FRA_FLOW, 7)
            .u64(FRA_TUN_ID, htobe64(9))
            .bytes,
        rule_builder(2, header(FR_ACT_GOTO, NO_TABLE, FIB_RULE_UNRESOLVED)).u32(FRA_GOTO, 50).bytes,
        rule_builder(1000, lookup(NO_TABLE)).u8(FRA_L3MDEV, 1).bytes,
        rule_builder(105, header(RTN_NAT, RT_TABLE_MAIN)).bytes,
        rule_builder(7, lookup(NO_TABLE), RTPROT_UNSPEC, 70000)
            .u8(FRA_DSCP_TYPE, 10)
            .u8(FRA_DSCP_MASK_TYPE, 0x38)
            .bytes,
    };
    for (const bytes& b : saved) {
        const policy_rule::rule r = decoded_rule(b);
        // No interface lookup is passed in: iif and oif travel as names, which the kernel accepts
        // even when no such interface exists yet.
        const policy_rule::request q = policy_rule::creation_request(r);
        // Fatal, since the payload is decoded on the next line. A failure here also skips the
        // remaining payloads and the checks after the loop.
        ASSERT_EQ(q.error, "") << policy_rule::text(r);
        const policy_rule::decoded sent = policy_rule::decode(q.payload.data(), q.payload.size());
        ASSERT_EQ(sent.error, "") << policy_rule::text(r);
        // An empty result does not prove that the header flags are right, because comparison
        // ignores detached and unresolved. The raw header is read next for that reason.
        EXPECT_EQ(differences_text(policy_rule::compare(r, sent.value)), "") << policy_rule::text(r);
        fib_rule_hdr h;
        // Copied out of the byte buffer, which need not be aligned for the struct.
        std::memcpy(&h, q.payload.data(), sizeof h);
        // Inversion is part of what the rule matches, so it is the one flag a request may carry.
        // The detached flag is 8 and would remain here if the saved flags were copied as they are.
        EXPECT_EQ(h.flags & ~uint32_t{FIB_RULE_INVERT}, 0U) << "detached and unresolved are the kernel's";
        const rtnl::attribute_index ix =
            rtnl::index_attributes(rtnl::payload_attributes(q.payload.data(), q.payload.size(), sizeof h));
        // The first payload has priority 0, so code that took 0 to mean "not set" and left the
        // attribute out would fail here.
        EXPECT_TRUE(ix.has(FRA_PRIORITY)) << "priority " << r.priority << " is sent, so the kernel picks none";
    }
    // The nat rule passes the round trip above and is still marked inexact, so an empty comparison
    // and this mark are separate answers. The ordinary lookup rule in entry 1 is not marked.
    EXPECT_TRUE(policy_rule::inexact(decoded_rule(saved[5])));
    EXPECT_FALSE(policy_rule::inexact(decoded_rule(saved[1])));
    // The rule itself decodes without error. Only building a request is refused, as a request
    // without the unknown attribute would add a different rule.
    EXPECT_EQ(policy_rule::creation_request(decoded_rule(rule_builder(9).u32(40, 1).bytes)).error,
              "it holds attribute 40, which this tool does not know");
}

// The kernel tries rules in ascending priority and puts a new one behind those that already have
// the same priority. Adding equal priorities in their saved order therefore keeps the order in
// which they are tried.
TEST(PolicyRule, RulesAreAddedByPriorityInTheirOrderWithinOne)
{
    const auto at = [](uint32_t priority, uint8_t table) {
        return decoded_rule(rule_builder(priority, header(FR_ACT_TO_TBL, table)).bytes);
    };
    // The result lists input positions: priority 0 is at 4, priority 100 at 1 and 3, priority 300
    // at 0 and 2. The sort has to be stable, or 3 could come before 1 and the two rules would swap
    // places in the kernel.
    EXPECT_EQ(policy_rule::creation_order({at(300, 1), at(100, 2), at(300, 3), at(100, 4), at(0, 5)}),
              (std::vector<size_t>{4, 1, 3, 0, 2}));
}

}  // namespace
