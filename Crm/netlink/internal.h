// SPDX-License-Identifier: MIT
// What the layer's units share and its users never see.
#ifndef RODE_NETLINK_INTERNAL_H
#define RODE_NETLINK_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace rtnl {

// Reserves `count` consecutive sequence numbers (modulo 2^32, 0 never the
// first) and returns the first.
uint32_t take_sequence_numbers(uint32_t count);

// One receive (retried as receive() does) of the next datagram into
// `buffer`. Returns the byte count, with the sender's port id in *sender and
// whether the datagram was longer than the buffer in *truncated, or -errno.
int receive_datagram(int fd, void* buffer, size_t size, uint32_t* sender, bool* truncated);

}  // namespace rtnl

#endif
