// SPDX-License-Identifier: MIT
// Nexthop objects (`ip nexthop`): decoding a saved or dumped RTM_NEWNEXTHOP
// payload as the kernel reads it, its wording as `ip nexthop show` prints
// it, JSON, comparison in diff's words, and the request that creates it
// again. No I/O.
//
//   nhmsg (8) | rtattr NHA_ID u32 | NHA_OIF u32 | NHA_GATEWAY (4 or 16) | ...
//   NHA_GROUP data: nexthop_grp (8: id u32, weight-1 u8, weight-1 >> 8 u8, 0 u16) ...
//   NHA_RES_GROUP data: rtattr NHA_RES_GROUP_BUCKETS u16 | _IDLE_TIMER u32 | _UNBALANCED_TIMER u32 | ...
#ifndef ROUTE_SNAPSHOT_NEXTHOP_OBJECT_H
#define ROUTE_SNAPSHOT_NEXTHOP_OBJECT_H

#include "kinds/difference.h"
#include "kinds/interfaces.h"
#include "kinds/kind.h"
#include "text/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <linux/rtnetlink.h>
#include <string>
#include <string_view>
#include <vector>

namespace nexthop_object {

// One member of a group; weights run from 1 to 65536 (the kernel keeps
// weight - 1, in the nexthop_grp's weight byte and, above 256, the byte
// after it).
struct member {
    uint32_t id = 0;
    uint32_t weight = 1;
    friend bool operator==(const member&, const member&) = default;
};

using kinds::request;
using kinds::unknown_attribute;

struct object {
    uint8_t family = 0;    // AF_INET, AF_INET6; AF_UNSPEC for a group
    uint8_t scope = 0;     // as the kernel reports it (it derives it)
    uint8_t protocol = 0;  // nh_protocol
    uint32_t flags = 0;    // nh_flags (RTNH_F_*)
    uint32_t id = 0;

    uint32_t oif = 0;            // NHA_OIF, 0 when none
    std::string device;          // the raw name of that interface, "" when unknown
    uint8_t gateway_family = 0;  // AF_INET or AF_INET6, 0 when no NHA_GATEWAY
    unsigned char gateway[16] = {};
    bool blackhole = false;  // NHA_BLACKHOLE
    bool fdb = false;        // NHA_FDB

    bool is_group = false;  // NHA_GROUP
    std::vector<member> group;
    bool has_group_type = false;
    uint16_t group_type = 0;  // NEXTHOP_GRP_TYPE_MPATH or _RES

    // NHA_RES_GROUP: a resilient group's buckets and timers (clock_t, in
    // hundredths of a second). unbalanced_time is the kernel's running
    // state: shown, never compared or sent.
    bool resilient = false;
    bool has_buckets = false, has_idle_timer = false, has_unbalanced_timer = false, has_unbalanced_time = false;
    uint16_t buckets = 0;
    uint32_t idle_timer = 0;
    uint32_t unbalanced_timer = 0;
    uint64_t unbalanced_time = 0;

    bool has_encap = false;  // NHA_ENCAP_TYPE with NHA_ENCAP
    uint16_t encap_type = 0;
    std::vector<unsigned char> encap;  // NHA_ENCAP's data

    bool has_hw_stats = false;  // NHA_HW_STATS_ENABLE of a group
    uint32_t hw_stats = 0;

    std::vector<unknown_attribute> unknown;
};

using decoded = kinds::decoded<object>;

// The one flag a request sets; every other is the kernel's report of the
// object's state (dead, linkdown, offload, trap, ...), which a request never
// carries and a saved object is read without.
inline constexpr uint32_t REQUEST_FLAGS = RTNH_F_ONLINK;

// Decodes an nhmsg payload. Refuses, naming the attribute, what the kernel
// would read differently from what this tool prints: a malformed attribute
// or one that runs outside its parent, a repeated one, a flag bit on one
// the kernel reads flat, an attribute shorter than its type, a gateway of
// the wrong size, a group whose length is not whole entries. `names` names
// NHA_OIF.
decoded decode(const unsigned char* payload, size_t len, const interfaces::names& names);

// The kinds of object, for messages and the README's list.
// "group", "resilient group", "blackhole", "fdb", "gateway", "device".
std::string_view kind(const object& o);

// The object as `ip nexthop show` prints it (without the trailing space):
//   "id 1 via 192.0.2.2 dev v0 scope link",
//   "id 4 blackhole", "id 6 group 1,2/3",
//   "id 8 group 1/7,3 type resilient buckets 32 idle_timer 100 unbalanced_timer 200 unbalanced_time 0",
//   "id 9 via 192.0.2.5 scope link fdb", "id 13 via 192.0.2.7 dev v0 scope link proto static",
//   "id 20 encap ip id 5 src 0.0.0.0 dst 198.51.100.1 ttl 3 tos 0 via 192.0.2.2 dev v0 scope link".
// Interface names are raw (the text output escapes the line for the
// terminal, the JSON output by JSON's rules); an interface without a name
// shows as "if<index>".
std::string text(const object& o);

// One JSON object with the keys and shapes of `ip -d -j nexthop show`:
// id, group [{id, weight (when not 1)}], type, resilient_args {buckets,
// idle_timer, unbalanced_timer, unbalanced_time}, encap and encap_args,
// gateway, dev (and dev_hex beside it when the name is not UTF-8), scope,
// blackhole (null), protocol, flags [...], fdb (null).
void put_json(json_output::writer& out, const object& o);

// What differs between a saved object and a live one of the same id, in
// diff's words; empty when they are the same object. Interfaces compare by
// name, and what only the kernel sets (scope, dead, linkdown, offload, the
// resilient group's running unbalanced time) is no difference.
std::vector<field_difference> compare(const object& file, const object& live);

// The request payload (nhmsg and attributes) of RTM_NEWNEXTHOP that creates
// the object again, with its interface taken by name from `index_of`
// (0: no such interface here). `error` says why there is none: "no
// interface NAME", an attribute this tool does not know.
request creation_request(const object& o, const interfaces::indexes& index_of);

// The order in which to create them: every object that is not a group, in
// the order given, then the groups, so that each group comes after its
// members (the kernel makes no group of groups).
std::vector<size_t> creation_order(const std::vector<object>& objects);

// The object's operations in the shape every kind gives (kinds/kind.h).
extern const kinds::shape<object> shape;

}  // namespace nexthop_object

#endif
