// SPDX-License-Identifier: MIT
// Why the kernel would not read a saved record's attributes as they stand,
// in the words of a refusal: for the readers of nexthop objects and rules,
// which check their attribute index the same way before they read it.
#ifndef ROUTE_SNAPSHOT_ATTRIBUTE_FAULTS_H
#define ROUTE_SNAPSHOT_ATTRIBUTE_FAULTS_H

#include "netlink/netlink.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace attribute_faults {

// The name of an attribute type, as a refusal spells it.
using name_of = std::string (*)(uint16_t);

// An attribute the kernel reads with a size of its own (0: a flag).
struct sized {
    uint16_t type;
    size_t size;
};

// The index's own findings (a malformed run, a type given twice, a type with
// flag bits set), or "" when it found none. `malformed` is the refusal of a
// malformed run.
inline std::string index_fault(const rtnl::attribute_index& ix, name_of names, const char* malformed)
{
    if (ix.malformed)
        return malformed;
    if (ix.repeated != 0)
        return names(ix.repeated) + " is given twice; the kernel reads only one";
    if (ix.flagged != 0) {
        char raw[8];
        std::snprintf(raw, sizeof raw, "0x%04x", ix.flagged_raw);
        return names(ix.flagged) + " carries flag bits (type " + raw + "), which the kernel masks off";
    }
    return {};
}

// The first of `fixed` that is there with another size than the kernel
// reads, or "" when each has its size.
template <size_t N>
std::string size_fault(const rtnl::attribute_index& ix, const sized (&fixed)[N], name_of names)
{
    for (const sized& s : fixed) {
        const rtnl::attribute a = ix.get(s.type);
        if (a.data != nullptr && a.len != s.size)
            return names(s.type) + " has " + std::to_string(a.len) + " bytes, where the kernel reads " +
                   std::to_string(s.size);
    }
    return {};
}

}  // namespace attribute_faults

#endif
