// SPDX-License-Identifier: MIT
// Netlink message builders for the fault tests.
#include "netlink_messages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace netlink {
namespace {

// Grown, then copied into: gcc 12 at -O3 takes vector::insert of a struct's
// bytes at the end of an empty vector for a write past it (-Wstringop-overflow).
template <typename T>
void append(bytes& out, const T& value)
{
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

void pad(bytes& out)
{
    out.resize(NLMSG_ALIGN(out.size()), 0);
}

void append_address(bytes& out, uint16_t type, const std::string& text)
{
    if (text.empty())
        return;
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw std::invalid_argument("not an IPv4 address: " + text);
    const rtattr header{static_cast<unsigned short>(RTA_LENGTH(sizeof address)), type};
    append(out, header);
    append(out, address);
}

}  // namespace

bytes route_payload(const route& r)
{
    rtmsg header{};
    header.rtm_family = r.family;
    header.rtm_dst_len = r.prefix;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_BOOT;
    header.rtm_scope = r.gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    header.rtm_type = r.type;
    bytes out;
    append(out, header);
    append_address(out, RTA_DST, r.dst);
    append_address(out, RTA_GATEWAY, r.gateway);
    append_address(out, RTA_PREFSRC, r.prefsrc);
    return out;
}

bytes custom_message(uint16_t type, uint16_t flags, const bytes& payload)
{
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    bytes out(NLMSG_HDRLEN + payload.size());
    std::memcpy(out.data(), &header, sizeof header);
    if (!payload.empty())
        std::memcpy(out.data() + NLMSG_HDRLEN, payload.data(), payload.size());
    return out;
}

bytes route_message(const route& r, uint16_t flags)
{
    return custom_message(RTM_NEWROUTE, flags, route_payload(r));
}

bytes done_message(int32_t error, uint16_t flags)
{
    bytes payload;
    append(payload, error);
    return custom_message(NLMSG_DONE, flags, payload);
}

bytes error_message(int32_t error)
{
    nlmsgerr body{};
    body.error = error;
    body.msg.nlmsg_len = NLMSG_HDRLEN;
    body.msg.nlmsg_type = RTM_NEWROUTE;
    body.msg.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
    bytes payload;
    append(payload, body);
    return custom_message(NLMSG_ERROR, error == 0 ? NLM_F_CAPPED : 0, payload);
}

bytes with_length(bytes msg, uint32_t nlmsg_len)
{
    std::memcpy(msg.data(), &nlmsg_len, sizeof nlmsg_len);
    return msg;
}

bytes datagram(std::initializer_list<bytes> messages)
{
    bytes out;
    for (const bytes& m : messages) {
        out.insert(out.end(), m.begin(), m.end());
        pad(out);
    }
    return out;
}

bytes with_trailing(bytes datagram, const bytes& trailing)
{
    datagram.insert(datagram.end(), trailing.begin(), trailing.end());
    return datagram;
}

std::string numbered_network(unsigned n)
{
    return "10." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff) + ".0";
}

nlmsghdr header_of(const bytes& data)
{
    nlmsghdr header{};
    std::memcpy(&header, data.data(), std::min(data.size(), sizeof header));
    return header;
}

}  // namespace netlink
