// SPDX-License-Identifier: MIT
// Policy rules (`ip rule`): decoding a saved or dumped RTM_NEWRULE payload
// as the kernel reads it, its wording as `ip rule show` prints it, JSON,
// comparison in diff's words, matching a saved list against a live one,
// and the request that adds a rule again. No I/O.
//
//   fib_rule_hdr (12: family, dst_len, src_len, tos, table, res1, res2, action, flags u32)
//   | rtattr FRA_PRIORITY u32 | FRA_SRC | FRA_IIFNAME "name\0" | FRA_UID_RANGE {start, end} u32 | ...
#ifndef ROUTE_SNAPSHOT_POLICY_RULE_H
#define ROUTE_SNAPSHOT_POLICY_RULE_H

#include "kinds/difference.h"
#include "kinds/kind.h"
#include "text/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace policy_rule {

using kinds::request;
using kinds::unknown_attribute;

// A port range of FRA_SPORT_RANGE / FRA_DPORT_RANGE, with the mask of the
// kernels that match ports under a mask (0xffff when none is given).
struct port_match {
    bool present = false;
    uint16_t start = 0, end = 0;
    bool has_mask = false;
    uint16_t mask = 0xffff;
    friend bool operator==(const port_match&, const port_match&) = default;
};

// Every field of a rule. The `has_` flags say what the payload held, for
// the wording; the values are what the kernel uses (a field it leaves
// unset reads as the kernel's default: priority 0, fwmask all ones where a
// fwmark is set, no suppression as -1).
struct rule {
    uint8_t family = 0;
    uint8_t dst_len = 0, src_len = 0;
    uint8_t tos = 0;     // the header's tos, which `ip rule` calls tos or dsfield
    uint8_t action = 0;  // FR_ACT_*, or RTN_NAT (10) for a nat rule
    uint32_t flags = 0;  // FIB_RULE_*: only FIB_RULE_INVERT is the rule's own
    uint32_t table = 0;  // FRA_TABLE, else the header's table

    uint32_t priority = 0;
    bool has_src = false, has_dst = false;
    unsigned char src[16] = {}, dst[16] = {};
    bool has_iif = false, has_oif = false;
    std::string iif, oif;  // raw names
    bool has_fwmark = false, has_fwmask = false;
    uint32_t fwmark = 0, fwmask = 0;
    bool has_goto = false;
    uint32_t goto_target = 0;
    bool has_flow = false;
    uint32_t flow = 0;  // realms: from << 16 | to
    bool has_tun_id = false;
    uint64_t tun_id = 0;  // host order
    uint32_t suppress_prefixlen = 0xffffffff;
    uint32_t suppress_ifgroup = 0xffffffff;
    bool has_l3mdev = false;
    uint8_t l3mdev = 0;
    bool has_uid_range = false;
    uint32_t uid_start = 0, uid_end = 0;
    bool has_protocol = false;
    uint8_t protocol = 0;
    bool has_ip_proto = false;
    uint8_t ip_proto = 0;
    port_match sport, dport;
    bool has_dscp = false;
    uint8_t dscp = 0;
    bool has_dscp_mask = false;
    uint8_t dscp_mask = 0x3f;

    std::vector<unknown_attribute> unknown;
};

using decoded = kinds::decoded<rule>;

// Decodes a fib_rule_hdr payload of an IPv4 or IPv6 rule. Refuses, naming
// the attribute, what the kernel would read differently from what this
// tool prints: a malformed or repeated attribute, a flag bit on an
// attribute, an attribute of the wrong size, an interface name the kernel
// could not hold or with bytes after its terminator.
decoded decode(const unsigned char* payload, size_t len);

// The rule's selectors and action as `ip rule show` prints them after the
// priority: "from all lookup main", "not from all fwmark 0xca6c lookup
// 51820", "from 10.0.0.0/8 iif v0 [detached] uidrange 100-200 ipproto tcp
// sport 1000-2000 dport 80 lookup 100 proto static", "from all blackhole",
// "from all lookup main masquerade". Names raw: the text output escapes the
// line for the terminal (text_escape), the JSON output by JSON's rules.
std::string words(const rule& r);

// The whole line as `ip rule show` prints it, for the terminal: "32766:\tfrom
// all lookup main", the words escaped with text_escape (the tab stays).
std::string text(const rule& r);

// One JSON object with the keys and shapes of `ip -d -j rule show`:
// priority, not, src, srclen, dst, dstlen, tos, fwmark, fwmask, iif (and
// iif_hex where the name is not UTF-8), iif_detached, oif, oif_detached,
// l3mdev, uid_start, uid_end, ipproto, sport / sport_start, sport_end,
// dport / ..., tun_id, table, suppress_prefixlen, suppress_ifgroup,
// flow_from, flow_to, masquerade, goto, unresolved, nop, action, protocol.
void put_json(json_output::writer& out, const rule& r);

// True when restoring it cannot make it as it was made: the kernel keeps no
// address of a nat rule.
bool inexact(const rule& r);

// What differs between two rules, in diff's words; empty when they are the
// same rule (the flags only the kernel sets, such as detached and
// unresolved, are no difference).
std::vector<field_difference> compare(const rule& file, const rule& live);

inline bool same(const rule& a, const rule& b)
{
    return compare(a, b).empty();
}

// Saved rules against live ones by priority (see kinds::match).
using kinds::matching;
matching match(const std::vector<rule>& file, const std::vector<rule>& live);

// The request payload (fib_rule_hdr and attributes) of RTM_NEWRULE that
// adds the rule again, its priority always given so that the kernel picks
// none of its own. `error` says why there is none (an attribute this tool
// does not know).
request creation_request(const rule& r);

// The order in which to add them: by priority, rules of one priority in
// the order given (the kernel puts a new rule after those of its priority).
std::vector<size_t> creation_order(const std::vector<rule>& rules);

// The rule's operations in the shape every kind gives (kinds/kind.h).
extern const kinds::shape<rule> shape;
// The same operations for IPv6 rules, whose items diff and restore name
// "inet6 rule 100: ...": their words alone may be an IPv4 rule's.
extern const kinds::shape<rule> shape6;

}  // namespace policy_rule

#endif
