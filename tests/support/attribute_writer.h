// SPDX-License-Identifier: MIT
// The one writer of route attributes for every test that builds a route by
// hand: the unit tests' payload_builder and route_message, the kernel tests'
// route_request and the fault tests' route_payload are faces of it.
//
//   rtattr (4) | data | padding to 4 | rtattr (4) | data ...
//
// Bytes are appended by growing the vector and copying into it: gcc 12 at
// -O3 takes vector::insert of a struct's bytes for a write out of bounds.
#ifndef RODE_TEST_ATTRIBUTE_WRITER_H
#define RODE_TEST_ATTRIBUTE_WRITER_H

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace rode_test {

template <typename Byte>
void append_bytes(std::vector<Byte>& out, const void* data, size_t len)
{
    static_assert(sizeof(Byte) == 1);
    const size_t at = out.size();
    out.resize(at + len);
    if (len != 0)
        std::memcpy(out.data() + at, data, len);
}

// Zeros up to the next multiple of 4, where the next attribute starts.
template <typename Byte>
void pad_to_4(std::vector<Byte>& out)
{
    out.resize(RTA_ALIGN(out.size()), 0);
}

// One attribute: the run padded to 4 first, then its header and `len` bytes
// of data, unpadded (pad_to_4 after the last one for a whole payload).
template <typename Byte>
void append_attribute(std::vector<Byte>& out, uint16_t type, const void* data, size_t len)
{
    pad_to_4(out);
    const rtattr header{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    append_bytes(out, &header, sizeof header);
    append_bytes(out, data, len);
}

// The four bytes of a dotted-decimal IPv4 address.
inline in_addr ipv4(const std::string& dotted)
{
    in_addr address{};
    if (inet_pton(AF_INET, dotted.c_str(), &address) != 1)
        throw std::invalid_argument("not an IPv4 address: " + dotted);
    return address;
}

// One nexthop of RTA_MULTIPATH.
struct nexthop {
    const char* gateway = "";  // "" for none
    int ifindex = 1;
    unsigned char flags = 0;
};

// The data of RTA_MULTIPATH with these nexthops, each an rtnexthop and its
// RTA_GATEWAY.
template <typename Byte>
std::vector<Byte> multipath_data(const std::vector<nexthop>& nexthops)
{
    std::vector<Byte> data;
    for (const nexthop& n : nexthops) {
        std::vector<Byte> one(sizeof(rtnexthop), 0);
        if (*n.gateway != '\0') {
            const in_addr gateway = ipv4(n.gateway);
            append_attribute(one, RTA_GATEWAY, &gateway, sizeof gateway);
        }
        pad_to_4(one);
        const rtnexthop head{static_cast<unsigned short>(one.size()), n.flags, 0, n.ifindex};
        std::memcpy(one.data(), &head, sizeof head);
        append_bytes(data, one.data(), one.size());
    }
    return data;
}

}  // namespace rode_test

#endif
