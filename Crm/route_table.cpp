// SPDX-License-Identifier: MIT
// The route table: its records, their count, the reading flag, the area the
// records' payloads are carved from, and the release of all of them.
//
//   area block: previous block | payload | payload | ...    | unused
//               '- header -'     each exactly payload_len bytes, at malloc's alignment
#include "internal.h"

#include <cstddef>
#include <cstdlib>

constinit route_entry output_routes[MAX_ROUTES] = {};
constinit int output_routes_count = 0;
constinit int routing_table_read_lock_acquired = 0;

namespace {

// The payloads of the records are not a block each: they are carved, one
// after the other, out of a few large blocks that the table owns and that
// free_routes_table releases whole. A table of 2048 routes then costs a
// handful of allocations and frees, where one block per payload left 2048
// small freed blocks for the allocator to merge on the next read. Each
// payload is still its own span of exactly its length, aligned as malloc
// aligns a block, never shared with another.
constexpr size_t ALIGNMENT = alignof(std::max_align_t);
constexpr size_t FIRST_BLOCK_SIZE = 4096;
constexpr size_t LARGEST_BLOCK_SIZE = 65536;  // well below the allocator's mmap threshold
// Payloads longer than this (routes of about a hundred next hops or more)
// get a block each.
constexpr size_t LARGE_PAYLOAD = FIRST_BLOCK_SIZE / 2;

constexpr size_t round_up(size_t n)
{
    return (n + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
}

// The header of each block: the blocks form a chain from the newest back.
struct area_block {
    area_block* previous;
};
constexpr size_t HEADER_SIZE = round_up(sizeof(area_block));

constinit area_block* newest_block = nullptr;
constinit char* unused_begin = nullptr;  // the unused rest of the block payloads are carved from
constinit char* unused_end = nullptr;
constinit size_t next_block_size = FIRST_BLOCK_SIZE;

// A new block of HEADER_SIZE + `size` bytes at the head of the chain, or
// null when the allocator refuses it. Returns where its room begins.
char* add_block(size_t size)
{
    auto* block = static_cast<area_block*>(std::malloc(HEADER_SIZE + size));
    if (block == nullptr)
        return nullptr;
    block->previous = newest_block;
    newest_block = block;
    return reinterpret_cast<char*>(block) + HEADER_SIZE;
}

void release_area()
{
    while (newest_block != nullptr) {
        area_block* previous = newest_block->previous;
        std::free(newest_block);
        newest_block = previous;
    }
    unused_begin = nullptr;
    unused_end = nullptr;
    next_block_size = FIRST_BLOCK_SIZE;
}

}  // namespace

char* new_payload(uint32_t len)
{
    const size_t span = round_up(len);
    if (span > LARGE_PAYLOAD) {
        // A block of its own: the shared blocks then never leave more than
        // this much unused at their end, and the block in use keeps its room
        // for the payloads after this one.
        return add_block(span);
    }
    if (span > static_cast<size_t>(unused_end - unused_begin)) {
        const size_t room = next_block_size - HEADER_SIZE;
        char* begin = add_block(room);
        if (begin == nullptr)
            return nullptr;
        unused_begin = begin;
        unused_end = begin + room;
        if (next_block_size < LARGEST_BLOCK_SIZE)
            next_block_size *= 2;
    }
    char* payload = unused_begin;
    unused_begin += span;
    return payload;
}

extern "C" void free_routes_table(void)
{
    // From a callback of a running read, the table it is filling stays whole.
    if (refused_inside_callback(RODE_THIS_FRAME()))
        return;
    for (int i = 0; i < output_routes_count; ++i)
        output_routes[i].payload = nullptr;
    release_area();
    output_routes_count = 0;
    routing_table_read_lock_acquired = 0;
}
