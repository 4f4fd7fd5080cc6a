// SPDX-License-Identifier: MIT
// parse_rtattr over arbitrary attribute runs. The first byte picks the index
// size (a little beyond the route attributes); the rest is the run, in a
// buffer of exactly its length. Every index entry must end up null or point
// at a whole attribute of its own type inside the run.
#include "fuzz_target.h"
#include "rode_routing_table_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what, int index)
{
    std::fprintf(stderr, "parse_rtattr: %s at index %d\n", what, index);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int max = data[0] % (RTA_MAX + 9);
    const size_t len = size - 1;

    auto* run = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
    if (len != 0)
        std::memcpy(run, data + 1, len);

    // Entries the parser must overwrite, null or not.
    auto* const stale = reinterpret_cast<rtattr*>(&run);
    std::vector<rtattr*> tb(static_cast<size_t>(max) + 1, stale);
    parse_rtattr(tb.data(), max, reinterpret_cast<rtattr*>(run), static_cast<int>(len));

    for (int i = 0; i <= max; ++i) {
        const rtattr* a = tb[static_cast<size_t>(i)];
        if (a == nullptr)
            continue;
        if (a == stale)
            broken("entry left as it was", i);
        const auto offset = reinterpret_cast<const uint8_t*>(a) - run;
        if (offset < 0 || static_cast<size_t>(offset) + sizeof(rtattr) > len || offset % 4 != 0)
            broken("entry outside the run or off the attribute grid", i);
        if (a->rta_type != i)
            broken("entry of another type", i);
        if (a->rta_len < sizeof(rtattr) || static_cast<size_t>(offset) + a->rta_len > len)
            broken("entry whose length leaves the run", i);
    }
    std::free(run);
    return 0;
}
