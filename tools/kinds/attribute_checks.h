// SPDX-License-Identifier: MIT
// Why the kernel would not read a saved record's attributes as they stand,
// in the words of a refusal: for the readers of nexthop objects and rules,
// which check their attribute index the same way before they read it, and
// the one rule of an attribute's size, for them and for routes.
#ifndef ROUTE_SNAPSHOT_ATTRIBUTE_FAULTS_H
#define ROUTE_SNAPSHOT_ATTRIBUTE_FAULTS_H

#include "netlink/netlink.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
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

// How the kernel takes the size of an attribute it reads: exactly, as its
// strict policies for nexthop objects and rules have it, or at least, as
// it reads a route's.
enum class size_rule { exact, at_least };

// The first of `fixed` that is there with a size the kernel would not read
// under `rule`, or "" when each has its size. `whose` follows the name
// (" of nexthop 2").
inline std::string size_fault(const rtnl::attribute_index& ix, std::span<const sized> fixed, name_of names,
                              size_rule rule, const char* whose = "")
{
    for (const sized& s : fixed) {
        const rtnl::attribute a = ix.get(s.type);
        if (a.data != nullptr && (rule == size_rule::exact ? a.len != s.size : a.len < s.size))
            return names(s.type) + whose + " has " + std::to_string(a.len) + " bytes, where the kernel reads " +
                   std::to_string(s.size);
    }
    return {};
}

}  // namespace attribute_faults

#endif
