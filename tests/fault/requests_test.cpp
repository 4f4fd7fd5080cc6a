// SPDX-License-Identifier: MIT
// The two requests the library sends, byte for byte, as the fake kernel
// received them.
#include "fault_fixture.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

using namespace netlink;

namespace {

class Requests : public FaultTest {};

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. Nothing
// checks the range: the callers assert the size of the data first.
template <typename T>
T read_at(const bytes& data, size_t offset)
{
    T value{};
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// The socket of either entry call: close-on-exec, bound and then connected
// to the kernel.
void expect_connected_route_socket(const std::string& name)
{
    // A failed ASSERT leaves just this helper, and the calling test goes on. It is needed here
    // because the first element is read next.
    ASSERT_EQ(fake_kernel::sockets_opened().size(), 1u) << name;
    const fake_kernel::socket_call& s = fake_kernel::sockets_opened()[0];
    EXPECT_EQ(s.domain, AF_NETLINK) << name;
    EXPECT_EQ(s.type, SOCK_RAW | SOCK_CLOEXEC) << name;
    EXPECT_EQ(s.protocol, NETLINK_ROUTE) << name;
    ASSERT_EQ(fake_kernel::binds().size(), 1u) << name;
    ASSERT_EQ(fake_kernel::connects().size(), 1u) << name;
    // Port 0 is the kernel's own address, and no multicast group is joined through it.
    const fake_kernel::bind_call& kernel = fake_kernel::connects()[0];
    EXPECT_EQ(kernel.address_len, sizeof(sockaddr_nl)) << name;
    EXPECT_EQ(kernel.address.nl_family, AF_NETLINK) << name;
    EXPECT_EQ(kernel.address.nl_pid, 0u) << name;
    EXPECT_EQ(kernel.address.nl_groups, 0u) << name;
}

TEST_F(Requests, NoopThenDumpRequestFieldByField)
{
    // The dump's answer is a lone end-of-dump message, so the table read succeeds with no routes
    // and still returns a non-null table.
    fake_kernel::queue_datagram(datagram({done_message()}));

    // The library numbers its requests with the time of the call. Reading the clock on both sides
    // gives a range that holds even if a second passes in between.
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    int count = 0;
    ASSERT_NE(get_routing_table_routes(&count, collect), nullptr);
    const auto after = static_cast<uint32_t>(std::time(nullptr));

    expect_connected_route_socket("table read");

    ASSERT_EQ(fake_kernel::sent().size(), 2u);
    // An acknowledged no-op, whose answer is received into 32 KiB.
    const fake_kernel::sent_request& noop = fake_kernel::sent()[0];
    // No address is passed with the no-op or with the dump request: the socket is already
    // connected to the kernel.
    EXPECT_FALSE(noop.has_address);
    EXPECT_EQ(noop.flags, 0);
    ASSERT_EQ(noop.data.size(), 16u);
    EXPECT_EQ(read_at<uint32_t>(noop.data, 0), 16u);                        // nlmsg_len
    EXPECT_EQ(read_at<uint16_t>(noop.data, 4), NLMSG_NOOP);                 // nlmsg_type
    EXPECT_EQ(read_at<uint16_t>(noop.data, 6), NLM_F_REQUEST | NLM_F_ACK);  // nlmsg_flags
    const auto noop_seq = read_at<uint32_t>(noop.data, 8);
    EXPECT_TRUE(noop_seq >= before && noop_seq <= after) << "sequence " << noop_seq;
    EXPECT_EQ(read_at<uint32_t>(noop.data, 12), 0u);  // nlmsg_pid
    // Asserted before receives()[0] is read: the first receive must be the one that brought the
    // no-op's answer.
    ASSERT_EQ(fake_kernel::receives_until_noop_answer(), 1u);
    EXPECT_EQ(fake_kernel::receives()[0].flags, 0);
    EXPECT_EQ(fake_kernel::receives()[0].buffer_len, 32768u);

    const fake_kernel::sent_request& request = fake_kernel::sent()[1];
    EXPECT_FALSE(request.has_address) << "a plain send to the default destination";
    EXPECT_EQ(request.flags, 0);
    // A 16-byte header and a 12-byte rtmsg, with no attributes behind them.
    ASSERT_EQ(request.data.size(), 28u);
    EXPECT_EQ(read_at<uint32_t>(request.data, 0), 28u);      // nlmsg_len
    EXPECT_EQ(read_at<uint16_t>(request.data, 4), 26u);      // RTM_GETROUTE
    EXPECT_EQ(read_at<uint16_t>(request.data, 6), 0x0301u);  // NLM_F_REQUEST | NLM_F_DUMP
    const auto seq = read_at<uint32_t>(request.data, 8);
    EXPECT_TRUE(seq >= before && seq <= after) << "sequence " << seq << " is not the time of the call";
    EXPECT_EQ(read_at<uint32_t>(request.data, 12), 0u);  // nlmsg_pid
    EXPECT_EQ(request.data[16], AF_INET);                // rtm_family
    // Bytes 17 to 27 are the rest of the rtmsg. A value in one of them could narrow the dump, so
    // each must be zero.
    for (size_t i = 17; i < 28; ++i)
        EXPECT_EQ(request.data[i], 0) << "byte " << i;  // every other rtmsg field, table 0 included
}

// Payload lengths around the alignment of 4, from the shortest accepted, an
// rtmsg alone, to the longest a send buffer of 212992 bytes takes: the
// header's length is never rounded.
const uint32_t payload_lengths[] = {12, 13, 15, 28, 37, 212992 - 32 - 16};

// Runs one add for each length and checks the request, the block it was built in, the log and the
// socket. A length of 13 must give 29 bytes in the message, in nlmsg_len and in the allocation,
// not 32.
TEST_F(Requests, AddRequestIsOneBlockOfPayloadLengthPlusSixteen)
{
    for (const uint32_t len : payload_lengths) {
        logged().clear();
        fake_kernel::start();
        // Queued before the call, because add_route waits for its answer before it returns.
        fake_kernel::queue_datagram(datagram({error_message(0)}));
        bytes payload(len);
        // The pattern starts at 0xa0 and wraps to 0 at index 96. Neighbouring bytes differ, so a
        // payload shifted by one byte is noticed.
        for (uint32_t i = 0; i < len; ++i)
            payload[i] = static_cast<unsigned char>(0xa0 + i);

        EXPECT_EQ(add_route(reinterpret_cast<char*>(payload.data()), len, collect), 0) << len;

        ASSERT_EQ(fake_kernel::sent().size(), 1u) << len;
        const fake_kernel::sent_request& request = fake_kernel::sent()[0];
        EXPECT_EQ(request.flags, 0) << len;
        // Unlike the table read, the add passes the kernel's address with the message although its
        // socket is connected as well.
        ASSERT_TRUE(request.has_address) << len;
        EXPECT_EQ(request.address_len, 12u) << len;
        EXPECT_EQ(request.address.nl_family, AF_NETLINK) << len;
        EXPECT_EQ(request.address.nl_pid, 0u) << len;
        EXPECT_EQ(request.address.nl_groups, 0u) << len;

        ASSERT_EQ(request.data.size(), len + 16u) << len;
        EXPECT_EQ(read_at<uint32_t>(request.data, 0), len + 16u) << len;  // nlmsg_len
        EXPECT_EQ(read_at<uint16_t>(request.data, 4), 24u) << len;        // RTM_NEWROUTE
        // 0x001 + 0x004 + 0x200 + 0x400. With EXCL an existing route is refused, not replaced.
        EXPECT_EQ(read_at<uint16_t>(request.data, 6), 0x0605u) << len;    // REQUEST | ACK | EXCL | CREATE
        EXPECT_EQ(read_at<uint32_t>(request.data, 8), 0u) << len;         // nlmsg_seq
        // The add puts the process id in nlmsg_pid and leaves the sequence number 0; the table
        // read does the reverse, with the time as sequence and 0 as pid.
        EXPECT_EQ(read_at<uint32_t>(request.data, 12), static_cast<uint32_t>(getpid())) << len;
        EXPECT_EQ(bytes(request.data.begin() + 16, request.data.end()), payload) << len;

        // Where the sanitizer owns malloc there is no list of blocks, so these checks are left out
        // and the others still run.
        if (fake_kernel::tracks_allocation()) {
            const std::vector<fake_kernel::library_block> blocks = fake_kernel::library_blocks();
            ASSERT_FALSE(blocks.empty()) << len;
            // The request block is expected to be the first allocation of the call; one made
            // before it would shift the index.
            EXPECT_EQ(blocks[0].size, len + 16u) << len << ": the request block";
            EXPECT_TRUE(blocks[0].zeroed) << len;
            for (const fake_kernel::library_block& block : blocks)
                EXPECT_TRUE(block.released) << len << ": a block of " << block.size << " bytes";
        }
        EXPECT_TRUE(lines_are({"Start adding a route", "Route add status: Success."})) << len;
        expect_connected_route_socket(std::to_string(len));
        expect_socket_closed_once(std::to_string(len));
    }
}

}  // namespace
