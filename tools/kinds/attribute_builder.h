// SPDX-License-Identifier: MIT
// Building a request payload: a family header, then rtattrs, each padded to
// 4 bytes, nests holding the rtattrs they close over.
#ifndef ROUTE_SNAPSHOT_ATTRIBUTE_BUILDER_H
#define ROUTE_SNAPSHOT_ATTRIBUTE_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <vector>

struct attribute_builder {
    std::vector<unsigned char> bytes;

    // The family header, copied as it is.
    template <typename Header>
    explicit attribute_builder(const Header& header)
        : bytes(reinterpret_cast<const unsigned char*>(&header),
                reinterpret_cast<const unsigned char*>(&header) + sizeof header)
    {}

    void put(uint16_t type, const void* data, size_t len)
    {
        const size_t at = bytes.size();
        bytes.resize(at + RTA_ALIGN(RTA_LENGTH(len)), 0);
        const rtattr head{static_cast<unsigned short>(RTA_LENGTH(len)), type};
        std::memcpy(bytes.data() + at, &head, sizeof head);
        if (len != 0)
            std::memcpy(bytes.data() + at + sizeof head, data, len);
    }
    template <typename T>
    void put_value(uint16_t type, T value)
    {
        put(type, &value, sizeof value);
    }
    void put_flag(uint16_t type) { put(type, nullptr, 0); }

    // Opens a nested attribute (NLA_F_NESTED set); returns where it starts.
    size_t begin_nest(uint16_t type)
    {
        const size_t at = bytes.size();
        put(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
        return at;
    }
    void end_nest(size_t at)
    {
        const auto len = static_cast<unsigned short>(bytes.size() - at);
        std::memcpy(bytes.data() + at, &len, sizeof len);
    }
};

#endif
