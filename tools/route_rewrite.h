// SPDX-License-Identifier: MIT
// The copy of a saved route that restore sends: what the kernel accepts in a
// request, on this host's interfaces.
//   - Each saved interface index becomes the current index of its saved name
//     (a version 1 record has no names: its indexes are kept).
//   - The flags only the kernel sets on a route it reports are cleared in
//     rtm_flags and in every rtnh_flags: it refuses dead and linkdown in a
//     request, and offload or trap would claim hardware state.
//   - A route that uses a nexthop object (RTA_NH_ID) keeps only the object:
//     the expanded RTA_GATEWAY, RTA_OIF, RTA_VIA and RTA_MULTIPATH of the dump
//     are dropped, since a request may not carry both.
// Every other attribute is copied as it is.
#ifndef ROUTE_SNAPSHOT_ROUTE_REWRITE_H
#define ROUTE_SNAPSHOT_ROUTE_REWRITE_H

#include "snapshot_file.h"

#include <cstdint>
#include <functional>
#include <string>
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
    payload bytes;        // the copy to send; empty when `missing` is set
    std::string missing;  // a saved name no interface has now
    bool has_nhid = false;
    uint32_t nhid = 0;
    // One entry per interface of the copy; empty when indexes are kept.
    std::vector<mapped_interface> interfaces;
};

// The current index of the interface with this name, or 0 when there is none.
using index_lookup = std::function<uint32_t(const std::string& name)>;

// The copy of `saved` to send. With `by_name` false (a version 1 file) the
// indexes are kept and `index_of` is not called. Bytes from the first
// malformed attribute on are copied as they are, for the kernel to judge.
rewritten rewrite(const snapshot_file::record& saved, bool by_name, const index_lookup& index_of);

}  // namespace route_rewrite

#endif
