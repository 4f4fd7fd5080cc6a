// SPDX-License-Identifier: MIT
// What a process holds, for tests that check a long run leaks nothing:
// descriptors and heap in use.
#ifndef RODE_TEST_PROCESS_RESOURCES_H
#define RODE_TEST_PROCESS_RESOURCES_H

#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <malloc.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define RODE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RODE_UNDER_ASAN 1
#endif
#endif

namespace rode_test {

// Whether heap_in_use() means anything in this build.
#if defined(RODE_UNDER_ASAN)
inline constexpr bool HEAP_IS_MEASURED = false;
#else
inline constexpr bool HEAP_IS_MEASURED = true;
#endif

// Entries of /proc/self/fd: the same before and after unless a call leaks.
inline int open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    return n;
}

// Bytes the allocator has handed out and not had back. Freed small blocks
// wait in glibc's per-thread cache, which mallinfo2 counts as in use, and how
// full each of its bins is depends on the order of past calls; so every bin
// is filled first, and then only blocks really kept make a difference.
// Not meaningful under AddressSanitizer, which has an allocator of its own.
inline size_t heap_in_use()
{
    constexpr size_t LARGEST_CACHED = 1032;
    constexpr int PER_BIN = 16;  // more than a bin holds
    std::vector<void*> blocks;
    blocks.reserve(LARGEST_CACHED / 16 * PER_BIN + PER_BIN);
    for (size_t size = 8; size <= LARGEST_CACHED; size += 16)
        for (int i = 0; i < PER_BIN; ++i)
            blocks.push_back(std::malloc(size));
    for (void* block : blocks)
        std::free(block);
    return mallinfo2().uordblks;
}

}  // namespace rode_test

#endif
