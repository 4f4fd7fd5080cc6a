// SPDX-License-Identifier: MIT
// Nexthop objects on hand-built nhmsg payloads: the wording and JSON of each
// kind, comparison, the request that creates one again, and the creation
// order. What objects and rules do alike (refusals, names that are not
// UTF-8) is tested over their shape in kind_shape_test.cpp.
#include "kind_builders.h"
#include "netlink/netlink.h"
#include "kinds/nexthop_object.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <linux/lwtunnel.h>
#include <linux/nexthop.h>
#include <map>
#include <string>
#include <vector>

namespace {

using rode_test::bytes;
using rode_test::name_of;
using rode_test::nh_builder;
using rode_test::NHA_OP_FLAGS_TYPE;

// Decodes hand-built nexthop messages and checks what is derived from them: the text line, the
// JSON, the differences between two objects, and the payload that creates an object again. Two
// helpers turn bytes into an object and an object into parsed JSON, and tables of cases feed them.
// The creation test closes the loop by decoding the request it got and comparing the result with
// the object it started from. The ordering test needs no bytes and fills in objects directly. The
// tests share no state, so they can run in any order.
nexthop_object::object decoded_object(const bytes& b)
{
    // Interface names come from name_of, which the cases below rely on: index 7 reads as v0, 8 as
    // a name ending in the byte 0xe8, and 42 has no name and shows as if42.
    const nexthop_object::decoded d = nexthop_object::decode(b.data(), b.size(), name_of);
    // A failed decode is reported but does not stop the caller, so later mismatches in the same
    // test may just follow from this one.
    EXPECT_EQ(d.error, "");
    return d.value;
}

nlohmann::json json_of(const nexthop_object::object& o)
{
    // The object is written by one JSON library and read back by another, so output that is not
    // well-formed JSON fails in the parser instead of being compared as a string.
    rapidjson::StringBuffer buffer;
    json_output::writer out(buffer);
    nexthop_object::put_json(out, o);
    // Every object says its kind; the rest is what ip -j prints.
    nlohmann::json parsed = nlohmann::json::parse(buffer.GetString());
    EXPECT_EQ(parsed.value("kind", ""), "nexthop") << parsed;
    // The kind is checked once here and then removed, so the expected JSON in the tables holds
    // only the members that ip prints.
    parsed.erase("kind");
    return parsed;
}

// One payload with both of its expected renderings; name only labels a failure.
struct kind_case {
    const char* name;
    bytes payload;
    const char* text;
    const char* json;
};

TEST(NexthopObject, EachKindReadsAsIpPrintsIt)
{
    // Timers arrive in hundredths of a second and print in seconds, so 10000 reads as 100 and
    // 20050 as 200.5. A group member's weight is left out when it is 1, giving "1,2/3/5,300" for
    // weights 2, 1 and 300. The 300 also does not fit in one byte: keeping just its low byte would
    // give 44. Global scope and the unspec protocol are left out of the text but stay in the JSON.
    const kind_case cases[] = {
        {"gateway", nh_builder(AF_INET, RT_SCOPE_LINK).id(1).u32(NHA_OIF, 7).gateway4("192.0.2.2").bytes,
         "id 1 via 192.0.2.2 dev v0 scope link",
         R"({"id":1,"gateway":"192.0.2.2","dev":"v0","scope":"link","protocol":"unspec","flags":[]})"},
        {"IPv6 gateway", nh_builder(AF_INET6, RT_SCOPE_LINK).id(2).u32(NHA_OIF, 7).gateway6("2001:db8::2").bytes,
         "id 2 via 2001:db8::2 dev v0 scope link",
         R"({"id":2,"gateway":"2001:db8::2","dev":"v0","scope":"link","protocol":"unspec","flags":[]})"},
        {"device", nh_builder(AF_INET, RT_SCOPE_HOST).id(3).u32(NHA_OIF, 7).bytes, "id 3 dev v0 scope host",
         R"({"id":3,"dev":"v0","scope":"host","protocol":"unspec","flags":[]})"},
        {"blackhole", nh_builder(AF_INET).id(4).flag(NHA_BLACKHOLE).bytes, "id 4 blackhole",
         R"({"id":4,"scope":"global","blackhole":null,"protocol":"unspec","flags":[]})"},
        {"onlink, static, an index without a name",
         nh_builder(AF_INET, RT_SCOPE_LINK, RTPROT_STATIC, RTNH_F_ONLINK)
             .id(5)
             .u32(NHA_OIF, 42)
             .gateway4("192.0.2.3")
             .bytes,
         "id 5 via 192.0.2.3 dev if42 scope link proto static onlink",
         R"({"id":5,"gateway":"192.0.2.3","dev":"if42","scope":"link","protocol":"static","flags":["onlink"]})"},
        {"group with weights, answer-only flags passed over",
         nh_builder(AF_UNSPEC).id(6).group({{1, 2}, {3, 1}, {5, 300}}).u32(NHA_OP_FLAGS_TYPE, 0x80000000).bytes,
         "id 6 group 1,2/3/5,300",
         R"({"id":6,"group":[{"id":1,"weight":2},{"id":3},{"id":5,"weight":300}],"scope":"global","protocol":"unspec","flags":[]})"},
        {"resilient group",
         nh_builder(AF_UNSPEC).id(8).group({{1, 1}, {7, 3}}, NEXTHOP_GRP_TYPE_RES).resilient(32, 10000, 20050, 0).bytes,
         "id 8 group 1/7,3 type resilient buckets 32 idle_timer 100 unbalanced_timer 200.5 unbalanced_time 0",
         R"({"id":8,"group":[{"id":1},{"id":7,"weight":3}],"type":"resilient","resilient_args":{"buckets":32,"idle_timer":100,"unbalanced_timer":200.5,"unbalanced_time":0},"scope":"global","protocol":"unspec","flags":[]})"},
        {"fdb", nh_builder(AF_INET, RT_SCOPE_LINK).id(9).gateway4("192.0.2.5").flag(NHA_FDB).bytes,
         "id 9 via 192.0.2.5 scope link fdb",
         R"({"id":9,"gateway":"192.0.2.5","scope":"link","protocol":"unspec","flags":[],"fdb":null})"},
        {"encap ip",
         nh_builder(AF_INET, RT_SCOPE_LINK).id(20).encap_ip("198.51.100.1").gateway4("192.0.2.2").u32(NHA_OIF, 7).bytes,
         "id 20 encap ip id 5 src 0.0.0.0 dst 198.51.100.1 ttl 3 tos 0 via 192.0.2.2 dev v0 scope link",
         R"({"id":20,"encap":"ip","encap_args":{"id":5,"src":"0.0.0.0","dst":"198.51.100.1","ttl":3,"tos":0},"gateway":"192.0.2.2","dev":"v0","scope":"link","protocol":"unspec","flags":[]})"},
    };
    for (const kind_case& c : cases) {
        const nexthop_object::object o = decoded_object(c.payload);
        EXPECT_EQ(nexthop_object::text(o), c.text) << c.name;
        // Both sides are parsed first, so spacing and the order of members do not matter, while
        // the order of group entries does.
        EXPECT_EQ(json_of(o), nlohmann::json::parse(c.json)) << c.name;
    }
}

TEST(NexthopObject, ComparisonNamesEachFieldAndIgnoresWhatTheKernelSets)
{
    // The saved side of the cases that change one thing about a gateway object. Each live side
    // repeats its id, and its attributes apart from the change, so that the expected text names
    // that change and nothing else.
    const nexthop_object::object base =
        decoded_object(nh_builder(AF_INET, RT_SCOPE_LINK).id(1).u32(NHA_OIF, 7).gateway4("192.0.2.2").bytes);
    // The same role for resilient groups. Its unbalanced time is 0, which the last check in this
    // test sets against a running value.
    const nexthop_object::object group = decoded_object(
        nh_builder(AF_UNSPEC).id(8).group({{1, 1}, {7, 3}}, NEXTHOP_GRP_TYPE_RES).resilient(32, 10000, 20000, 0).bytes);
    // The order of file and live matters: a difference reads "file value -> live value", with
    // (none) for a side that lacks the field. The group type case therefore puts the plain group
    // first and the resilient one second. A blackhole in place of a gateway yields three
    // differences at once, since gateway and device disappear as the blackhole mark appears.
    const struct {
        const char* what;
        nexthop_object::object file, live;
        const char* text;
    } cases[] = {
        {"gateway", base,
         decoded_object(nh_builder(AF_INET, RT_SCOPE_LINK).id(1).u32(NHA_OIF, 7).gateway4("192.0.2.9").bytes),
         "gateway 192.0.2.2 -> 192.0.2.9"},
        {"device", base,
         decoded_object(nh_builder(AF_INET, RT_SCOPE_LINK).id(1).u32(NHA_OIF, 8).gateway4("192.0.2.2").bytes),
         "device v0 -> lnk\xe8"},
        {"protocol", base,
         decoded_object(
             nh_builder(AF_INET, RT_SCOPE_LINK, RTPROT_STATIC).id(1).u32(NHA_OIF, 7).gateway4("192.0.2.2").bytes),
         "protocol unspec -> static"},
        {"flags", base,
         decoded_object(
             nh_builder(AF_INET, RT_SCOPE_LINK, 0, RTNH_F_ONLINK).id(1).u32(NHA_OIF, 7).gateway4("192.0.2.2").bytes),
         "flags (none) -> onlink"},
        {"encap", base,
         decoded_object(nh_builder(AF_INET, RT_SCOPE_LINK)
                            .id(1)
                            .u32(NHA_OIF, 7)
                            .gateway4("192.0.2.2")
                            .encap_ip("198.51.100.1")
                            .bytes),
         "encap (none) -> ip id 5 src 0.0.0.0 dst 198.51.100.1 ttl 3 tos 0"},
        {"blackhole", base, decoded_object(nh_builder(AF_INET).id(1).flag(NHA_BLACKHOLE).bytes),
         "gateway 192.0.2.2 -> (none), device v0 -> (none), blackhole (none) -> yes"},
        {"weights", group,
         decoded_object(nh_builder(AF_UNSPEC)
                            .id(8)
                            .group({{1, 1}, {7, 4}}, NEXTHOP_GRP_TYPE_RES)
                            .resilient(32, 10000, 20000, 0)
                            .bytes),
         "group 1/7,3 -> 1/7,4"},
        {"buckets and timer", group,
         decoded_object(nh_builder(AF_UNSPEC)
                            .id(8)
                            .group({{1, 1}, {7, 3}}, NEXTHOP_GRP_TYPE_RES)
                            .resilient(64, 10000, 30000, 0)
                            .bytes),
         "buckets 32 -> 64, unbalanced_timer 200 -> 300"},
        {"group type", decoded_object(nh_builder(AF_UNSPEC).id(8).group({{1, 1}, {7, 3}}).bytes), group,
         "type (none) -> resilient, buckets (none) -> 32, idle_timer (none) -> 100, unbalanced_timer (none) -> 200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(differences_text(nexthop_object::compare(c.file, c.live)), c.text) << c.what;

    // What only the kernel sets: the scope, every flag but onlink, the running unbalanced time.
    EXPECT_TRUE(nexthop_object::compare(
                    base, decoded_object(nh_builder(AF_INET, RT_SCOPE_UNIVERSE, 0,
                                                    RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_PERVASIVE | RTM_F_NOTIFY)
                                             .id(1)
                                             .u32(NHA_OIF, 7)
                                             .gateway4("192.0.2.2")
                                             .bytes))
                    .empty());
    // Only the last resilient value differs, 0 against 777. That is the time the group has been
    // unbalanced, not a setting, unlike unbalanced_timer, whose change from 200 to 300 is reported
    // above.
    EXPECT_TRUE(nexthop_object::compare(group, decoded_object(nh_builder(AF_UNSPEC)
                                                                  .id(8)
                                                                  .group({{1, 1}, {7, 3}}, NEXTHOP_GRP_TYPE_RES)
                                                                  .resilient(32, 10000, 20000, 777)
                                                                  .bytes))
                    .empty());
}

TEST(NexthopObject, CreationRequestMakesTheSameObjectWithTheInterfaceByName)
{
    // Several payloads carry something that a request must leave out: the link-down flag on the
    // first, the answer-only flags on the plain group, and the unbalanced time of 55 on the
    // resilient one. The checks in the loop look for each of these.
    const bytes saved[] = {
        nh_builder(AF_INET, RT_SCOPE_LINK, RTPROT_STATIC, RTNH_F_ONLINK | RTNH_F_LINKDOWN)
            .id(5)
            .u32(NHA_OIF, 7)
            .gateway4("192.0.2.3")
            .bytes,
        nh_builder(AF_INET6, RT_SCOPE_LINK).id(2).u32(NHA_OIF, 7).gateway6("2001:db8::2").bytes,
        nh_builder(AF_INET).id(4).flag(NHA_BLACKHOLE).bytes,
        nh_builder(AF_INET, RT_SCOPE_LINK).id(9).gateway4("192.0.2.5").flag(NHA_FDB).bytes,
        nh_builder(AF_UNSPEC).id(6).group({{1, 2}, {5, 300}}).u32(NHA_OP_FLAGS_TYPE, 0x80000000).bytes,
        nh_builder(AF_UNSPEC).id(8).group({{1, 1}, {7, 3}}, NEXTHOP_GRP_TYPE_RES).resilient(32, 10000, 20000, 55).bytes,
        nh_builder(AF_INET, RT_SCOPE_LINK).id(20).encap_ip("198.51.100.1").gateway4("192.0.2.2").u32(NHA_OIF, 7).bytes,
    };
    // Here v0 has index 3.
    const auto here = [](std::string_view name) -> uint32_t { return name == "v0" ? 3 : 0; };
    // The inverse of the lookup above. It knows index 3 but not 7, so a request that copied the
    // saved index would decode to an interface without a name and no longer match v0.
    const auto names_here = [](uint32_t index) -> std::string_view { return index == 3 ? "v0" : ""; };
    for (const bytes& b : saved) {
        const nexthop_object::object o = decoded_object(b);
        // The saved name is looked up through the function passed in, which answers 0 for a name
        // it does not know.
        const nexthop_object::request r = nexthop_object::creation_request(o, here);
        // Fatal, because the payload is decoded next and means nothing after an error. It also
        // ends the test, leaving the remaining payloads unchecked.
        ASSERT_EQ(r.error, "") << nexthop_object::text(o);
        const nexthop_object::decoded sent = nexthop_object::decode(r.payload.data(), r.payload.size(), names_here);
        ASSERT_EQ(sent.error, "") << nexthop_object::text(o);
        // Comparison passes over scope, flags other than onlink, and the unbalanced time, so an
        // empty result says nothing about those. The checks that follow look at them directly.
        EXPECT_EQ(differences_text(nexthop_object::compare(o, sent.value)), "") << nexthop_object::text(o);
        // Blackhole, fdb and group objects have no device and must keep index 0; the others move
        // from 7 to 3.
        EXPECT_EQ(sent.value.oif, o.oif == 0 ? 0U : 3U);
        nhmsg header;
        // The header is copied out because a byte buffer need not be aligned for the struct.
        std::memcpy(&header, r.payload.data(), sizeof header);
        EXPECT_EQ(header.nh_scope, 0) << "the kernel derives the scope";
        // With onlink as 4 and link-down as 16, the first payload's flags are 20. Copied unchanged
        // they would leave 16 here, while the expected request carries 4 at most and leaves 0.
        EXPECT_EQ(header.nh_flags & ~uint32_t{RTNH_F_ONLINK}, 0U) << "only onlink is the request's";
        // The mask has one bit per attribute type and marks the two whose payload is itself a run
        // of attributes.
        const rtnl::attribute_index ix =
            rtnl::index_attributes(rtnl::payload_attributes(r.payload.data(), r.payload.size(), sizeof(nhmsg)),
                                   (uint64_t{1} << NHA_RES_GROUP) | (uint64_t{1} << NHA_ENCAP));
        EXPECT_FALSE(ix.has(NHA_OP_FLAGS_TYPE)) << "answers' flags are not sent";
        EXPECT_FALSE(sent.value.has_unbalanced_time) << "the running time is not sent";
    }

    // Index 8 has a saved name, but the lookup for this machine knows only v0, so the request is
    // refused with that name in the error.
    const nexthop_object::object gone = decoded_object(nh_builder(AF_INET, RT_SCOPE_HOST).id(3).u32(NHA_OIF, 8).bytes);
    EXPECT_EQ(nexthop_object::creation_request(gone, here).error, "no interface lnk\xe8");
    // Without a saved name there is nothing to look up. The old index is no substitute, since it
    // may belong to another interface here.
    const nexthop_object::object nameless =
        decoded_object(nh_builder(AF_INET, RT_SCOPE_HOST).id(3).u32(NHA_OIF, 42).bytes);
    EXPECT_EQ(nexthop_object::creation_request(nameless, here).error, "its interface if42 has no saved name");
    nh_builder future(AF_INET);
    future.id(3).flag(NHA_BLACKHOLE).put_value<uint32_t>(40, 1);
    // An unknown attribute does not make decoding fail; the object can still be shown and
    // compared. The refusal comes when a request is built, where leaving the attribute out would
    // create a different object. The blackhole has no interface, so the error cannot come from a
    // name lookup.
    const nexthop_object::object unknown = decoded_object(future.bytes);
    EXPECT_EQ(nexthop_object::creation_request(unknown, here).error,
              "it holds attribute 40, which this tool does not know");
}

TEST(NexthopObject, GroupsAreCreatedAfterEveryObjectThatIsNotOne)
{
    // Groups refer to their members by id, and the kernel rejects a group whose members do not
    // exist yet. The result lists positions in the input, with the original order kept on both
    // sides: 1, 2, 4 for the plain objects, then 0, 3 for the groups.
    std::vector<nexthop_object::object> objects(5);
    objects[0].is_group = true;
    objects[3].is_group = true;
    EXPECT_EQ(nexthop_object::creation_order(objects), (std::vector<size_t>{1, 2, 4, 0, 3}));
}

}  // namespace
