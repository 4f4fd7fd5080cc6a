// SPDX-License-Identifier: MIT
// Netlink message builders for the fault tests.
#include "netlink_messages.h"

#include "attribute_writer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace netlink {
namespace {

// One address attribute through the tests' one attribute writer; none for "".
void append_address(bytes& out, uint16_t type, const std::string& text)
{
    if (text.empty())
        return;
    const in_addr address = rode_test::ipv4(text);
    rode_test::append_attribute(out, type, &address, sizeof address);
    // An IPv4 attribute is 4 bytes of header and 4 of address, already aligned; the padding keeps
    // the next attribute on a multiple of 4 if the size ever changes.
    rode_test::pad_to_4(out);
}

}  // namespace

bytes route_payload(const route& r)
{
    rtmsg header{};
    header.rtm_family = r.family;
    header.rtm_dst_len = r.prefix;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_BOOT;
    // Without a gateway the destination is directly on the link; with one it is reached through a
    // router, hence universe scope.
    header.rtm_scope = r.gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    header.rtm_type = r.type;
    bytes out;
    // The rtmsg comes first, the attributes behind it. With a destination and a gateway the
    // payload is 12 + 8 + 8 = 28 bytes.
    rode_test::append_bytes(out, &header, sizeof header);
    append_address(out, RTA_DST, r.dst);
    append_address(out, RTA_GATEWAY, r.gateway);
    append_address(out, RTA_PREFSRC, r.prefsrc);
    return out;
}

bytes custom_message(uint16_t type, uint16_t flags, const bytes& payload)
{
    nlmsghdr header{};
    // The length is not rounded up: a payload of 3 bytes gives 19, and the message is 19 bytes
    // long.
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    bytes out(NLMSG_HDRLEN + payload.size());
    std::memcpy(out.data(), &header, sizeof header);
    // data() of an empty vector may be null, which memcpy must not be given even for a size of 0.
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
    rode_test::append_bytes(payload, &error, sizeof error);
    return custom_message(NLMSG_DONE, flags, payload);
}

bytes error_message(int32_t error)
{
    // Only the header of the refused or acknowledged request is echoed, so the whole message is 16
    // + 4 + 16 = 36 bytes.
    nlmsgerr body{};
    body.error = error;
    body.msg.nlmsg_len = NLMSG_HDRLEN;
    body.msg.nlmsg_type = RTM_NEWROUTE;
    body.msg.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
    bytes payload;
    rode_test::append_bytes(payload, &body, sizeof body);
    return custom_message(NLMSG_ERROR, error == 0 ? NLM_F_CAPPED : 0, payload);
}

bytes with_length(bytes msg, uint32_t nlmsg_len)
{
    // nlmsg_len is the header's first field, so the first four bytes are overwritten. The size of
    // msg itself stays the same, and it must hold at least those four.
    std::memcpy(msg.data(), &nlmsg_len, sizeof nlmsg_len);
    return msg;
}

bytes datagram(std::initializer_list<bytes> messages)
{
    bytes out;
    for (const bytes& m : messages) {
        rode_test::append_bytes(out, m.data(), m.size());
        rode_test::pad_to_4(out);
    }
    return out;
}

bytes with_trailing(bytes datagram, const bytes& trailing)
{
    rode_test::append_bytes(datagram, trailing.data(), trailing.size());
    return datagram;
}

std::string numbered_network(unsigned n)
{
    return "10." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff) + ".0";
}

nlmsghdr header_of(const bytes& data)
{
    nlmsghdr header{};
    // Data shorter than a header is copied as far as it goes; the remaining fields stay zero.
    std::memcpy(&header, data.data(), std::min(data.size(), sizeof header));
    return header;
}

}  // namespace netlink
