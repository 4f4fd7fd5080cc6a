// SPDX-License-Identifier: MIT
// The rtnetlink layer's attribute walker and index over arbitrary runs. The
// first byte picks which types are read as nested (none, or those of a
// route: RTA_MULTIPATH, RTA_METRICS, RTA_ENCAP); the rest is the run, in a
// buffer of exactly its length. A reference walk, written apart from the
// layer's, must agree with the walker, and the index must hold the first
// attribute of each masked type, name the first repeat and the first flag
// bit on a flat type, and say whether the run ended malformed. Nested runs
// are checked the same way, a few levels down.
#include "fuzz_target.h"
#include "netlink/netlink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what, size_t offset)
{
    std::fprintf(stderr, "attribute index: %s at offset %zu\n", what, offset);
    std::abort();
}

struct reference_attribute {
    size_t offset;  // of its header in the run
    uint16_t raw_type;
    size_t len;  // data bytes
};

// The walk as nla_ok and nla_next do it, in signed arithmetic.
std::vector<reference_attribute> reference_walk(const unsigned char* run, size_t size, bool* malformed)
{
    std::vector<reference_attribute> out;
    long remaining = static_cast<long>(size);
    size_t at = 0;
    while (remaining >= 4) {
        uint16_t len = 0;
        uint16_t type = 0;
        std::memcpy(&len, run + at, 2);
        std::memcpy(&type, run + at + 2, 2);
        if (len < 4 || len > remaining)
            break;
        out.push_back({at, type, static_cast<size_t>(len) - 4});
        const long step = (len + 3) & ~3;
        remaining -= step;
        at += static_cast<size_t>(step);
    }
    *malformed = remaining > 0;
    return out;
}

void check(const unsigned char* run, size_t size, uint64_t nested_types, int depth)
{
    bool malformed = false;
    const std::vector<reference_attribute> expected = reference_walk(run, size, &malformed);

    rtnl::attribute_walker walker({run, size});
    rtnl::attribute a;
    size_t n = 0;
    while (walker.next(a)) {
        if (n >= expected.size())
            broken("the walker found more attributes than the run holds", size);
        const reference_attribute& e = expected[n++];
        if (a.data != run + e.offset + 4 || a.len != e.len || a.raw_type != e.raw_type)
            broken("the walker disagrees with the reference walk", e.offset);
        if (a.type != (a.raw_type & NLA_TYPE_MASK))
            broken("a type not masked as the kernel masks it", e.offset);
    }
    if (n != expected.size() || walker.malformed != malformed)
        broken("the walker ended elsewhere than the reference walk", n);

    const rtnl::attribute_index ix = rtnl::index_attributes({run, size}, nested_types);
    if (ix.malformed != malformed)
        broken("the index's malformed mark", size);
    const unsigned char* first[rtnl::MAX_INDEXED + 1] = {};
    uint16_t repeated = 0;
    uint16_t flagged_raw = 0;
    for (const reference_attribute& e : expected) {
        const auto type = static_cast<uint16_t>(e.raw_type & NLA_TYPE_MASK);
        const bool nested = type < 64 && ((nested_types >> type) & 1u) != 0;
        if ((e.raw_type & ~NLA_TYPE_MASK) != 0 && !nested && flagged_raw == 0)
            flagged_raw = e.raw_type;
        if (type > rtnl::MAX_INDEXED)
            continue;
        if (first[type] != nullptr && repeated == 0)
            repeated = type;
        if (first[type] == nullptr)
            first[type] = run + e.offset;
    }
    if (ix.repeated != repeated)
        broken("the first repeat", repeated);
    if (ix.flagged_raw != flagged_raw || ix.flagged != (flagged_raw & NLA_TYPE_MASK))
        broken("the first flag bit on a flat type", flagged_raw);

    for (uint16_t t = 0; t <= rtnl::MAX_INDEXED; ++t) {
        if (ix.at[t] != first[t])
            broken("an index entry that is not the first of its type", t);
        if (!ix.has(t))
            continue;
        const rtnl::attribute got = ix.get(t);
        if (got.type != t || got.data < run || got.data + got.len > run + size)
            broken("an indexed attribute outside the run", t);
        // The readers read within the data or not at all.
        uint64_t u64 = 0;
        uint32_t u32 = 0;
        unsigned char address[16] = {};
        const char* text = nullptr;
        size_t text_len = 0;
        if (rtnl::read_u64(ix, t, &u64) != (got.len >= 8) || rtnl::read_u32(ix, t, &u32) != (got.len >= 4) ||
            rtnl::read_address(ix, t, AF_INET6, address) != (got.len >= 16))
            broken("a reader's size test", t);
        if (rtnl::read_string(ix, t, &text, &text_len) &&
            (text_len >= got.len || text[text_len] != '\0' || std::strlen(text) != text_len))
            broken("a string that is not the data up to its first NUL", t);
        rtnl::attribute_run inner;
        if (depth < 4 && rtnl::read_nested(ix, t, &inner))
            check(inner.data, inner.len, nested_types, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint64_t nested_types =
        (data[0] & 1u) != 0 ? (1ull << RTA_MULTIPATH | 1ull << RTA_METRICS | 1ull << RTA_ENCAP) : 0;
    const size_t len = size - 1;
    auto* run = static_cast<unsigned char*>(std::malloc(len == 0 ? 1 : len));
    if (len != 0)
        std::memcpy(run, data + 1, len);
    check(run, len, nested_types, 0);
    std::free(run);
    return 0;
}
