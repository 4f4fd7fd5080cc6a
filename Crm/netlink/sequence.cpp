// SPDX-License-Identifier: MIT
#include "internal.h"

#include <atomic>

namespace rtnl {
namespace {

// Starts above 0: the library's add request goes out with sequence 0.
constinit std::atomic<uint32_t> next_sequence{1};

}  // namespace

uint32_t take_sequence_numbers(uint32_t count)
{
    uint32_t first = next_sequence.fetch_add(count, std::memory_order_relaxed);
    if (first == 0)  // wrapped: 0 stays the library's own
        first = next_sequence.fetch_add(count, std::memory_order_relaxed);
    return first;
}

}  // namespace rtnl
