// SPDX-License-Identifier: MIT
// A scripted routing netlink socket for the socket-level fuzz targets: a
// script of datagrams (see datagram_script.h) played through the fake kernel
// of the fault tests (tests/support/fake_kernel.h), which defines the socket
// calls, so the library's calls in this binary reach the script instead of
// the kernel. Every other descriptor passes through to the system.
//
// Like the kernel, the fake answers an acknowledged NLMSG_NOOP request by
// itself, with an acknowledgement of its sequence number, queued after a
// given number of the script's events.
#ifndef RODE_FUZZ_FAKE_NETLINK_H
#define RODE_FUZZ_FAKE_NETLINK_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake_netlink {

// The set-up step that fails; noop_unanswered leaves a no-op request without
// its answer.
enum class setup_failure { none, socket, bind, connect, send, noop_unanswered };

// Queues the datagrams of a script for the next socket, which fails at the
// given step; the answer to a no-op request goes behind the first
// `noop_answer_after` events still queued. Once the queue is empty every
// receive fails with ENOBUFS (a real socket would block).
void load(const uint8_t* script, size_t size, setup_failure failure = setup_failure::none,
          size_t noop_answer_after = 0);

// Frees what the script holds, so that a run ends with every allocation of
// its own released (libFuzzer looks for leaks when the counts differ).
void release();

// Aborts unless every socket the library opened since load() was closed
// exactly once.
void check_all_closed();

// The last datagram that a taking receive delivered, and whether the kernel
// sent it; null before the first.
const std::vector<uint8_t>* last_taken(bool* from_kernel);

}  // namespace fake_netlink

#endif
