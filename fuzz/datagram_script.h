// SPDX-License-Identifier: MIT
// The byte format in which the socket-level fuzz targets receive a sequence of
// datagrams, shared by the scripted socket (fake_netlink.cpp) and the seed
// capture (capture_seeds.cpp):
//
//   script := event*
//   event  := control:u8 [ length:u16 little-endian  bytes[length] ]
//
//   control bit 0  the datagram comes from another process (sender port id 4242)
//   control bit 1  no datagram: the receive fails with ERRORS[control >> 4 & 7];
//                  no length and no bytes follow
//   control bit 2  the datagram's first taking (non-peeking) receive fails with
//                  ERRORS[control >> 4 & 7]; the datagram stays queued
//
// A length beyond the end of the input is cut to what is left.
#ifndef RODE_FUZZ_DATAGRAM_SCRIPT_H
#define RODE_FUZZ_DATAGRAM_SCRIPT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace datagram_script {

inline constexpr uint8_t FOREIGN = 1u << 0;
inline constexpr uint8_t RECEIVE_FAILS = 1u << 1;
inline constexpr uint8_t TAKE_FAILS_ONCE = 1u << 2;
inline constexpr uint32_t FOREIGN_PORT_ID = 4242;
inline constexpr int ERRORS[8] = {EINTR, EAGAIN, ENOBUFS, ENOMEM, EBADF, ECONNREFUSED, EINVAL, EINTR};

struct event {
    bool receive_fails = false;  // the receive fails with `error`, nothing is queued
    bool foreign = false;
    bool take_fails_once = false;
    int error = 0;
    std::vector<uint8_t> bytes;
};

inline std::vector<event> decode(const uint8_t* data, size_t size)
{
    std::vector<event> events;
    size_t at = 0;
    while (at < size) {
        const uint8_t control = data[at++];
        event e;
        e.foreign = (control & FOREIGN) != 0;
        e.receive_fails = (control & RECEIVE_FAILS) != 0;
        e.take_fails_once = (control & TAKE_FAILS_ONCE) != 0;
        e.error = ERRORS[(control >> 4) & 7];
        if (!e.receive_fails) {
            size_t length = 0;
            if (at < size)
                length = data[at++];
            if (at < size)
                length |= static_cast<size_t>(data[at++]) << 8;
            if (length > size - at)
                length = size - at;
            e.bytes.assign(data + at, data + at + length);
            at += length;
        }
        events.push_back(std::move(e));
    }
    return events;
}

// Appends one datagram (at most 65535 bytes) as an event.
inline void append_datagram(std::vector<uint8_t>& script, const void* bytes, size_t length, bool foreign)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    script.push_back(foreign ? FOREIGN : 0);
    script.push_back(static_cast<uint8_t>(length & 0xff));
    script.push_back(static_cast<uint8_t>(length >> 8));
    script.insert(script.end(), p, p + length);
}

}  // namespace datagram_script

#endif
