// SPDX-License-Identifier: MIT
// Attribute walking over saved payloads; the layout is drawn in route_payload.h.
#include "route_payload.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace route_payload {

namespace {

// One well-formed attribute after another; stops at the first that is not.
struct attr_walk {
    const unsigned char* at;
    size_t left;

    bool next(uint16_t& type, const unsigned char*& data, size_t& data_len)
    {
        if (left < sizeof(rtattr))
            return false;
        rtattr head;
        std::memcpy(&head, at, sizeof head);
        if (head.rta_len < sizeof(rtattr) || head.rta_len > left)
            return false;
        type = head.rta_type;
        data = at + sizeof(rtattr);
        data_len = head.rta_len - sizeof(rtattr);
        const size_t step = RTA_ALIGN(head.rta_len);
        at += step < left ? step : left;
        left -= step < left ? step : left;
        return true;
    }
};

attr_walk route_attributes(const unsigned char* payload, size_t len)
{
    if (len < sizeof(rtmsg))
        return {payload, 0};
    return {payload + sizeof(rtmsg), len - sizeof(rtmsg)};
}

// Calls `each(ifindex, attributes)` for every well-formed nexthop.
template <typename F>
void for_each_nexthop(const unsigned char* data, size_t len, F each)
{
    while (len >= sizeof(rtnexthop)) {
        rtnexthop nh;
        std::memcpy(&nh, data, sizeof nh);
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > len)
            return;
        each(nh.rtnh_ifindex, attr_walk{data + sizeof(rtnexthop), nh.rtnh_len - sizeof(rtnexthop)});
        const size_t step = RTNH_ALIGN(nh.rtnh_len);
        if (step >= len)
            return;
        data += step;
        len -= step;
    }
}

std::string ipv4(const unsigned char* data, size_t len)
{
    if (len < 4)
        return "?";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, data, text, sizeof text);
    return text;
}

uint32_t u32(const unsigned char* data, size_t len)
{
    uint32_t value = 0;
    if (len >= 4)
        std::memcpy(&value, data, 4);
    return value;
}

std::string interface(int index)
{
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(index), name) != nullptr)
        return name;
    return "if" + std::to_string(index);
}

}  // namespace

bool needs_gateway(const unsigned char* payload, size_t len)
{
    attr_walk walk = route_attributes(payload, len);
    uint16_t type;
    const unsigned char* data;
    size_t data_len;
    bool gateway = false;
    while (walk.next(type, data, data_len)) {
        if (type == RTA_GATEWAY || type == RTA_VIA || type == RTA_NH_ID)
            gateway = true;
        if (type == RTA_MULTIPATH)
            for_each_nexthop(data, data_len, [&](int, attr_walk nh) {
                uint16_t nh_type;
                const unsigned char* nh_data;
                size_t nh_len;
                while (nh.next(nh_type, nh_data, nh_len))
                    if (nh_type == RTA_GATEWAY || nh_type == RTA_VIA)
                        gateway = true;
            });
    }
    return gateway;
}

std::string describe(const unsigned char* payload, size_t len)
{
    if (len < sizeof(rtmsg))
        return "(not a route)";
    rtmsg header;
    std::memcpy(&header, payload, sizeof header);

    std::string dst = "0.0.0.0", via, dev, src, nexthops;
    uint32_t table = header.rtm_table, metric = 0;
    bool has_metric = false;
    attr_walk walk = route_attributes(payload, len);
    uint16_t type;
    const unsigned char* data;
    size_t data_len;
    while (walk.next(type, data, data_len)) {
        switch (type) {
        case RTA_DST: dst = ipv4(data, data_len); break;
        case RTA_GATEWAY: via = ipv4(data, data_len); break;
        case RTA_OIF: dev = interface(static_cast<int>(u32(data, data_len))); break;
        case RTA_PREFSRC: src = ipv4(data, data_len); break;
        case RTA_TABLE: table = u32(data, data_len); break;
        case RTA_PRIORITY:
            metric = u32(data, data_len);
            has_metric = true;
            break;
        case RTA_MULTIPATH:
            for_each_nexthop(data, data_len, [&](int ifindex, attr_walk nh) {
                nexthops += " nexthop";
                uint16_t nh_type;
                const unsigned char* nh_data;
                size_t nh_len;
                while (nh.next(nh_type, nh_data, nh_len))
                    if (nh_type == RTA_GATEWAY)
                        nexthops += " via " + ipv4(nh_data, nh_len);
                nexthops += " dev " + interface(ifindex);
            });
            break;
        default: break;
        }
    }

    std::string text =
        header.rtm_dst_len == 0 && dst == "0.0.0.0" ? "default" : dst + "/" + std::to_string(header.rtm_dst_len);
    if (!via.empty())
        text += " via " + via;
    if (!dev.empty())
        text += " dev " + dev;
    if (!src.empty())
        text += " src " + src;
    if (table != RT_TABLE_MAIN)
        text += " table " + std::to_string(table);
    if (has_metric)
        text += " metric " + std::to_string(metric);
    return text + nexthops;
}

}  // namespace route_payload
