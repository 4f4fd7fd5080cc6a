// SPDX-License-Identifier: MIT
// The payloads save hands to its second thread: every one taken whole and in
// order across many batches (one larger than a batch among them), none
// after the taker refused one or threw, what it threw thrown again to the
// caller, and taking again after a restart.
#include "snapshot/handoff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

// Payload `n`: its length varies (not always a multiple of 4), its bytes
// name it.
std::vector<unsigned char> payload(uint32_t n)
{
    std::vector<unsigned char> p(n == 777 ? 300 * 1024 : 12 + n % 61);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<unsigned char>(n * 31 + i);
    return p;
}

constexpr uint32_t COUNT = 40000;  // about 2 MB: a few rounds of the batches

struct taken_log {
    std::vector<uint32_t> numbers;  // the payloads taken whole, by number
    size_t damaged = 0;             // taken, but not the bytes added

    bool take(std::span<const unsigned char> p)
    {
        const uint32_t n = static_cast<uint32_t>(numbers.size());
        const std::vector<unsigned char> expected = payload(n);
        if (!std::equal(p.begin(), p.end(), expected.begin(), expected.end()))
            ++damaged;
        numbers.push_back(n);
        return true;
    }
};

TEST(Handoff, EveryPayloadIsTakenWholeAndInOrder)
{
    for (const uint32_t count : {COUNT, uint32_t{50}}) {  // with the thread, and without (one batch)
        taken_log log;
        snapshot_handoff::payloads handoff([&](std::span<const unsigned char> p) { return log.take(p); });
        for (uint32_t n = 0; n < count; ++n)
            ASSERT_TRUE(handoff.add(payload(n)));
        handoff.settle();
        EXPECT_EQ(log.numbers.size(), count);
        EXPECT_EQ(log.damaged, 0u);
        EXPECT_FALSE(handoff.refused());
    }
}

TEST(Handoff, NothingIsTakenAfterARefusalOrAThrowUntilARestart)
{
    constexpr uint32_t STOP_AT = 25000;
    // The caller may run up to every batch in flight (four of 256 KiB, at
    // least 16 bytes a payload) ahead of the taker before add() can tell:
    // past that, it must have been told.
    constexpr uint32_t ADDED_AT_MOST = STOP_AT + 5 * (256 * 1024 / 16);
    const struct {
        const char* name;
        bool throws;
    } rows[] = {{"refused", false}, {"thrown", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t seen = 0;
        bool stopping = true;
        snapshot_handoff::payloads handoff([&](std::span<const unsigned char>) {
            if (stopping && seen == STOP_AT) {
                if (row.throws)
                    throw std::runtime_error("taker failed");
                return false;
            }
            ++seen;
            return true;
        });
        uint32_t added = 0;
        while (added < ADDED_AT_MOST && handoff.add(payload(added)))
            ++added;
        EXPECT_GE(added, STOP_AT);  // add() says so soon after, never before
        EXPECT_LT(added, ADDED_AT_MOST);
        if (row.throws)
            EXPECT_THROW(handoff.settle(), std::runtime_error);
        else
            handoff.settle();
        EXPECT_TRUE(handoff.refused());
        EXPECT_EQ(seen, STOP_AT);
        // Taken again from nothing refused.
        handoff.restart();
        stopping = false;
        seen = 0;
        for (uint32_t n = 0; n < 5000; ++n)
            ASSERT_TRUE(handoff.add(payload(n)));
        handoff.settle();
        EXPECT_FALSE(handoff.refused());
        EXPECT_EQ(seen, 5000u);
    }
}

}  // namespace
