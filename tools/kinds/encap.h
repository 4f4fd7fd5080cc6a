// SPDX-License-Identifier: MIT
// The contents of a lightweight tunnel encap (RTA_ENCAP of a route or a
// route's nexthop, NHA_ENCAP of a nexthop object) in the words of `ip`, in
// JSON, and checked as the kernel reads it. Knows nothing about where the
// encap sits.
//
//   encap type (u16, RTA_ENCAP_TYPE / NHA_ENCAP_TYPE)
//   encap data: rtattr (LWTUNNEL_IP_ID u64 be, _DST, _SRC, _TTL u8, _TOS u8, _FLAGS u16) ...
#ifndef ROUTE_SNAPSHOT_LWT_ENCAP_H
#define ROUTE_SNAPSHOT_LWT_ENCAP_H

#include "text/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lwt_encap {

// "mpls", "ip", "ila", "ip6", "seg6", "bpf", "seg6local", "rpl", "ioam6",
// "xfrm" as ip names them, else the number.
std::string type_name(uint16_t type);

// The encap as `ip` prints it after "encap ": "ip id 5 src 0.0.0.0 dst
// 198.51.100.1 ttl 3 tos 0", "ip6 id 0 src :: dst 2001:db8::9 hoplimit 0
// tc 0", "mpls 100/200 ttl 4". The ip and ip6 kinds give every field as the
// kernel holds it, a field the data leaves out as the 0 the kernel fills in
// (as it dumps them all). The kinds this tool does not decode show their
// data as hex: "seg6 hex 0c0001...".
std::string words(uint16_t type, const unsigned char* data, size_t len);

// Writes the key "encap" (the type's name, as ip -j does) and the key
// "encap_args", an object of the decoded fields ("id", "src", "dst", "ttl",
// "tos", "hoplimit", "tc", "flags", "labels"), or {"hex": ...} for a kind
// that is not decoded.
void put_json(json_output::writer& out, uint16_t type, const unsigned char* data, size_t len);

// The fields the kernel fills in and dumps first for the ip and ip6 kinds,
// in its order: id, dst, src, tos (tc), ttl (hoplimit), flags. True when
// the data begins with exactly these, each of the kernel's size, or is of
// another kind: then the kernel dumps it as it stands.
bool kernel_shaped(uint16_t type, const unsigned char* data, size_t len);

// Appends the data as the kernel dumps it once it has taken it: for the ip
// and ip6 kinds those fields in its order, each the data's or the 0 the
// kernel fills in, then the data's other attributes as they stand; for
// another kind the data unchanged.
void append_kernel_shaped(uint16_t type, const unsigned char* data, size_t len, std::vector<unsigned char>& out);

// "" when the kernel reads the data as words() describes it, else what it
// would read differently: a malformed or repeated attribute, a flag bit on
// an attribute read flat.
std::string check(uint16_t type, const unsigned char* data, size_t len);

}  // namespace lwt_encap

#endif
