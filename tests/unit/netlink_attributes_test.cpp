// SPDX-License-Identifier: MIT
// The rtnetlink layer's readers on hand-built messages: the attribute walker
// and index (types masked as the kernel masks them, repeats, flag bits on
// flat types, malformed and truncated runs, nested runs), the typed readers,
// the message walker, acknowledgements with their extended-ack attributes,
// and the interface names the kernel could hold.
#include "netlink/netlink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Appends one attribute: its header claiming `claimed` bytes (its real
// length unless given), its data, and padding to 4 unless `pad` is false.
void put(bytes& run, uint16_t type, const bytes& data, bool pad = true, int claimed = -1)
{
    // The struct is built zeroed and copied in byte by byte, so the run needs no alignment of its
    // own and may start anywhere in the vector.
    rtattr h{};
    // The length counts header and data but not the padding: a 4-byte value claims 8, a 1-byte
    // value claims 5 even when padding brings it to 8 in the run. Since -1 means "use the real
    // length", a test can still claim 0.
    h.rta_len = static_cast<unsigned short>(claimed >= 0 ? claimed : static_cast<int>(RTA_LENGTH(data.size())));
    h.rta_type = type;
    const auto* p = reinterpret_cast<const unsigned char*>(&h);
    run.insert(run.end(), p, p + sizeof h);
    run.insert(run.end(), data.begin(), data.end());
    // The whole run is rounded up, not this attribute alone, which comes to the same as long as
    // the run began aligned. An attribute put with `pad` false must therefore be the last one, or
    // the next header would start off a 4-byte boundary.
    if (pad)
        run.resize(RTA_ALIGN(run.size()));
}

bytes u32_data(uint32_t v)
{
    // The value is stored in host byte order, so readers that copy the bytes back into an integer
    // return the same number.
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A copy of `run` in a block of exactly its size, so that the sanitizers
// catch any read past its end.
struct exact_run {
    // `run` points into `block`, so an exact_run has to outlive the walkers, indexes and
    // attributes taken from it. The tests hold each one in a named local for that reason.
    std::unique_ptr<unsigned char[]> block;
    rtnl::attribute_run run;
    // An empty vector still gets a block of one byte, which gives the run a non-null pointer with
    // length 0.
    explicit exact_run(const bytes& b) : block(new unsigned char[b.empty() ? 1 : b.size()])
    {
        // An empty vector may return a null data pointer, and memcpy must not be given one even
        // for zero bytes.
        if (!b.empty())
            std::memcpy(block.get(), b.data(), b.size());
        run = {block.get(), b.size()};
    }
};

// The three vectors run in parallel: entry i of each describes the i-th attribute the walker
// returned. They hold copies, so the result can be used after the walked block is gone.
struct walked {
    std::vector<uint16_t> types;
    std::vector<uint16_t> raw_types;
    std::vector<size_t> lens;
    bool malformed = false;
};

walked walk(const bytes& b)
{
    // The copy lives to the end of the function, so the pointers that the walker hands out stay
    // valid through the loop.
    const exact_run r(b);
    rtnl::attribute_walker w(r.run);
    walked out;
    rtnl::attribute a;
    while (w.next(a)) {
        out.types.push_back(a.type);
        out.raw_types.push_back(a.raw_type);
        out.lens.push_back(a.len);
    }
    // next() returns false both at a proper end and at a malformed attribute, so the flag is read
    // after the loop to tell the two apart.
    out.malformed = w.malformed;
    return out;
}

TEST(NetlinkAttributes, WalkerMasksTypesAndStopsAtMalformedAttributes)
{
    // The two flag bits are 0x8000 (NLA_F_NESTED) and 0x4000 (NLA_F_NET_BYTEORDER). Clearing both
    // turns 0xffff into 0x3fff, the largest type there is.
    bytes flagged;
    put(flagged, RTA_DST | NLA_F_NESTED, u32_data(1));
    put(flagged, RTA_OIF | NLA_F_NET_BYTEORDER, u32_data(2));
    put(flagged, 0xffff, {});

    // The run is 8 + 5 = 13 bytes. Stepping over the last attribute by its aligned length of 8
    // would land at 16, past the end, and that has to count as a normal end.
    bytes unpadded_last;  // the last attribute may lack its padding
    put(unpadded_last, RTA_OIF, u32_data(3));
    put(unpadded_last, RTA_TABLE, {7}, false);

    bytes trailing_bytes;  // fewer bytes than a header after the last
    put(trailing_bytes, RTA_OIF, u32_data(3));
    trailing_bytes.insert(trailing_bytes.end(), {1, 2});

    // The second attribute claims 200 bytes where 8 remain, so it must be refused before its data
    // is handed out.
    bytes too_long;  // claims more than the run holds
    put(too_long, RTA_OIF, u32_data(3));
    put(too_long, RTA_GATEWAY, u32_data(4), true, 200);

    // A length of 3 is below the 4-byte header, so taking the header off it would give a negative
    // data length. A walker that stepped by such a length could land inside the data or, with a
    // length of 0, stay in place for ever.
    bytes too_short;  // claims less than its own header
    put(too_short, RTA_OIF, u32_data(3));
    put(too_short, RTA_GATEWAY, u32_data(4), true, 3);

    struct walk_case {
        const char* name;
        bytes run;
        std::vector<uint16_t> types;
        std::vector<uint16_t> raw_types;
        std::vector<size_t> lens;
        bool malformed;
    };
    // In the malformed rows, the attributes before the bad one are still expected: a walk returns
    // the good prefix and then sets the flag. The lone partial header has no prefix, so its lists
    // are empty.
    const walk_case cases[] = {
        {"empty", {}, {}, {}, {}, false},
        {"flag bits masked, raw type kept",
         flagged,
         {RTA_DST, RTA_OIF, 0x3fff},
         {RTA_DST | NLA_F_NESTED, RTA_OIF | NLA_F_NET_BYTEORDER, 0xffff},
         {4, 4, 0},
         false},
        {"last attribute without padding", unpadded_last, {RTA_OIF, RTA_TABLE}, {RTA_OIF, RTA_TABLE}, {4, 1}, false},
        {"bytes left after the last", trailing_bytes, {RTA_OIF}, {RTA_OIF}, {4}, true},
        {"an attribute longer than the rest", too_long, {RTA_OIF}, {RTA_OIF}, {4}, true},
        {"an attribute shorter than its header", too_short, {RTA_OIF}, {RTA_OIF}, {4}, true},
        {"a lone partial header", {8, 0}, {}, {}, {}, true},
    };
    for (const walk_case& row : cases) {
        const walked w = walk(row.run);
        EXPECT_EQ(w.types, row.types) << row.name;
        EXPECT_EQ(w.raw_types, row.raw_types) << row.name;
        EXPECT_EQ(w.lens, row.lens) << row.name;
        EXPECT_EQ(w.malformed, row.malformed) << row.name;
    }
}

TEST(NetlinkAttributes, IndexKeepsTheFirstOfEachTypeAndNotesRepeatsAndFlagBits)
{
    // Bit n of the mask stands for attribute type n, so a 64-bit mask can only name types 0 to 63.
    // Type 200 below cannot be marked as nested this way.
    constexpr uint64_t nested = 1ull << RTA_MULTIPATH | 1ull << RTA_METRICS;
    bytes run;
    put(run, RTA_GATEWAY, u32_data(0x01020304));  // kept
    put(run, RTA_METRICS | NLA_F_NESTED, {});     // nested: the flag is the kernel's own
    put(run, RTA_OIF, u32_data(5));
    put(run, RTA_GATEWAY, u32_data(0x05060708));                // a repeat
    put(run, RTA_PRIORITY | NLA_F_NET_BYTEORDER, u32_data(9));  // a flag bit on a flat type
    put(run, RTA_DST | NLA_F_NESTED, u32_data(10));             // a second one: the first is named
    put(run, 200 | NLA_F_NESTED, {});                           // above the index: checked, not indexed
    put(run, RTA_OIF, u32_data(6));                             // a second repeat: the first is named
    const exact_run r(run);

    const rtnl::attribute_index ix = rtnl::index_attributes(r.run, nested);
    EXPECT_FALSE(ix.malformed);
    // The fourth attribute repeats RTA_GATEWAY and the eighth repeats RTA_OIF. The field names the
    // earliest repeat in the run, not the lowest type: RTA_OIF is 4 and RTA_GATEWAY is 5.
    EXPECT_EQ(ix.repeated, RTA_GATEWAY);
    EXPECT_EQ(ix.flagged, RTA_PRIORITY);
    // The raw type is kept next to the masked one so that a refusal can show which flag bits were
    // set.
    EXPECT_EQ(ix.flagged_raw, RTA_PRIORITY | NLA_F_NET_BYTEORDER);

    uint32_t v = 0;
    ASSERT_TRUE(rtnl::read_u32(ix, RTA_GATEWAY, &v));
    EXPECT_EQ(v, 0x01020304u) << "the first of a type is kept";
    ASSERT_TRUE(rtnl::read_u32(ix, RTA_OIF, &v));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(rtnl::read_u32(ix, RTA_PRIORITY, &v)) << "read under its masked type";
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(ix.get(RTA_PRIORITY).raw_type, RTA_PRIORITY | NLA_F_NET_BYTEORDER);
    EXPECT_TRUE(ix.has(RTA_METRICS));
    EXPECT_FALSE(ix.has(RTA_TABLE));
    // Types above the index are walked, so the run does not count as malformed, but they cannot be
    // looked up. Asking for one past MAX_INDEXED must return false without reading beyond the
    // table.
    EXPECT_FALSE(ix.has(200));
    EXPECT_FALSE(ix.has(rtnl::MAX_INDEXED + 1));
    // An absent type yields an attribute with null data, which is how it differs from one that is
    // present with no data.
    EXPECT_EQ(ix.get(RTA_TABLE).data, nullptr);

    // Without the nested mask the flag on RTA_METRICS is the first flag bit.
    const rtnl::attribute_index flat = rtnl::index_attributes(r.run);
    EXPECT_EQ(flat.flagged, RTA_METRICS);
    EXPECT_EQ(flat.flagged_raw, RTA_METRICS | NLA_F_NESTED);

    // A clean run notes nothing; a malformed one keeps what came before.
    bytes clean;
    put(clean, RTA_DST, u32_data(1));
    put(clean, RTA_TABLE, u32_data(2));
    const exact_run c(clean);
    const rtnl::attribute_index ci = rtnl::index_attributes(c.run);
    // Zero stands for "none" in these fields, so a caller can test them as conditions.
    EXPECT_EQ(ci.repeated, 0);
    EXPECT_EQ(ci.flagged, 0);
    EXPECT_EQ(ci.flagged_raw, 0);
    EXPECT_FALSE(ci.malformed);

    bytes cut = clean;
    // Two bytes off the 16 leave the second attribute claiming 8 where 6 remain. It is dropped
    // whole, not returned with shortened data.
    cut.resize(cut.size() - 2);
    const exact_run k(cut);
    const rtnl::attribute_index ki = rtnl::index_attributes(k.run);
    EXPECT_TRUE(ki.malformed);
    EXPECT_TRUE(ki.has(RTA_DST));
    EXPECT_FALSE(ki.has(RTA_TABLE));
}

TEST(NetlinkAttributes, NestedRunsAreWalkedWithinTheirParent)
{
    // RTA_MULTIPATH holding two rtnexthops, each with an RTA_GATEWAY.
    bytes inner;
    for (uint32_t gw : {0x0a000001u, 0x0a000002u}) {
        bytes nh(sizeof(rtnexthop));
        bytes attrs;
        put(attrs, RTA_GATEWAY, u32_data(gw));
        rtnexthop h{};
        // rtnh_len covers the rtnexthop and its attributes, here 8 + 8 = 16. That is already a
        // multiple of 4, so the two hops follow each other without padding and `inner` is 32
        // bytes.
        h.rtnh_len = static_cast<unsigned short>(sizeof h + attrs.size());
        h.rtnh_ifindex = 3;
        std::memcpy(nh.data(), &h, sizeof h);
        nh.insert(nh.end(), attrs.begin(), attrs.end());
        inner.insert(inner.end(), nh.begin(), nh.end());
    }
    bytes run;
    put(run, RTA_MULTIPATH, inner);
    put(run, RTA_TABLE, u32_data(100));
    const exact_run r(run);
    // `put` set no NLA_F_NESTED on RTA_MULTIPATH. The mask says which types may carry the flag; it
    // does not demand it, and read_nested below works without it.
    const rtnl::attribute_index ix = rtnl::index_attributes(r.run, 1ull << RTA_MULTIPATH);

    rtnl::attribute_run nested;
    ASSERT_TRUE(rtnl::read_nested(ix, RTA_MULTIPATH, &nested));
    EXPECT_EQ(nested.len, inner.size());
    EXPECT_EQ(nested.data, ix.get(RTA_MULTIPATH).data);
    // The first nexthop's attributes, after its rtnexthop.
    const rtnl::attribute_run first = rtnl::payload_attributes(nested.data, sizeof(rtnexthop) + 8, sizeof(rtnexthop));
    // The length given for `first` is 16 bytes, one hop, so the index cannot run on into the
    // second rtnexthop and take its header for an attribute.
    const rtnl::attribute_index fi = rtnl::index_attributes(first);
    unsigned char gw[4] = {};
    ASSERT_TRUE(rtnl::read_in_addr(fi, RTA_GATEWAY, gw));
    uint32_t g = 0;
    // read_in_addr copies the four bytes as they stand. Copying them back into an integer undoes
    // what u32_data did, so the comparison holds on either byte order.
    std::memcpy(&g, gw, 4);
    EXPECT_EQ(g, 0x0a000001u);

    // A nested attribute that claims more than its parent holds ends the
    // nested walk as malformed, while the parent's walk is whole.
    bytes overrun_inner;
    // Only the inner length is wrong: 40 claimed, 8 present. The parent's own header still claims
    // 12, so the 40 would reach across the RTA_OIF that follows if the child's walk were not
    // bounded by its run.
    put(overrun_inner, RTA_GATEWAY, u32_data(1), true, 40);
    bytes parent;
    put(parent, RTA_MULTIPATH, overrun_inner);
    put(parent, RTA_OIF, u32_data(2));
    const exact_run p(parent);
    const rtnl::attribute_index pi = rtnl::index_attributes(p.run, 1ull << RTA_MULTIPATH);
    EXPECT_FALSE(pi.malformed);
    ASSERT_TRUE(pi.has(RTA_OIF));
    rtnl::attribute_run child;
    ASSERT_TRUE(rtnl::read_nested(pi.get(RTA_MULTIPATH), &child));
    const rtnl::attribute_index ci = rtnl::index_attributes(child);
    EXPECT_TRUE(ci.malformed);
    EXPECT_FALSE(ci.has(RTA_GATEWAY));
}

TEST(NetlinkAttributes, TypedReadersWantAtLeastTheirSize)
{
    // The types here are plain numbers that select a data size; they have no meaning as route
    // attributes. Type 10 is left out, to serve as the absent one.
    bytes run;
    put(run, 1, {0xab});                           // 1 byte
    put(run, 2, {0x34, 0x12});                     // 2
    put(run, 3, u32_data(0x12345678));             // 4
    put(run, 4, {1, 2, 3, 4, 5, 6, 7, 8});         // 8
    put(run, 5, bytes(16, 0xee));                  // 16
    put(run, 6, {'e', 't', 'h', '0', 0});          // a string
    put(run, 7, {'e', 't', 'h', '0'});             // no terminator
    put(run, 8, {'e', 't', 'h', '0', 0, 'x', 0});  // stops at the first NUL
    put(run, 9, {});                               // empty
    const exact_run r(run);
    const rtnl::attribute_index ix = rtnl::index_attributes(r.run);

    // Each output starts with a 0x5a pattern, so a reader that fails but still writes something
    // would show.
    uint8_t u8 = 0x5a;
    uint16_t u16 = 0x5a5a;
    uint32_t u32 = 0x5a5a5a5a;
    uint64_t u64 = 0x5a5a5a5a5a5a5a5aull;
    EXPECT_TRUE(rtnl::read_u8(ix, 1, &u8));
    EXPECT_EQ(u8, 0xab);
    EXPECT_TRUE(rtnl::read_u8(ix, 3, &u8)) << "longer data: its first byte, as nla_get_u8 reads it";
    // In little-endian order 0x12345678 is stored as 78 56 34 12, so the first byte is 0x78. The
    // 0x1234 expected from {0x34, 0x12} below rests on the same order.
    EXPECT_EQ(u8, 0x78);
    EXPECT_FALSE(rtnl::read_u16(ix, 1, &u16));
    EXPECT_EQ(u16, 0x5a5a) << "untouched";
    EXPECT_TRUE(rtnl::read_u16(ix, 2, &u16));
    EXPECT_EQ(u16, 0x1234);
    EXPECT_FALSE(rtnl::read_u32(ix, 2, &u32));
    EXPECT_EQ(u32, 0x5a5a5a5au);
    EXPECT_TRUE(rtnl::read_u32(ix, 4, &u32));
    EXPECT_FALSE(rtnl::read_u64(ix, 3, &u64));
    EXPECT_EQ(u64, 0x5a5a5a5a5a5a5a5aull);
    EXPECT_TRUE(rtnl::read_u64(ix, 4, &u64));
    EXPECT_FALSE(rtnl::read_u32(ix, 10, &u32)) << "absent";
    EXPECT_FALSE(rtnl::read_u8(ix, 9, &u8)) << "empty";

    // The readers get no buffer size. The caller has to provide 4 bytes for AF_INET and 16 for
    // AF_INET6.
    unsigned char a4[4] = {};
    unsigned char a16[16] = {};
    EXPECT_FALSE(rtnl::read_in_addr(ix, 2, a4));
    EXPECT_TRUE(rtnl::read_in_addr(ix, 3, a4));
    EXPECT_TRUE(rtnl::read_address(ix, 3, AF_INET, a4));
    EXPECT_FALSE(rtnl::read_address(ix, 3, AF_INET6, a16));
    EXPECT_TRUE(rtnl::read_address(ix, 5, AF_INET6, a16));
    // The last byte is checked because it shows that the full 16 bytes were copied, not just the
    // first 4.
    EXPECT_EQ(a16[15], 0xee);
    EXPECT_FALSE(rtnl::read_address(ix, 5, AF_UNSPEC, a16)) << "a family without an address size";

    const char* s = nullptr;
    size_t len = 99;
    ASSERT_TRUE(rtnl::read_string(ix, 6, &s, &len));
    EXPECT_EQ(std::string(s, len), "eth0");
    EXPECT_FALSE(rtnl::read_string(ix, 7, &s, &len)) << "no terminator within the data";
    ASSERT_TRUE(rtnl::read_string(ix, 8, &s, &len));
    EXPECT_EQ(len, 4u) << "eth0\\0x reads as eth0";
    // A string needs at least its terminator, so empty data fails here, while read_nested below
    // accepts the same attribute as a run of length 0.
    EXPECT_FALSE(rtnl::read_string(ix, 9, &s, &len));

    rtnl::attribute_run nested{};
    EXPECT_TRUE(rtnl::read_nested(ix, 9, &nested)) << "an empty nested run";
    EXPECT_EQ(nested.len, 0u);
    EXPECT_FALSE(rtnl::read_nested(ix, 10, &nested));

    // The one-attribute readers.
    const rtnl::attribute absent{};
    // A default attribute has null data and reads as absent, so even read_nested refuses it,
    // unlike the empty but present type 9.
    EXPECT_FALSE(rtnl::read_u32(absent, &u32));
    EXPECT_FALSE(rtnl::read_nested(absent, &nested));
    EXPECT_TRUE(rtnl::read_u32(ix.get(3), &u32));
    EXPECT_EQ(u32, 0x12345678u);
    EXPECT_FALSE(rtnl::read_u32(ix.get(2), &u32));
}

// A message of `type` with a 12-byte family header and `attributes`, in a
// block of exactly nlmsg_len bytes.
bytes message(uint16_t type, const bytes& attributes, size_t header_len = sizeof(rtmsg))
{
    // NLMSG_LENGTH adds the 16-byte netlink header, so the default gives 28 zeroed bytes before
    // the attributes. With a header_len of 0 the caller's bytes follow the netlink header
    // directly, as the acknowledgement tests need.
    bytes m(NLMSG_LENGTH(header_len));
    m.insert(m.end(), attributes.begin(), attributes.end());
    nlmsghdr h{};
    // The length is taken after the attributes are in, so it matches the block exactly and a read
    // past the message is a read past the vector.
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = type;
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

TEST(NetlinkAttributes, MessageAttributesFollowTheFamilyHeader)
{
    bytes attrs;
    put(attrs, RTA_TABLE, u32_data(100));
    const bytes m = message(RTM_NEWROUTE, attrs);
    const auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    const rtnl::attribute_run run = rtnl::message_attributes(h, sizeof(rtmsg));
    EXPECT_EQ(run.data, m.data() + NLMSG_LENGTH(sizeof(rtmsg)));
    EXPECT_EQ(run.len, attrs.size());
    // A header that does not fit: an empty run. nhmsg (8) is aligned already;
    // a 5-byte header is aligned to 8.
    EXPECT_EQ(rtnl::message_attributes(h, m.size()).len, 0u);
    // The message is 16 + 12 + 8 = 36 bytes. Past the netlink header 20 remain, and the 5-byte
    // header rounded up to 8 leaves 12.
    EXPECT_EQ(rtnl::payload_attributes(m.data() + 16, m.size() - 16, 5).len, m.size() - 16 - 8);
    EXPECT_EQ(rtnl::payload_attributes(m.data(), 3, 4).data, nullptr);
    EXPECT_EQ(rtnl::payload_attributes(nullptr, 100, 4).data, nullptr);
}

TEST(NetlinkAttributes, MessageWalkerStepsByAlignedLengths)
{
    // Three messages of 17, 20 and 16 bytes (the first padded to 20), then
    // bytes that are no message.
    bytes d;
    for (uint32_t len : {17u, 20u, 16u}) {
        bytes m(NLMSG_ALIGN(len));
        nlmsghdr h{};
        h.nlmsg_len = len;
        // Each type is 100 plus the length, so the list of types returned shows which messages
        // were reached: 117, 120 and 116.
        h.nlmsg_type = static_cast<uint16_t>(100 + len);
        std::memcpy(m.data(), &h, sizeof h);
        d.insert(d.end(), m.begin(), m.end());
    }
    const auto types = [](const bytes& data) {
        std::vector<uint16_t> out;
        rtnl::message_walker w(data.data(), data.size());
        const nlmsghdr* h = nullptr;
        while (w.next(h))
            out.push_back(h->nlmsg_type);
        return out;
    };
    EXPECT_EQ(types(d), (std::vector<uint16_t>{117, 120, 116}));
    // 55 bytes are left of 56, so the last message has 15 bytes, one short of its own header.
    bytes cut(d.begin(), d.end() - 1);  // the last message runs past the end
    EXPECT_EQ(types(cut), (std::vector<uint16_t>{117, 120}));
    bytes tiny = d;
    nlmsghdr bad{};
    bad.nlmsg_len = 8;  // below a header
    // Offset 20 is the start of the second message, after the first one's padding. The walk must
    // end there although the third message is whole, because a bad length gives no way to find the
    // next one.
    std::memcpy(tiny.data() + 20, &bad, sizeof bad);
    EXPECT_EQ(types(tiny), (std::vector<uint16_t>{117}));
    EXPECT_TRUE(types({}).empty());
}

// An NLMSG_ERROR answer to a request of `request_len` bytes: capped (its
// header alone copied back) or whole, with the extended-ack attributes.
bytes answer(int error, bool capped, uint32_t request_len, const bytes& tlvs)
{
    nlmsgerr e{};
    e.error = error;
    e.msg.nlmsg_len = request_len;
    e.msg.nlmsg_type = RTM_NEWROUTE;
    e.msg.nlmsg_seq = 77;
    bytes body(sizeof e);
    std::memcpy(body.data(), &e, sizeof e);
    // The whole request follows its header, padded to 4: for a length of 61 that is 45 bytes
    // rounded up to 48, and the attributes start after that. In a capped answer they start right
    // after nlmsgerr, although the copied header still claims the full request length.
    if (!capped)
        body.resize(body.size() + NLMSG_ALIGN(request_len - NLMSG_HDRLEN), 0xcc);
    body.insert(body.end(), tlvs.begin(), tlvs.end());
    bytes m = message(NLMSG_ERROR, body, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    // The flags tell a parser where the attributes start and whether there are any, so they have
    // to agree with the body built above. message() leaves them at zero.
    h->nlmsg_flags = static_cast<uint16_t>((capped ? NLM_F_CAPPED : 0) | (tlvs.empty() ? 0 : NLM_F_ACK_TLVS));
    return m;
}

TEST(NetlinkAttributes, AcknowledgementsCarryErrnoMessageAndOffset)
{
    bytes tlvs;
    const std::string text = "Invalid prefsrc address";
    bytes msg(text.begin(), text.end());
    msg.push_back(0);
    put(tlvs, NLMSGERR_ATTR_MSG, msg);
    put(tlvs, NLMSGERR_ATTR_OFFS, u32_data(44));
    // The text is longer than an ack keeps. One byte of ACK_MESSAGE_SIZE goes to the terminator,
    // so ACK_MESSAGE_SIZE - 1 characters are expected.
    const std::string long_text(300, 'x');
    bytes long_tlvs;
    bytes long_msg(long_text.begin(), long_text.end());
    long_msg.push_back(0);
    put(long_tlvs, NLMSGERR_ATTR_MSG, long_msg);

    // `error` is the positive errno, while the answers carry it negated: -EINVAL in the message,
    // EINVAL in the parsed ack.
    struct ack_case {
        const char* name;
        bytes m;
        int error;
        std::string message;
        bool has_offset;
    };
    const ack_case cases[] = {
        {"an acknowledgement", answer(0, true, 16, {}), 0, "", false},
        {"capped, with message and offset", answer(-EINVAL, true, 60, tlvs), EINVAL, text, true},
        {"the whole request copied back", answer(-EINVAL, false, 61, tlvs), EINVAL, text, true},
        {"a refusal without attributes", answer(-EEXIST, true, 60, {}), EEXIST, "", false},
        {"a message cut to the kept size", answer(-ENODEV, true, 60, long_tlvs), ENODEV,
         long_text.substr(0, rtnl::ACK_MESSAGE_SIZE - 1), false},
    };
    for (const ack_case& row : cases) {
        rtnl::ack a;
        ASSERT_TRUE(rtnl::parse_ack(reinterpret_cast<const nlmsghdr*>(row.m.data()), &a)) << row.name;
        EXPECT_EQ(a.error, row.error) << row.name;
        EXPECT_EQ(std::string(a.message), row.message) << row.name;
        EXPECT_EQ(a.has_offset, row.has_offset) << row.name;
        if (row.has_offset) {
            EXPECT_EQ(a.offset, 44u) << row.name;
        }
    }

    rtnl::ack a;
    // This message has the four bytes of an error field, so it is its type alone that makes
    // parse_ack refuse it.
    const bytes done = message(NLMSG_DONE, u32_data(0), 0);
    EXPECT_FALSE(rtnl::parse_ack(reinterpret_cast<const nlmsghdr*>(done.data()), &a)) << "not an error message";
    const bytes bare = message(NLMSG_ERROR, {}, 0);
    EXPECT_FALSE(rtnl::parse_ack(reinterpret_cast<const nlmsghdr*>(bare.data()), &a)) << "no error field";
    // Four bytes of error without the copied request header are enough: parse_ack needs the error
    // field, not a whole nlmsgerr.
    const bytes error_only = message(NLMSG_ERROR, u32_data(static_cast<uint32_t>(-EPERM)), 0);
    ASSERT_TRUE(rtnl::parse_ack(reinterpret_cast<const nlmsghdr*>(error_only.data()), &a));
    EXPECT_EQ(a.error, EPERM);
    EXPECT_EQ(rtnl::error_field(reinterpret_cast<const nlmsghdr*>(error_only.data())), -EPERM);
    // error_field gives the value as sent, sign included, and 0 when there is no field. A 0 from
    // it does not prove that the message was an acknowledgement.
    EXPECT_EQ(rtnl::error_field(reinterpret_cast<const nlmsghdr*>(bare.data())), 0);
}

TEST(NetlinkAttributes, InterfaceNamesTheKernelCouldHold)
{
    // A std::string carries its length, so a name with a NUL inside can be passed whole: the nine
    // bytes of eth0, NUL and evil.
    struct name_case {
        std::string name;
        bool valid;
    };
    // The kernel's IFNAMSIZ of 16 includes the terminator, so 15 bytes is the longest name. It
    // also counts 0xa0 as a space, which is why that byte is refused while 0x7f passes. That
    // literal is split because a b straight after \xa0 would be read as another hex digit.
    const name_case cases[] = {
        {"eth0", true},
        {"a", true},
        {"fifteen-bytes-x", true},
        {"sixteen-bytes-xx", false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {std::string("eth0\0evil", 9), false},
        {"a/b", false},
        {"a:1", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\xa0"
         "b",
         false},
        {"a\x7f", true},
    };
    for (const name_case& row : cases)
        EXPECT_EQ(rtnl::valid_interface_name(row.name.data(), row.name.size()), row.valid) << row.name;
    EXPECT_FALSE(rtnl::valid_interface_name(nullptr, 3));
}

TEST(NetlinkAttributes, DumpRequestsCarryTheirFamilyHeader)
{
    struct request_case {
        uint16_t type;
        uint32_t len;
    };
    // Each length is the 16-byte netlink header plus the unpadded family header: 12 for routes and
    // rules, 8 for nexthops, and a single family byte for links.
    const request_case cases[] = {{RTM_GETROUTE, 28}, {RTM_GETNEXTHOP, 24}, {RTM_GETRULE, 28}, {RTM_GETLINK, 17}};
    for (const request_case& row : cases) {
        const rtnl::dump_request r = rtnl::make_dump_request(row.type, AF_INET);
        EXPECT_EQ(r.header.nlmsg_len, row.len) << row.type;
        EXPECT_EQ(r.header.nlmsg_type, row.type);
        EXPECT_EQ(r.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
        EXPECT_EQ(r.body[0], AF_INET);
        // The rest of the body is checked for every type, beyond nlmsg_len too, so the fields a
        // dump could filter on stay zero.
        for (size_t i = 1; i < sizeof r.body; ++i)
            EXPECT_EQ(r.body[i], 0) << row.type << " byte " << i;
    }
}

}  // namespace
