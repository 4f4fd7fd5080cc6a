// SPDX-License-Identifier: MIT
// The copy of a saved route that restore sends: what the kernel accepts in a
// request, on this host's interfaces.
//   - Each saved interface index becomes the current index of its saved name
//     (a version 1 record has no names: its indexes are kept).
//   - The flags only the kernel sets on a route it reports are cleared in
//     rtm_flags and in every rtnh_flags: it refuses dead and linkdown in a
//     request, and offload or trap would claim hardware state; so are
//     notify and pervasive, which it drops.
//   - A route that uses a nexthop object (RTA_NH_ID) keeps only the object:
//     what the dump expands from it (RTA_GATEWAY, RTA_OIF, RTA_VIA,
//     RTA_MULTIPATH, and the object's RTA_ENCAP with RTA_ENCAP_TYPE) is
//     dropped, since a request may not carry both, and so is the onlink
//     flag the object lends it.
// Every other attribute is copied as it is.
#ifndef ROUTE_SNAPSHOT_ROUTE_REWRITE_H
#define ROUTE_SNAPSHOT_ROUTE_REWRITE_H

#include "kinds/interfaces.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace route_rewrite {

using payload = std::vector<unsigned char>;

// How one interface of the sent copy was found.
struct mapped_interface {
    uint32_t saved = 0;    // the index in the saved payload
    uint32_t current = 0;  // the index it has now
    std::string name;      // its saved name
};

struct rewritten {
    std::string missing;  // a saved name no interface has now; nothing was appended
    bool has_nhid = false;
    uint32_t nhid = 0;
    // One entry per interface of the copy; empty when indexes are kept.
    std::vector<mapped_interface> interfaces;
};

// One interface index of a saved payload and the name it was saved with.
struct saved_interface {
    uint32_t index = 0;
    std::string_view name;
};

// Appends the copy of `saved` (rtmsg and attributes) to `out`. `names` are
// the saved payload's interfaces, each index once in the order they first
// appear (as a snapshot record lists them). With `by_name` false (a version 1
// file) the indexes are kept and `index_of` is not called. Bytes from the
// first malformed attribute on are copied as they are, for the kernel to
// judge. When a saved name has no interface now, `missing` names it and
// `out` is left as it was. Linear in the payload's size, whatever the number
// of nexthops.
rewritten rewrite(std::span<const unsigned char> saved, std::span<const saved_interface> names, bool by_name,
                  const interfaces::indexes& index_of, payload& out);

}  // namespace route_rewrite

#endif
