// SPDX-License-Identifier: MIT
// The attribute index: which entries a run of attributes fills, and where a
// malformed run stops it.
#include "rode_routing_table_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <vector>

namespace {

// An attribute header claiming `rta_len` bytes, whatever follows.
void put_header(std::vector<unsigned char>& run, unsigned short type, unsigned short rta_len)
{
    rtattr rta{};
    rta.rta_len = rta_len;
    rta.rta_type = type;
    const auto* p = reinterpret_cast<const unsigned char*>(&rta);
    run.insert(run.end(), p, p + sizeof rta);
}

// Appends one attribute of `data_len` zero bytes, padded to 4 bytes.
void put(std::vector<unsigned char>& run, unsigned short type, unsigned short data_len)
{
    put_header(run, type, static_cast<unsigned short>(RTA_LENGTH(data_len)));
    run.resize(run.size() + RTA_ALIGN(data_len));
}

std::vector<unsigned char> run_of(std::initializer_list<std::pair<unsigned short, unsigned short>> attributes)
{
    std::vector<unsigned char> run;
    for (auto [type, data_len] : attributes)
        put(run, type, data_len);
    return run;
}

struct index_case {
    const char* name;
    std::vector<unsigned char> run;
    int len;
    std::map<int, size_t> filled;  // index entry -> offset of its attribute in the run
};

TEST(ParseRtattr, IndexesWellFormedPrefixOfRun)
{
    // Runs cut to their length sit in blocks of that size: nothing behind
    // them may be read, not even an attribute header.
    const std::vector<unsigned char> one = run_of({{RTA_DST, 4}});
    const std::vector<unsigned char> three_bytes(one.begin(), one.begin() + 3);

    std::vector<unsigned char> below_header;
    put_header(below_header, RTA_DST, 3);
    put(below_header, RTA_GATEWAY, 4);

    std::vector<unsigned char> zero_length;
    put_header(zero_length, RTA_DST, 0);
    put(zero_length, RTA_GATEWAY, 4);

    std::vector<unsigned char> good_then_short = run_of({{RTA_DST, 4}});
    put_header(good_then_short, RTA_GATEWAY, 2);
    put(good_then_short, RTA_OIF, 4);

    std::vector<unsigned char> good_then_overlong = run_of({{RTA_DST, 4}});
    put_header(good_then_overlong, RTA_GATEWAY, 200);
    put(good_then_overlong, RTA_OIF, 4);

    const std::vector<unsigned char> mixed = run_of({
        {RTA_MAX, 4},                            // offset 0
        {RTA_MAX + 1, 4},                        // 8
        {RTA_DST | NLA_F_NESTED, 4},             // 16
        {0xffff, 0},                             // 24
        {RTA_UNSPEC, 0},                         // 28
        {RTA_GATEWAY, 4},                        // 32
        {RTA_GATEWAY, 4},                        // 40
        {RTA_GATEWAY | NLA_F_NET_BYTEORDER, 4},  // 48
    });

    const auto whole = [](const std::vector<unsigned char>& run) { return static_cast<int>(run.size()); };
    const index_case cases[] = {
        {"len below 4", three_bytes, 3, {}},
        {"len 0", {}, 0, {}},
        {"negative len", one, -8, {}},
        {"first rta_len below 4", below_header, whole(below_header), {}},
        {"first rta_len 0", zero_length, whole(zero_length), {}},
        {"first rta_len above len", one, 7, {}},
        {"stops at an attribute shorter than its header", good_then_short, whole(good_then_short), {{RTA_DST, 0}}},
        {"stops at an attribute longer than the rest", good_then_overlong, whole(good_then_overlong), {{RTA_DST, 0}}},
        {"types up to max kept, the latest of a type wins, larger and flagged types passed over",
         mixed,
         whole(mixed),
         {{RTA_MAX, 0}, {RTA_UNSPEC, 28}, {RTA_GATEWAY, 40}}},
    };

    for (const index_case& row : cases) {
        // The run sits in a block of its own exact size; the index has one
        // guard entry behind its RTA_MAX + 1 entries, and starts all non-null.
        const size_t size = row.run.size();
        std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
        std::copy(row.run.begin(), row.run.end(), block.get());
        auto* run = reinterpret_cast<rtattr*>(block.get());
        rtattr* const guard = run;
        rtattr* tb[RTA_MAX + 2];
        std::fill(std::begin(tb), std::end(tb), guard);

        parse_rtattr(tb, RTA_MAX, run, row.len);

        for (int i = 0; i <= RTA_MAX; ++i) {
            const auto expected = row.filled.find(i);
            if (expected == row.filled.end())
                EXPECT_EQ(tb[i], nullptr) << row.name << ": entry " << i;
            else
                EXPECT_EQ(reinterpret_cast<unsigned char*>(tb[i]), block.get() + expected->second)
                    << row.name << ": entry " << i;
        }
        EXPECT_EQ(tb[RTA_MAX + 1], guard) << row.name << ": written past entry max";
    }
}

}  // namespace
