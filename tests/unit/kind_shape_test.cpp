// SPDX-License-Identifier: MIT
// What nexthop objects and rules do alike, through the shape every kind
// gives (kinds/kind.h), one typed suite for both: the payloads refused
// because the kernel would read them otherwise, each by the attribute's
// name and the same by decode and check; and names that are not UTF-8,
// whose bytes the JSON keeps beside them and the words and comparisons
// keep raw.
#include "kind_builders.h"
#include "kinds/nexthop_object.h"
#include "kinds/rule.h"
#include "netlink/netlink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using rode_test::bytes;
using rode_test::header;
using rode_test::name_z;
using rode_test::nh_builder;
using rode_test::rule_builder;

// One payload that decode and check must both turn down. `name` labels the row in a failure, while
// `names` is the text looked for in the error.
struct refusal {
    const char* name;
    bytes payload;
    const char* names;   // in the refusal
    bool whole = false;  // the refusal is exactly `names`
};

// Two items alike but for an interface name that is not UTF-8, and what the
// kind says of the first and of their difference.
struct not_utf8 {
    bytes first, second;
    const char* name_key;  // the name's key in the JSON
    const char* words;     // the words of the first
    const char* differ;    // the difference of the first from the second
};

// What the typed suite needs from a kind: its item type, its shape, the payloads it refuses and a
// pair of items with awkward names. rule_kind offers the same four members, and a further kind
// would need them too, plus a place in kinds_of_state.
struct nexthop_kind {
    using item = nexthop_object::object;
    static const kinds::shape<item>& shape() { return nexthop_object::shape; }

    // Named builders are used so that nests can be opened and bytes patched between the chained
    // calls. Each payload is meant to trip over one thing, so the rest of it should stay
    // acceptable when a row is changed.
    static std::vector<refusal> refusals()
    {
        nh_builder repeated(AF_INET);
        repeated.id(1).id(2).flag(NHA_BLACKHOLE);
        nh_builder flagged(AF_INET);
        // NHA_OIF is 5 and NLA_F_NET_BYTEORDER is 0x4000, which gives the 0x4005 the refusal
        // quotes.
        flagged.id(1).put_value<uint32_t>(NHA_OIF | NLA_F_NET_BYTEORDER, 7);
        nh_builder overrun(AF_UNSPEC);
        overrun.id(1).group({{1, 1}});
        {
            const size_t nest = overrun.begin_nest(NHA_RES_GROUP);
            overrun.put_value<uint16_t>(NHA_RES_GROUP_BUCKETS, 8);
            overrun.end_nest(nest);
            // nest is the offset of the nest's header, so one rtattr further lies the length of
            // the bucket attribute inside it. On a little-endian host this raises that length from
            // 6 (a 4-byte header and a 2-byte value) to 12, while the nest has only 8 bytes of
            // content, padding included.
            overrun.bytes[nest + sizeof(rtattr)] = 12;  // the bucket attribute claims more than its parent holds
        }
        nh_builder short_gateway(AF_INET6);
        short_gateway.id(1).u32(NHA_OIF, 7).gateway4("192.0.2.1");
        nh_builder ragged_group(AF_UNSPEC);
        // A nexthop_grp entry takes 8 bytes, so 6 cannot be a whole number of them. The length is
        // passed separately because the literal is full of NULs.
        ragged_group.id(1).put(NHA_GROUP, "\1\0\0\0\0\0", 6);
        nh_builder lone_encap(AF_INET);
        lone_encap.id(1).u32(NHA_OIF, 7).put_value<uint16_t>(NHA_ENCAP_TYPE, LWTUNNEL_ENCAP_IP);
        nh_builder encap_twice(AF_INET);
        encap_twice.id(1).u32(NHA_OIF, 7).put_value<uint16_t>(NHA_ENCAP_TYPE, LWTUNNEL_ENCAP_IP);
        {
            const size_t nest = encap_twice.begin_nest(NHA_ENCAP);
            encap_twice.put_value<uint8_t>(LWTUNNEL_IP_TTL, 3);
            // The second TTL is the fault. LWTUNNEL_IP_TTL is 4, the number the refusal gives for
            // the repeated attribute.
            encap_twice.put_value<uint8_t>(LWTUNNEL_IP_TTL, 4);
            encap_twice.end_nest(nest);
        }
        nh_builder no_id(AF_INET);
        no_id.flag(NHA_BLACKHOLE);
        nh_builder long_id(AF_INET);
        // The value 1 would be fine; only its width of 8 bytes is wrong for an id.
        long_id.put_value<uint64_t>(NHA_ID, 1);
        nh_builder type_alone(AF_INET);
        type_alone.id(1).flag(NHA_BLACKHOLE).put_value<uint16_t>(NHA_GROUP_TYPE, NEXTHOP_GRP_TYPE_RES);
        // bytes(7) is a zeroed payload one byte short of the 8-byte nhmsg, so it has to be refused
        // before any header field is read.
        return {
            {"repeated", repeated.bytes, "NHA_ID is given twice"},
            {"flag bit on a flat attribute", flagged.bytes, "NHA_OIF carries flag bits (type 0x4005)"},
            {"nested overrun", overrun.bytes, "runs outside its parent"},
            {"IPv4 gateway of an IPv6 object", short_gateway.bytes, "NHA_GATEWAY has 4 bytes"},
            {"group of part entries", ragged_group.bytes, "NHA_GROUP has 6 bytes"},
            {"encap type alone", lone_encap.bytes, "NHA_ENCAP_TYPE comes without NHA_ENCAP"},
            {"repeated encap attribute", encap_twice.bytes, "encap attribute 4 given twice"},
            {"no id", no_id.bytes, "no NHA_ID"},
            {"id of 8 bytes", long_id.bytes, "NHA_ID has 8 bytes, where the kernel reads 4"},
            {"shorter than nhmsg", bytes(7), "less than an nhmsg"},
            {"a group type without a group", type_alone.bytes, "NHA_GROUP_TYPE comes without NHA_GROUP"},
        };
    }

    static not_utf8 names()
    {
        // The payloads carry only interface indexes 8 and 9; the names come from name_of during
        // decoding. In the literals a \x escape swallows every hex digit after it, so whatever
        // follows \xe8 must not start with one.
        return {nh_builder(AF_INET, RT_SCOPE_HOST).id(1).u32(NHA_OIF, 8).bytes,
                nh_builder(AF_INET, RT_SCOPE_HOST).id(1).u32(NHA_OIF, 9).bytes, "dev", "id 1 dev lnk\xe8 scope host",
                "device lnk\xe8 -> lnk\xe9"};
    }
};

struct rule_kind {
    using item = policy_rule::rule;
    static const kinds::shape<item>& shape() { return policy_rule::shape; }

    static std::vector<refusal> refusals()
    {
        bytes overrun = rule_builder(9).bytes;
        // The offset just past the 12-byte header is the length of FRA_TABLE, the attribute
        // rule_builder puts first. 200 is far more than the bytes left in the payload.
        overrun[sizeof(fib_rule_hdr)] = 200;  // the first attribute claims more than there is
        // rule_builder(9) already holds priority 9, so adding FRA_PRIORITY 10 makes the repeat.
        // FRA_FWMARK is 10, or 0x0a, and NLA_F_NESTED is 0x8000, hence 0x800a. An interface name
        // has at most 15 bytes before its NUL, and "sixteen-bytes-xx" has 16. The eth0 row passes
        // length 10 because a plain literal would end at the first NUL.
        return {
            {"repeated", rule_builder(9).u32(FRA_PRIORITY, 10).bytes, "FRA_PRIORITY is given twice"},
            {"flag bit on a flat attribute", rule_builder(9).u32(FRA_FWMARK | NLA_F_NESTED, 1).bytes,
             "FRA_FWMARK carries flag bits (type 0x800a)"},
            {"short uid range", rule_builder(9).u32(FRA_UID_RANGE, 1).bytes,
             "FRA_UID_RANGE has 4 bytes, where the kernel reads 8"},
            {"address of the wrong size", rule_builder(9).u8(FRA_SRC, 10).bytes, "FRA_SRC has 1 bytes"},
            {"a name with more after its end", rule_builder(9).name(FRA_IIFNAME, std::string("eth0\0evil\0", 10)).bytes,
             "bytes after its terminator"},
            {"a name with a slash", rule_builder(9).name(FRA_OIFNAME, name_z("a/b")).bytes,
             "\"a/b\" is not one the kernel could hold"},
            {"a name too long", rule_builder(9).name(FRA_IIFNAME, name_z("sixteen-bytes-xx")).bytes,
             "is not one the kernel could hold"},
            {"an empty name", rule_builder(9).name(FRA_IIFNAME, name_z("")).bytes, "is not one the kernel could hold"},
            {"shorter than its header", bytes(11), "less than a fib_rule_hdr"},
            {"an attribute past the end", overrun, "an attribute of the rule is malformed", true},
        };
    }

    static not_utf8 names()
    {
        // Unlike a nexthop, a rule carries the interface name itself, so the odd byte sits in the
        // payload and name_of plays no part in it.
        return {rule_builder(9).name(FRA_IIFNAME, name_z("lnk\xe8")).bytes,
                rule_builder(9).name(FRA_IIFNAME, name_z("lnk\xe9")).bytes, "iif",
                "9: from all iif lnk\xe8 lookup main", "iif lnk\xe8 -> lnk\xe9"};
    }
};

// Runs one kind's payloads through its shape. The base class depends on Kind, so the tests have to
// reach these members through this->.
template <typename Kind>
class KindShape : public ::testing::Test {
protected:
    using item = typename Kind::item;
    const kinds::shape<item>& k = Kind::shape();

    kinds::decoded<item> decoded(const bytes& b) const { return k.decode(b.data(), b.size(), rode_test::name_of); }

    // The item's JSON, which says the item's kind under "kind".
    nlohmann::json json_of(const item& i) const
    {
        // The parser throws on text that is not valid UTF-8, so a name written raw into the JSON
        // would already fail the test here.
        rapidjson::StringBuffer buffer;
        json_output::writer out(buffer);
        k.put_json(out, i);
        nlohmann::json parsed = nlohmann::json::parse(buffer.GetString());
        EXPECT_EQ(parsed.value("kind", ""), k.noun) << parsed;
        return parsed;
    }
};

using kinds_of_state = ::testing::Types<nexthop_kind, rule_kind>;
// Every TYPED_TEST below is instantiated once for each kind in the list.
TYPED_TEST_SUITE(KindShape, kinds_of_state);

TYPED_TEST(KindShape, RefusesWhatTheKernelWouldReadOtherwise)
{
    for (const refusal& r : TypeParam::refusals()) {
        const std::string error = this->decoded(r.payload).error;
        // Most rows look for a fragment, which leaves room for wording around it; a row marked
        // whole pins the complete message.
        if (r.whole)
            EXPECT_EQ(error, r.names) << r.name;
        else
            EXPECT_NE(error.find(r.names), std::string::npos) << r.name << ": " << error;
        // check is given no name lookup, yet must return the very text decode does, so a refusal
        // may not depend on how interface names resolve.
        EXPECT_EQ(this->k.check(r.payload.data(), r.payload.size()), error) << r.name;
    }
}

TYPED_TEST(KindShape, NamesThatAreNotUtf8KeepTheirBytesInJson)
{
    const not_utf8 n = TypeParam::names();
    const kinds::decoded<typename TypeParam::item> a = this->decoded(n.first), b = this->decoded(n.second);
    // Both items must decode before their values are used; an empty error is what marks success.
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    // ef bf bd is U+FFFD, the replacement character, standing where the byte e8 was. The _hex key
    // keeps the original: 6c 6e 6b is "lnk", then e8.
    EXPECT_EQ(this->json_of(a.value)[n.name_key], "lnk\xef\xbf\xbd");
    EXPECT_EQ(this->json_of(a.value)[std::string(n.name_key) + "_hex"], "6c6e6be8");
    // Both names read the same once replaced, so only the hex bytes keep the two items apart in
    // JSON.
    EXPECT_NE(this->json_of(a.value), this->json_of(b.value));
    EXPECT_EQ(this->k.words(a.value), n.words);
    EXPECT_EQ(differences_text(this->k.compare(a.value, b.value)), n.differ);
}

}  // namespace
