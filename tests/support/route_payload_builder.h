// SPDX-License-Identifier: MIT
// Hand-built route payloads for route_snapshot's tests: an rtmsg, then
// attributes (attribute_writer.h), each padded to 4 bytes, with RTA_MULTIPATH
// built from nexthops;
// and the version 1 snapshot file that earlier releases wrote.
#ifndef RODE_TEST_ROUTE_PAYLOAD_BUILDER_H
#define RODE_TEST_ROUTE_PAYLOAD_BUILDER_H

#include "attribute_writer.h"
#include "snapshot/file.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <linux/rtnetlink.h>
#include <vector>

namespace rode_test {

// Builds route payloads in memory, frames them as a version 1 snapshot file, and copies saved
// records so that a test can append to them. The constructor puts an rtmsg at the front of
// `bytes`; later calls rewrite that header in place or append an attribute behind it, in call
// order. Each returns the builder, so calls chain. The finished `bytes` of several builders, one
// vector per route, are what version_1_file takes.
struct payload_builder {
    std::vector<unsigned char> bytes;

    // Fields not set here stay zero: no flags, and scope 0, which is RT_SCOPE_UNIVERSE.
    explicit payload_builder(unsigned char dst_len, unsigned char family = AF_INET) : bytes(sizeof(rtmsg), 0)
    {
        rtmsg r{};
        r.rtm_family = family;
        r.rtm_dst_len = dst_len;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_BOOT;
        r.rtm_type = RTN_UNICAST;
        std::memcpy(bytes.data(), &r, sizeof r);
    }
    payload_builder& flags(uint32_t rtm_flags)
    {
        rtmsg r;
        std::memcpy(&r, bytes.data(), sizeof r);
        // Replaces the whole flag word, so a second call drops the flags of the first.
        r.rtm_flags = rtm_flags;
        std::memcpy(bytes.data(), &r, sizeof r);
        return *this;
    }
    payload_builder& attr(unsigned short type, const void* data, size_t len)
    {
        append_attribute(bytes, type, data, len);
        // The next attribute must start on a 4-byte boundary: a 1-byte value after its 4-byte
        // header makes 5 bytes, padded to 8.
        pad_to_4(bytes);
        return *this;
    }
    payload_builder& address(unsigned short type, const char* dotted)
    {
        in_addr a;
        inet_pton(AF_INET, dotted, &a);
        return attr(type, &a, 4);
    }
    payload_builder& address6(unsigned short type, const char* text)
    {
        in6_addr a;
        inet_pton(AF_INET6, text, &a);
        return attr(type, &a, 16);
    }
    // Stored in host byte order, unlike the addresses, which inet_pton leaves in network order.
    payload_builder& u32(unsigned short type, uint32_t value) { return attr(type, &value, 4); }

    using nexthop = rode_test::nexthop;
    // RTA_MULTIPATH with these nexthops.
    payload_builder& multipath(const std::vector<nexthop>& nexthops)
    {
        const std::vector<unsigned char> data = multipath_data<unsigned char>(nexthops);
        return attr(RTA_MULTIPATH, data.data(), data.size());
    }
};

// The version 1 file of these payloads: no interface names.
inline std::vector<unsigned char> version_1_file(const std::vector<std::vector<unsigned char>>& payloads)
{
    std::vector<unsigned char> out(snapshot_file::MAGIC, snapshot_file::MAGIC + sizeof snapshot_file::MAGIC);
    const auto put = [&](uint32_t v) {
        // Low byte first on any host: 0x01020304 becomes 04 03 02 01.
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<unsigned char>(v >> shift));
    };
    put(1);
    put(static_cast<uint32_t>(payloads.size()));
    for (const auto& p : payloads) {
        put(static_cast<uint32_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    // Must come last: the checksum covers all bytes before it, magic, version and count included,
    // and is computed before put appends to `out`.
    put(snapshot_file::crc32(out.data(), out.size()));
    return out;
}

// A copy of `saved`'s records with their names, to append crafted ones to.
inline snapshot_file::route_records copy_of(const snapshot_file::route_records& saved)
{
    snapshot_file::route_records out;
    out.family = saved.family;
    std::vector<snapshot_file::interface_name> names;
    for (size_t i = 0; i < saved.size(); ++i) {
        // assign drops the previous record's names, so one vector serves every record.
        names.assign(saved.interfaces(i).begin(), saved.interfaces(i).end());
        out.append(saved.payload(i), names);
    }
    return out;
}

}  // namespace rode_test

#endif
