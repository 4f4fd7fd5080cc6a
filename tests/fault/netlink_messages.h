// SPDX-License-Identifier: MIT
// Builders for the netlink messages the fake kernel hands out:
//
//   nlmsghdr (16) | rtmsg (12) | rtattr | data | ...     route message
//   nlmsghdr (16) | int error                            end of dump
//   nlmsghdr (16) | int error | the request's nlmsghdr   error / acknowledgement
//
// Messages are unpadded byte strings; datagram() packs them as the kernel
// does, each one padded to a multiple of 4.
#ifndef RODE_TEST_NETLINK_MESSAGES_H
#define RODE_TEST_NETLINK_MESSAGES_H

#include "fake_kernel.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace netlink {

using fake_kernel::bytes;

// One route; an empty address leaves its attribute out.
struct route {
    std::string dst{};
    uint8_t prefix = 24;
    std::string gateway{};
    std::string prefsrc{};
    uint8_t type = RTN_UNICAST;
    uint8_t family = AF_INET;
};

// rtmsg and attributes: what a record's payload holds and add_route takes.
bytes route_payload(const route& r);
// RTM_NEWROUTE as a dump carries it.
bytes route_message(const route& r, uint16_t flags = NLM_F_MULTI);
// NLMSG_DONE whose payload carries the dump's error code.
bytes done_message(int32_t error = 0, uint16_t flags = NLM_F_MULTI);
// NLMSG_ERROR with `error` (0: an acknowledgement).
bytes error_message(int32_t error);
// Any message: a header of `type` and `flags` with nlmsg_len covering `payload`.
bytes custom_message(uint16_t type, uint16_t flags, const bytes& payload);
// The same message claiming `nlmsg_len` bytes, whatever it holds.
bytes with_length(bytes msg, uint32_t nlmsg_len);

// Messages back to back, each padded to a multiple of 4.
bytes datagram(std::initializer_list<bytes> messages);
// Raw bytes appended behind the last message.
bytes with_trailing(bytes datagram, const bytes& trailing);

// The dotted-decimal text of 10.a.b.0, for numbered routes.
std::string numbered_network(unsigned n);

// Reads the header at the start of `data`.
nlmsghdr header_of(const bytes& data);

}  // namespace netlink

#endif
