// SPDX-License-Identifier: MIT
// A scripted stand-in for the kernel's side of a routing netlink socket, and
// for the allocator as the library sees it: the one fake kernel of the fault
// tests and of the socket-level fuzz targets.
//
// The binary that links it defines socket, bind, connect, getsockopt, send, sendmsg,
// recv, recvmsg, poll and close (and, without AddressSanitizer, malloc, calloc and
// free), so the library's calls land here. While a script is running (between
// start() and stop()), socket() hands out FAKE_FD, which the real close never
// sees; every call on it follows the script and is recorded. Calls on any
// other descriptor, and every call outside a script, go to the real functions.
//
// Like the kernel, the script answers an acknowledged NLMSG_NOOP request by
// itself: the acknowledgement (with the request's sequence number) is queued
// behind the datagrams queued with queue_ahead_of_noop_answer and ahead of
// all others.
//
// Allocation is scripted and recorded only for calls made from the shared
// library's own code (told apart by return address), so gtest and the fake
// itself allocate freely; where the library's code is linked into the binary
// itself (the fuzz targets), nothing is recorded.
//
// What the library does that no kernel would let it (receive from an empty
// queue, wait in recv) goes to report(), which the binary defines: a test
// failure in the fault tests, an abort in the fuzz targets.
#ifndef RODE_TEST_FAKE_KERNEL_H
#define RODE_TEST_FAKE_KERNEL_H

#include <sys/socket.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define RODE_FAKE_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RODE_FAKE_ALLOCATOR 0
#endif
#endif
#ifndef RODE_FAKE_ALLOCATOR
#define RODE_FAKE_ALLOCATOR 1  // AddressSanitizer owns malloc when it is present
#endif

namespace fake_kernel {

using bytes = std::vector<unsigned char>;

// The descriptor the scripted socket() returns; lines name it.
inline constexpr int FAKE_FD = 424242;

// Defined by the binary: what the library did wrong, in a sentence.
void report(const char* what);

// Starts a fresh script: nothing queued, nothing failing, records empty.
void start();
// Ends the script: every call goes to the real functions again.
void stop();

// ---- faults to inject ----
void fail_next_socket(int error);
void fail_next_bind(int error);
void fail_next_connect(int error);
// The send after the next `after` sends fails with `error`.
void fail_next_send(int error, int after = 0);
// The sendmsg after the next `after` sendmsg calls fails with `error`.
void fail_next_sendmsg(int error, int after = 0);
// Receive faults wait while an answer to a no-op request is queued, so that
// they strike the dump (leave_noop_unanswered to strike the no-op's receive).
// The next `n` recvmsg calls, peeks included, fail with `error`.
void fail_next_receives(size_t n, int error);
void interrupt_next_receives(size_t n);  // EINTR
void block_next_receives(size_t n);      // EAGAIN
// The next receive that takes a datagram off the queue (no MSG_PEEK) fails
// with `error`; peeks before it succeed.
void fail_next_take(int error);
// Queues a datagram for recvmsg, as sent by port id `sender_pid` (0: the kernel).
void queue_datagram(const bytes& datagram, uint32_t sender_pid = 0);
// One step of the receive queue: a datagram, or a receive that fails.
struct queued {
    bytes data;
    uint32_t sender_pid = 0;  // 0: the kernel
    int receive_error = 0;    // not 0: no datagram; the receive that reaches it fails so, and it is gone
    int take_error = 0;       // not 0: the datagram's first receive that takes it (no MSG_PEEK) fails so
};
// Queues one step, at the end or ahead of the answer to a no-op request.
void queue(queued step, bool ahead_of_noop_answer = false);
// A receive from an empty queue fails with `error` (0, the default: it is
// reported, since a real socket would block for ever).
void when_empty_fail_receives_with(int error);
// Queues a datagram that another process sent before the connect: only a
// receive that does not wait (MSG_DONTWAIT) gets it, and once these are gone
// such a receive finds nothing (EAGAIN).
void queue_before_connect(const bytes& datagram, uint32_t sender_pid);
// Queues a datagram that is received before the answer to a no-op request.
void queue_ahead_of_noop_answer(const bytes& datagram, uint32_t sender_pid = 0);
// The answer to a no-op request carries `error` (0, the default: an
// acknowledgement), or no answer comes at all.
void answer_noop_with(int error);
void leave_noop_unanswered();
// From now on the requests that a sendmsg hands over are answered as the
// kernel answers them, in order: the i-th request (no-ops aside) carries
// errors[i] (0 once the list runs out) and is answered with an NLMSG_ERROR
// with its sequence number, capped, when it asked for an acknowledgement or
// its error is not 0; an acknowledged no-op is answered with 0 (unless
// leave_noop_unanswered).
void answer_requests_with(const std::vector<int>& errors);
// The receive queue holds at most `answers` datagrams of these answers: the
// next one overflows it, and as the kernel does, that answer and every one
// after it are dropped until the library has taken what is queued and then
// a receive that fails with ENOBUFS.
void limit_answer_queue(size_t answers);
// What getsockopt(SO_SNDBUF) reports; 212992 unless set.
void set_send_buffer(int bytes);
// The library's next `times` allocations of exactly `size` bytes fail.
void fail_library_allocations(size_t size, int times = 1);
// The library's allocation number `ordinal` since start() (the first is 1;
// failed ones count) fails, whatever its size.
void fail_library_allocation_number(size_t ordinal);

// ---- what happened ----
struct socket_call {
    int domain, type, protocol;
};
struct bind_call {
    sockaddr_nl address;
    socklen_t address_len;
};
struct sent_request {
    bytes data;
    int flags;
    bool has_address;  // sendmsg with msg_name
    sockaddr_nl address;
    socklen_t address_len;
};
struct receive_call {
    int flags;
    size_t buffer_len;  // the iovec's length
    long result;
};
struct library_block {
    void* address;
    size_t size;
    bool zeroed;  // calloc
    bool released;
};

const std::vector<socket_call>& sockets_opened();
const std::vector<bind_call>& binds();
const std::vector<bind_call>& connects();
const std::vector<sent_request>& sent();  // send and sendmsg, in order
const std::vector<receive_call>& receives();
size_t takes();      // receives that dequeued a datagram
size_t polls();      // poll calls on FAKE_FD
size_t discarded();  // datagrams taken by receives that did not wait
// The receives made up to the one that took the answer to a no-op request,
// that one included; 0 while it has not been taken.
size_t receives_until_noop_answer();
const std::vector<int>& closes();  // every close of FAKE_FD
size_t datagrams_left();
// The datagram that the last taking receive delivered, with its sender's
// port id; null before the first.
const bytes* last_taken(uint32_t* sender_pid);
// The library's allocations since start() that succeeded, and the sizes of
// those that were made to fail.
std::vector<library_block> library_blocks();
const std::vector<size_t>& failed_allocations();
// Where the library's allocation count comes from: false under AddressSanitizer.
constexpr bool tracks_allocation()
{
    return RODE_FAKE_ALLOCATOR != 0;
}

}  // namespace fake_kernel

#endif
