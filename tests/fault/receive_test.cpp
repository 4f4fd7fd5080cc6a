// SPDX-License-Identifier: MIT
// rtnl_receive on a scripted socket: what is repeated, what is reported.
#include "fault_fixture.h"

#include <cerrno>

using namespace netlink;

namespace {

// receive() builds a new msghdr for each call, while the sender address, the iovec and the buffer
// it points to are members and outlive the call.
class Receive : public FaultTest {
protected:
    // One rtnl_receive into a 64-byte buffer.
    int receive(int flags)
    {
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof sender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        iov = {buffer, sizeof buffer};
        return rtnl_receive(fake_kernel::FAKE_FD, &msg, flags);
    }

    sockaddr_nl sender{};
    iovec iov{};
    unsigned char buffer[64] = {};
};

// 16 bytes of header, 4 of error and 16 of echoed header, which fits the 64-byte buffer.
const bytes ACK = error_message(0);  // 36 bytes

// `result` is the datagram's length or a negative errno. `calls` counts the receives made, repeats
// included, and `left` the datagrams still queued afterwards.
struct receive_case {
    const char* name;
    void (*script)();
    int flags;
    int result;
    size_t calls;
    size_t left;
    size_t polls = 0;  // one for each would-block receive
};

// The scripted faults come before the datagram. In "would block, then interrupted", two blocked
// receives, one interrupted and one that succeeds make 4 calls, and the two blocked ones make 2
// polls. A peek leaves its datagram queued, so `left` is 1 there.
const receive_case receive_cases[] = {
    {"a datagram", [] { fake_kernel::queue_datagram(ACK); }, 0, 36, 1, 0},
    {"interrupted three times",
     [] {
         fake_kernel::interrupt_next_receives(3);
         fake_kernel::queue_datagram(ACK);
     },
     0, 36, 4, 0},
    {"would block, then interrupted",
     [] {
         fake_kernel::block_next_receives(2);
         fake_kernel::interrupt_next_receives(1);
         fake_kernel::queue_datagram(ACK);
     },
     0, 36, 4, 0, 2},
    {"would block under a don't-wait flag",
     [] {
         fake_kernel::block_next_receives(3);
         fake_kernel::queue_datagram(ACK);
     },
     MSG_DONTWAIT, 36, 4, 0, 3},
    {"a peek leaves the datagram queued", [] { fake_kernel::queue_datagram(ACK); }, MSG_PEEK, 36, 1, 1},
    {"a zero-length datagram", [] { fake_kernel::queue_datagram({}); }, 0, -ENODATA, 1, 0},
    {"a zero-length datagram under a peek stays", [] { fake_kernel::queue_datagram({}); }, MSG_PEEK | MSG_TRUNC,
     -ENODATA, 1, 1},
    {"a failure", [] { fake_kernel::fail_next_receives(1, ENOBUFS); }, 0, -ENOBUFS, 1, 0},
    {"interrupted, then a failure",
     [] {
         fake_kernel::interrupt_next_receives(2);
         fake_kernel::fail_next_receives(1, EBADF);
     },
     0, -EBADF, 3, 0},
};

TEST_F(Receive, RepeatsInterruptionsAndReportsTheRest)
{
    for (const receive_case& row : receive_cases) {
        // SetUp runs once for the whole test, so each row needs its own start() to have its counts
        // begin at zero.
        fake_kernel::start();
        row.script();

        EXPECT_EQ(receive(row.flags), row.result) << row.name;

        EXPECT_EQ(fake_kernel::receives().size(), row.calls) << row.name;
        // A repeat that dropped MSG_PEEK, for instance, would take the datagram off the queue.
        for (const fake_kernel::receive_call& call : fake_kernel::receives())
            EXPECT_EQ(call.flags, row.flags) << row.name << ": every repeat keeps the flags";
        EXPECT_EQ(fake_kernel::datagrams_left(), row.left) << row.name;
        EXPECT_EQ(fake_kernel::polls(), row.polls) << row.name << ": a would-block receive waits in poll";
    }
}

}  // namespace
