// SPDX-License-Identifier: MIT
// The nexthop and rules sections of a snapshot file, read back and refused
// by name; diff's changes of objects and rules; and the verdicts restore
// gives them before it sends anything, as its dry run lists them.
#include "kinds/attribute_builder.h"
#include "snapshot/file.h"
#include "kinds/state_sections.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <linux/fib_rules.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Builds an object as netlink bytes, an nhmsg header followed by its attributes. gateway has to be
// a dotted IPv4 address, because the result of inet_pton is not looked at. oif should be 7 for
// objects passed to file_of, which pairs them with v0, whose index is 7.
bytes gateway_object(uint32_t id, uint32_t oif, const char* gateway)
{
    attribute_builder b(nhmsg{AF_INET, RT_SCOPE_LINK, RTPROT_UNSPEC, 0, 0});
    b.put_value<uint32_t>(NHA_ID, id);
    b.put_value<uint32_t>(NHA_OIF, oif);
    in_addr a;
    inet_pton(AF_INET, gateway, &a);
    b.put(NHA_GATEWAY, &a, 4);
    return b.bytes;
}

// The header's family is AF_UNSPEC, and file_of relies on that to tell a group from an object with
// an interface. Members keep the order given, so {1, 2} is listed as "group 1/2".
bytes group_object(uint32_t id, std::vector<uint32_t> members)
{
    attribute_builder b(nhmsg{AF_UNSPEC, 0, RTPROT_UNSPEC, 0, 0});
    b.put_value<uint32_t>(NHA_ID, id);
    std::vector<nexthop_grp> entries;
    for (const uint32_t m : members)
        entries.push_back({m, 0, 0, 0});
    // The attribute is the bare array of nexthop_grp entries, so its length is the number of
    // members times the size of one entry.
    b.put(NHA_GROUP, entries.data(), entries.size() * sizeof(nexthop_grp));
    return b.bytes;
}

// Builds an IPv4 rule as a fib_rule_hdr and its attributes. With no source or interface attribute
// it matches everything, hence the "from all" in the expected texts. The action can be replaced to
// get a rule that is not a table lookup.
bytes table_rule(uint32_t priority, uint32_t table, uint8_t protocol = RTPROT_UNSPEC, uint8_t action = FR_ACT_TO_TBL)
{
    fib_rule_hdr h{};
    h.family = AF_INET;
    h.action = action;
    // The header has one byte for the table, so a number above 255 is written there as 0 and is
    // carried by FRA_TABLE alone. Table 100 is in both places.
    h.table = static_cast<uint8_t>(table < 256 ? table : 0);
    attribute_builder b(h);
    b.put_value<uint32_t>(FRA_PRIORITY, priority);
    // Table 0 gets no attribute at all, which gives the rule that decode has to refuse for looking
    // up table 0.
    if (table != 0)
        b.put_value<uint32_t>(FRA_TABLE, table);
    b.put_value<uint8_t>(FRA_PROTOCOL, protocol);
    return b.bytes;
}

// Index 7 has to equal the NHA_OIF of each object that is saved with this name, or decode refuses
// the file. It is at namespace scope so that the spans made from its address stay valid.
const snapshot_file::interface_name v0{7, "v0"};

// A whole file: no routes, these objects (each naming v0 where it has an
// interface) and these rules.
std::vector<unsigned char> file_of(const std::vector<bytes>& objects, const std::vector<bytes>& rules)
{
    snapshot_file::route_records routes, nexthops, rule_records;
    nexthops.family = AF_UNSPEC;
    // The family is the first byte of nhmsg, so o[0] reads it without a cast. That needs every
    // object to hold at least its header.
    for (const bytes& o : objects)  // here an object of a family has an interface, a group none
        nexthops.append(o, o[0] != AF_UNSPEC ? std::span(&v0, 1) : std::span<const snapshot_file::interface_name>());
    // Rules get an empty interface list even when they match on an interface, since FRA_IIFNAME
    // already holds the name itself in the payload.
    for (const bytes& r : rules)
        rule_records.append(r, {});
    return snapshot_file::encode(std::move(routes), nexthops, rule_records);
}

TEST(StateSections, ObjectsAndRulesComeBackFromTheFile)
{
    // Group 10 refers to object 1 of the same file, and both come back in the order they were
    // appended.
    const std::vector<unsigned char> file =
        file_of({gateway_object(1, 7, "192.0.2.2"), group_object(10, {1})}, {table_rule(100, 100)});
    const snapshot_file::decoded d = snapshot_file::decode(file.data(), file.size());
    ASSERT_EQ(d.error, "");
    const state_sections::saved_state s = state_sections::saved_of(d);
    EXPECT_TRUE(s.has_nexthops);
    EXPECT_TRUE(s.has_rules);
    ASSERT_EQ(s.nexthops.size(), 2U);
    EXPECT_EQ(nexthop_object::text(s.nexthops[0]), "id 1 via 192.0.2.2 dev v0 scope link");
    EXPECT_EQ(nexthop_object::text(s.nexthops[1]), "id 10 group 1");
    ASSERT_EQ(s.rules.size(), 1U);
    EXPECT_EQ(policy_rule::text(s.rules[0]), "100:\tfrom all lookup 100");

    // A file of routes alone says nothing about objects or rules.
    snapshot_file::route_records routes;
    // Encoding with the routes alone leaves both sections out, which decode accepts without an
    // error. The two has_ flags are what tells such a file apart for the callers.
    const std::vector<unsigned char> routes_only = snapshot_file::encode(std::move(routes));
    const snapshot_file::decoded r = snapshot_file::decode(routes_only.data(), routes_only.size());
    ASSERT_EQ(r.error, "");
    EXPECT_FALSE(state_sections::saved_of(r).has_nexthops);
    EXPECT_FALSE(state_sections::saved_of(r).has_rules);
}

// Each refused file is sound but for one detail, so the error found must come from that detail.
// The same builder then makes an accepted file, which shows that the route type alone decides in
// the blackhole cases.
TEST(StateSections, RecordsTheKernelWouldReadOtherwiseAreRefusedByName)
{
    bytes repeated = gateway_object(1, 7, "192.0.2.2");
    attribute_builder extra(nhmsg{});
    extra.put_value<uint32_t>(NHA_ID, 2);
    // The builder cannot make an attribute without a header, so the header of extra is skipped and
    // only its attribute is appended. The payload then holds NHA_ID 1 followed by NHA_ID 2. An
    // nhmsg is 8 bytes, a multiple of four, so no padding comes between header and attribute.
    repeated.insert(repeated.end(), extra.bytes.begin() + sizeof(nhmsg), extra.bytes.end());
    bytes flagged = table_rule(5, 5);
    attribute_builder flag(fib_rule_hdr{});
    // The flag is the top bit of the 16-bit attribute type. With it masked off the type is still
    // FRA_FWMARK, which is the name the error is expected to give.
    flag.put_value<uint32_t>(FRA_FWMARK | NLA_F_NESTED, 1);
    flagged.insert(flagged.end(), flag.bytes.begin() + sizeof(fib_rule_hdr), flag.bytes.end());

    bytes blackhole;
    {
        attribute_builder b(nhmsg{AF_INET, 0, RTPROT_UNSPEC, 0, 0});
        b.put_value<uint32_t>(NHA_ID, 8);
        // NHA_BLACKHOLE is a flag attribute: its presence is the whole meaning, so it has no
        // payload.
        b.put(NHA_BLACKHOLE, nullptr, 0);
        blackhole = b.bytes;
    }
    // A unicast route through object 8, in a file that holds it.
    const auto through_blackhole = [&](uint8_t type) {
        attribute_builder b(rtmsg{AF_INET, 24, 0, 0, RT_TABLE_MAIN, RTPROT_STATIC, RT_SCOPE_UNIVERSE, type, 0});
        b.put_value<uint32_t>(RTA_TABLE, RT_TABLE_MAIN);
        in_addr dst;
        inet_pton(AF_INET, "203.0.114.0", &dst);
        b.put(RTA_DST, &dst, 4);
        b.put_value<uint32_t>(RTA_NH_ID, 8);
        // The file is put together here and not by file_of, which would give the blackhole the
        // interface v0 because its family is AF_INET. The object has no NHA_OIF, so its list must
        // be empty.
        snapshot_file::route_records routes, nexthops, rules;
        nexthops.family = AF_UNSPEC;
        routes.append(b.bytes, {});
        nexthops.append(blackhole, {});
        return snapshot_file::encode(std::move(routes), nexthops, rules);
    };

    // Refused by the field, as what the kernel would keep differs from the file.
    const struct {
        const char* name;
        std::vector<unsigned char> file;
        // A part of the expected message, searched for and not compared whole, so other text may
        // stand around it.
        const char* error;
    } cases[] = {
        {"repeated object attribute", file_of({repeated}, {}), "nexthop object 1 of 1: NHA_ID is given twice"},
        {"flag bit on a rule attribute", file_of({}, {flagged}), "rule 1 of 1: FRA_FWMARK carries flag bits"},
        {"an object of id 0", file_of({gateway_object(0, 7, "192.0.2.2")}, {}),
         "nexthop object 1 of 1: has id 0, where the kernel would pick an id of its own"},
        {"an IPv6 object through ::",
         [&] {
             attribute_builder b(nhmsg{AF_INET6, RT_SCOPE_UNIVERSE, RTPROT_UNSPEC, 0, 0});
             b.put_value<uint32_t>(NHA_ID, 3);
             b.put_value<uint32_t>(NHA_OIF, 7);
             // All zero bytes are the address ::. The interface index is the 7 that v0 has, so the
             // gateway is the only thing left to refuse.
             const in6_addr any{};
             b.put(NHA_GATEWAY, &any, 16);
             return file_of({b.bytes}, {});
         }(),
         "nexthop object 1 of 1: has the gateway ::, which the kernel drops"},
        {"a rule of table 0", file_of({}, {table_rule(100, 0)}),
         "rule 1 of 1: looks up table 0, where the kernel would pick an unused table of its own"},
        {"a unicast route through a blackhole object", through_blackhole(RTN_UNICAST),
         "record 1 of 1: type 1 through nexthop object 8, a blackhole, which the kernel reports as type blackhole"},
        {"an unreachable route through a blackhole object", through_blackhole(RTN_UNREACHABLE),
         "record 1 of 1: type 7 through nexthop object 8"},
    };
    for (const auto& c : cases) {
        // A file that decode accepts by mistake fails here too: its error is empty, and find then
        // returns npos.
        const snapshot_file::decoded d = snapshot_file::decode(c.file.data(), c.file.size());
        EXPECT_NE(d.error.find(c.error), std::string::npos) << c.name << ": " << d.error;
    }
    // As the kernel dumps it, such a route is a blackhole.
    const std::vector<unsigned char> sound = through_blackhole(RTN_BLACKHOLE);
    EXPECT_EQ(snapshot_file::decode(sound.data(), sound.size()).error, "");

    // An object whose interface list is not its NHA_OIF.
    snapshot_file::route_records routes, nexthops, rules;
    nexthops.family = AF_UNSPEC;
    // The payload says interface 8 while the list holds v0 with index 7. Both count one interface,
    // so it takes a comparison of the indexes to notice.
    nexthops.append(gateway_object(1, 8, "192.0.2.2"), std::span(&v0, 1));
    const std::vector<unsigned char> misnamed = snapshot_file::encode(std::move(routes), nexthops, rules);
    EXPECT_NE(
        snapshot_file::decode(misnamed.data(), misnamed.size()).error.find("names 1 interfaces where its payload"),
        std::string::npos);
}

// Takes the parts through encode and decode, so the tests compare what a real file would yield.
// The decode error is not reported here, so the parts must be ones that decode accepts.
state_sections::saved_state saved(std::vector<bytes> objects, std::vector<bytes> rules)
{
    const std::vector<unsigned char> file = file_of(objects, rules);
    return state_sections::saved_of(snapshot_file::decode(file.data(), file.size()));
}

// Objects are paired by id and rules by priority. Object 1 and rule 100 are on both sides and show
// the field that differs, file value first. What only the file has gets a minus, as object 10 and
// rule 200 do, and what only the host has gets a plus.
TEST(StateSections, DiffNamesEachChangedAddedAndRemovedItem)
{
    const state_sections::saved_state file =
        saved({gateway_object(1, 7, "192.0.2.2"), group_object(10, {1})}, {table_rule(100, 100), table_rule(200, 10)});
    state_sections::live_state live;
    const state_sections::saved_state host =
        saved({gateway_object(1, 7, "192.0.2.9"), group_object(11, {1})}, {table_rule(100, 101), table_rule(300, 5)});
    live.nexthops = host.nexthops;
    live.rules = host.rules;
    std::string text;
    for (const state_sections::change& c : state_sections::compare(file, live))
        state_sections::append_text(text, c);
    EXPECT_EQ(text,
              "~ nexthop id 1: gateway 192.0.2.2 -> 192.0.2.9\n"
              "- nexthop id 10 group 1\n"
              "+ nexthop id 11 group 1\n"
              "~ rule 100: table 100 -> 101\n"
              "- rule 200: from all lookup 10\n"
              "+ rule 300: from all lookup 5\n");

    // A file without the sections: the host's objects and rules are no change.
    state_sections::saved_state routes_only;
    EXPECT_TRUE(state_sections::compare(routes_only, live).empty());
}

// Names hold any bytes: the changes keep them raw, so that the text output
// escapes them once for the terminal and the JSON output by JSON's rules,
// for objects and rules as for routes.
TEST(StateSections, DiffEscapesNamesForTheTerminalAndWritesThemRawInJson)
{
    bytes named = table_rule(200, 10);
    attribute_builder iif(fib_rule_hdr{});
    // The length 7 counts the six characters of the name, the escape byte being one of them, and
    // the closing NUL.
    iif.put(FRA_IIFNAME, "e\x1b[31m", 7);
    named.insert(named.end(), iif.bytes.begin() + sizeof(fib_rule_hdr), iif.bytes.end());
    const state_sections::saved_state file = saved({gateway_object(1, 7, "192.0.2.2")}, {table_rule(100, 100), named});
    state_sections::live_state live;
    live.nexthops = file.nexthops;
    live.nexthops[0].device = "v\x1b";
    // Rule 200 is left out of the live state so that it is listed as removed, which puts its raw
    // name into a whole rule text and not only into a field difference.
    live.rules = {file.rules[0]};
    live.rules[0].has_iif = true;
    live.rules[0].iif = "v\x1b";
    std::string text, json = "[";
    for (const state_sections::change& c : state_sections::compare(file, live)) {
        state_sections::append_text(text, c);
        // A size of 1 means that only the opening bracket is there, so the first element gets no
        // comma before it.
        json += json.size() == 1 ? "\n" : ",\n";
        state_sections::append_json(json, c);
    }
    json += "]";
    EXPECT_EQ(text,
              "~ nexthop id 1: device v0 -> v\\x1b\n"
              "~ rule 100: iif (none) -> v\\x1b\n"
              "- rule 200: from all iif e\\x1b[31m lookup 10\n");
    const nlohmann::json listed = nlohmann::json::parse(json);
    ASSERT_EQ(listed.size(), 3U) << listed;
    EXPECT_EQ(listed[0].at("differences"),
              nlohmann::json::parse(R"([{"what":"device","file":"v0","live":"v\u001b"}])"));
    // The side without an interface is an empty string in JSON, where the text output writes
    // "(none)".
    EXPECT_EQ(listed[1].at("differences"), nlohmann::json::parse(R"([{"what":"iif","file":"","live":"v\u001b"}])"));
    EXPECT_EQ(listed[2].at("rule"), "rule 200: from all iif e\x1b[31m lookup 10");

    // show's listings escape them as diff does.
    std::string shown;
    // These objects come from the live state, whose device was renamed above, while the rules are
    // the file's own, so rule 100 is shown without an interface.
    state_sections::append_nexthops(shown, live.nexthops, false);
    state_sections::append_rules(shown, file.rules, false);
    EXPECT_EQ(shown,
              "id 1 via 192.0.2.2 dev v\\x1b scope link\n100:\tfrom all lookup 100\n"
              "200:\tfrom all iif e\\x1b[31m lookup 10\n");
}

// What a dry run writes, in order.
template <typename F>
std::string listed(F run)
{
    char* text = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&text, &len);
    run(out);
    // The stream must be closed before text and len are read, as open_memstream brings them up to
    // date only on a flush or close. The buffer is then the caller's to free.
    std::fclose(out);
    std::string s(text, len);
    std::free(text);
    return s;
}

TEST(StateSections, DryRunGivesEachObjectItsVerdictGroupsLast)
{
    // The group stands first in the file but is expected last in the listing, after the objects it
    // may refer to.
    const state_sections::saved_state file =
        saved({group_object(10, {1, 2}), gateway_object(1, 7, "192.0.2.2"), gateway_object(2, 7, "192.0.2.3"),
               gateway_object(3, 7, "192.0.2.4")},
              {});
    const state_sections::saved_state host =
        saved({gateway_object(1, 7, "192.0.2.2"), gateway_object(2, 7, "192.0.2.99")}, {});
    // v0 has index 4 here, not the 7 in the payloads, and object 1 must still count as already
    // present. An answer of 0 means that there is no such interface.
    const auto here = [](std::string_view name) -> uint32_t { return name == "v0" ? 4 : 0; };
    state_sections::totals t;
    EXPECT_EQ(listed([&](std::FILE* out) {
                  t = state_sections::restore_objects(file.nexthops, host.nexthops, here, -1, out);
              }),
              "would keep nexthop id 1 via 192.0.2.2 dev v0 scope link: already present\n"
              "nexthop id 2 via 192.0.2.3 dev v0 scope link: would fail: a different nexthop object holds id 2: "
              "gateway 192.0.2.3 -> 192.0.2.99\n"
              "would add nexthop id 3 via 192.0.2.4 dev v0 scope link\n"
              "would add nexthop id 10 group 1/2\n");
    // The two added are object 3 and group 10, which counts although its member 2 failed.
    EXPECT_EQ(t.added, 2U);
    EXPECT_EQ(t.present, 1U);
    EXPECT_EQ(t.failed, 1U);
    const auto nowhere = [](std::string_view) -> uint32_t { return 0; };
    EXPECT_EQ(
        listed([&](std::FILE* out) { state_sections::restore_objects({file.nexthops[3]}, {}, nowhere, -1, out); }),
        "nexthop id 3 via 192.0.2.4 dev v0 scope link: would fail: no interface v0\n");
}

// A priority is an ordered list: added to only when the host holds the
// file's rules of it cut short. The kernel's own rules are restored too.
TEST(StateSections, DryRunAddsRulesByPriorityOnlyBehindTheFilesOwn)
{
    // The rules are given out of order on purpose of the listing, which goes by ascending
    // priority: 32766 is first here and last there. Rules of one priority keep their order in the
    // file.
    const state_sections::saved_state file =
        saved({}, {table_rule(32766, RT_TABLE_MAIN, RTPROT_KERNEL), table_rule(200, 10), table_rule(200, 10),
                   table_rule(100, 100), table_rule(105, RT_TABLE_MAIN, RTPROT_UNSPEC, RTN_NAT), table_rule(300, 30),
                   table_rule(300, 31)});
    // At priority 200 the host holds the first of the file's two equal rules, so the second can go
    // behind it. At 300 it holds only table 31, which the file has second; adding table 30 now
    // would put it behind, so both rules fail, even the one whose table the host has.
    const state_sections::saved_state host = saved({}, {table_rule(200, 10), table_rule(300, 31)});
    state_sections::totals t;
    EXPECT_EQ(listed([&](std::FILE* out) { t = state_sections::restore_rules(file.rules, host.rules, -1, out); }),
              "would add rule 100: from all lookup 100\n"
              "would add rule 105: from all lookup main masquerade (not exactly: the kernel keeps no address of a "
              "nat rule)\n"
              "would keep rule 200: from all lookup 10: already present\n"
              "would add rule 200: from all lookup 10\n"
              "rule 300: from all lookup 30: would fail: a different rule holds its place: table 30 -> 31\n"
              "rule 300: from all lookup 31: would fail: a different rule holds its place: its rule 1 differs "
              "(table 30 -> 31)\n"
              "would add rule 32766: from all lookup main\n");
    // Added are rules 100, 105, the second 200 and 32766. Rule 105 counts although it would not be
    // restored exactly. With one present and two failed that makes the file's seven.
    EXPECT_EQ(t.added, 4U);
    EXPECT_EQ(t.present, 1U);
    EXPECT_EQ(t.failed, 2U);
    EXPECT_EQ(state_sections::summary("rules", t, true), "rules: 4 would be added, 1 already present, 2 would fail");
}

}  // namespace
