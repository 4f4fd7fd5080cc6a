// SPDX-License-Identifier: MIT
// The table read against a scripted kernel: every failure row, the receive
// retries and limits, and what each path leaves behind.
#include "attribute_writer.h"
#include "fault_fixture.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

using namespace netlink;
using fake_kernel::FAKE_FD;

namespace {

// The library's log lines, spelled out whole because lines_are compares the full log. START is the
// first line each test here expects, so dump_case rows leave it out and the test puts it in front.
const std::string START = "Start getting routing table";
const std::string SUCCESS = "Closing socket. getting system routing table completed successfully.";
// The limit on receives and the limit on routes both report count -6, so the logged line is what
// tells the two apart.
const std::string PAGES = "More than 200 pages in Netlink response are not supported.";
const std::string ROUTES = "More than 2048 system routes are not supported.";

// A is 44 bytes: 16 of nlmsghdr, 12 of rtmsg and two attributes of 8. Sizes like this one are
// multiples of 4, so such messages can be laid back to back without padding.
const bytes A = route_message({.dst = "10.1.0.0", .gateway = "192.0.2.1"});
const bytes B = route_message({.dst = "10.2.0.0", .prefix = 16, .prefsrc = "192.0.2.7"});
const bytes C = route_message({.dst = "10.3.0.0"});
// A route of type RTN_LOCAL adds no record: 200 of them read to the end give a count of 0. That
// lets a test use up receives without filling the table.
const bytes LOCAL = route_message({.dst = "127.0.0.1", .prefix = 32, .type = RTN_LOCAL});
const uint32_t STRANGER = 4321;  // a process that sends to our socket

// Runs one read of the table per call of read_table and leaves the outcome in count, the
// output_routes records and the fake kernel's journal. A read goes through two phases that the
// helpers keep apart: the exchange of a no-op, whose answer is looked for in fixed 32 KiB buffers,
// and the dump itself, whose datagrams are peeked at first and then taken.
class TableRead : public FaultTest {
protected:
    route_entry* read_table()
    {
        // A value the library does not report, so a read that never writes count shows up: with a
        // null table the sign check below fails, and otherwise the caller's comparison does.
        count = 12345;
        route_entry* table = get_routing_table_routes(&count, collect);
        // The rule for callers: the pointer is null exactly when count is negative. A count of 0
        // still comes with a table.
        EXPECT_EQ(table == nullptr, count < 0) << "count " << count;
        if (table != nullptr) {
            // The table returned is the library's own array, not a copy. Tests therefore read
            // output_routes directly, also after a failed read that returned null but kept its
            // records.
            EXPECT_EQ(table, output_routes);
        }
        return table;
    }

    // The receives for the no-op's answer each offer 32 KiB; then each receive
    // either peeks for the length into no buffer, or takes the datagram into
    // a buffer of exactly that length.
    static void expect_exact_size_receives(const std::string& name)
    {
        const std::vector<fake_kernel::receive_call>& calls = fake_kernel::receives();
        // The number of receives up to and including the one that took the no-op's answer, or 0 if
        // none did.
        const size_t priming = fake_kernel::receives_until_noop_answer();
        // With no answer taken, the whole journal belongs to the no-op phase, so priming == 0
        // checks every receive rather than none.
        for (size_t i = 0; i < calls.size() && (i < priming || priming == 0); ++i) {
            EXPECT_EQ(calls[i].flags, 0) << name << ": receive " << i;
            EXPECT_EQ(calls[i].buffer_len, 32768u) << name << ": receive " << i;
        }
        for (const fake_kernel::receive_call& call : dump_receives()) {
            if ((call.flags & MSG_PEEK) != 0) {
                EXPECT_EQ(call.flags, MSG_PEEK | MSG_TRUNC) << name;
                EXPECT_EQ(call.buffer_len, 0u) << name;
            } else {
                EXPECT_EQ(call.flags, 0) << name;
                // A take that failed has a negative result and so no length to compare the buffer
                // with.
                if (call.result >= 0) {
                    EXPECT_EQ(call.buffer_len, static_cast<size_t>(call.result)) << name;
                }
            }
        }
    }

    // The receives after the one that took the no-op's answer.
    static std::vector<fake_kernel::receive_call> dump_receives()
    {
        const std::vector<fake_kernel::receive_call>& calls = fake_kernel::receives();
        const size_t priming = fake_kernel::receives_until_noop_answer();
        // Without this, an offset of 0 would pass off the receives of a failed no-op exchange as
        // receives of the dump.
        if (priming == 0)
            return {};
        return {calls.begin() + static_cast<long>(priming), calls.end()};
    }

    // `n` unicast routes 10.a.b.0/24, `per_datagram` to a datagram.
    static void queue_routes(unsigned n, unsigned per_datagram)
    {
        bytes dg;
        for (unsigned i = 0; i < n; ++i) {
            const bytes m = route_message({.dst = numbered_network(i)});
            dg.insert(dg.end(), m.begin(), m.end());
            // The second condition sends off a last datagram that is not full: 2049 routes at 100
            // each make 20 full datagrams and one of 49.
            if ((i + 1) % per_datagram == 0 || i + 1 == n) {
                fake_kernel::queue_datagram(dg);
                dg.clear();
            }
        }
    }

    // Overwritten by each read_table call; the tests compare it with the expected number of routes
    // or negative status.
    int count = 0;
};

// One scripted read and what it must leave behind. The defaults suit the usual row: a socket
// opened and closed once, and errno not looked at.
struct dump_case {
    const char* name;
    // Called after fake_kernel::start(), so it sets up a fresh kernel. A plain function pointer
    // takes lambdas without captures, which is enough because the messages they use are globals.
    void (*script)();
    int count;
    std::vector<std::string> lines;    // after START
    std::vector<std::string> records;  // destinations stored, kept until free_routes_table
    size_t closes = 1;
    int error = 0;  // errno after the call, when not 0
};

// Shared by failures of the no-op exchange and of sending the dump request; each row appends the
// error text it expects. It has to be defined above dump_cases, whose rows copy it during static
// initialization.
const std::string REQUEST_FAILED = "Failed to perform request. sockfd: 424242.\nError: ";

// Datagrams that other processes, or the kernel for other requests, may have
// queued ahead of the no-op's answer.
void queue_strangers_ahead_of_noop_answer(int n)
{
    // An acknowledgement, a route with an end of dump, and an error: if the sender were not looked
    // at, each could be taken for an answer to the library's own request.
    const bytes kinds[] = {datagram({error_message(0)}), datagram({A, done_message()}),
                           datagram({error_message(-EPERM)})};
    for (int i = 0; i < n; ++i)
        fake_kernel::queue_ahead_of_noop_answer(kinds[i % 3], STRANGER);
}

// The rows roughly follow a read from opening the socket to the end of the dump. Up to the dump
// request a failure leaves no records; once routes have arrived, a failed read keeps those stored
// before the failure.
const dump_case dump_cases[] = {
    {"socket cannot be created",
     [] { fake_kernel::fail_next_socket(EMFILE); },
     -1,
     {"Socket failed to open with sockfd: -1.\n Error: Too many open files"},
     {},
     0},
    {"socket cannot be bound",
     [] { fake_kernel::fail_next_bind(EACCES); },
     -2,
     {"Socket bind failed. sockfd: 424242.\nError: Permission denied"},
     {}},
    {"socket cannot be connected",
     [] { fake_kernel::fail_next_connect(EPERM); },
     -2,
     {"Socket connect failed. sockfd: 424242.\nError: Operation not permitted"},
     {}},
    {"no-op request cannot be sent",
     [] { fake_kernel::fail_next_send(ENOBUFS); },
     -3,
     {REQUEST_FAILED + "No buffer space available"},
     {}},
    {"no-op answer cannot be received",
     [] {
         // ENOBUFS on this receive fails the read with the request status. During the dump the
         // same error only costs a repeat, as FailedTakeAfterPeekLeavesNoBufferBehind shows.
         fake_kernel::leave_noop_unanswered();
         fake_kernel::fail_next_receives(1, ENOBUFS);
     },
     -3,
     {REQUEST_FAILED + "No buffer space available"},
     {}},
    {"the kernel refuses the no-op",
     [] { fake_kernel::answer_noop_with(-EPERM); },
     -3,
     {REQUEST_FAILED + "Operation not permitted"},
     {}},
    {"15 datagrams ahead of the no-op answer are passed over",
     [] {
         // 14 datagrams here and one below make 15, so the no-op's answer comes with the 16th
         // receive, the last one allowed.
         queue_strangers_ahead_of_noop_answer(14);
         // The kernel's answers to other requests are passed over too.
         fake_kernel::queue_ahead_of_noop_answer(datagram({error_message(-EPERM)}));
         fake_kernel::queue_datagram(datagram({B, done_message()}));
     },
     1,
     {SUCCESS},
     {"10.2.0.0"}},
    {"no no-op answer within 16 receives",
     [] {
         // One more than in the row above: 15 and 1 are 16, the answer would need a 17th receive,
         // and the library gives up with the text of ENOMSG.
         queue_strangers_ahead_of_noop_answer(15);
         fake_kernel::queue_ahead_of_noop_answer(datagram({error_message(0)}));
         // A dump that would succeed is ready, so the empty record list shows that the read
         // stopped before it.
         fake_kernel::queue_datagram(datagram({B, done_message()}));
     },
     -3,
     {REQUEST_FAILED + "No message of desired type"},
     {}},
    {"dump request cannot be sent",
     [] { fake_kernel::fail_next_send(ENOBUFS, 1); },
     -3,
     {REQUEST_FAILED + "No buffer space available"},
     {}},
    {"routes, then the end of the dump",
     [] {
         fake_kernel::queue_datagram(datagram({A, B}));
         fake_kernel::queue_datagram(datagram({done_message()}));
     },
     2,
     {SUCCESS},
     {"10.1.0.0", "10.2.0.0"}},
    {"interrupted receives are repeated",
     [] {
         fake_kernel::interrupt_next_receives(3);
         fake_kernel::fail_next_take(EINTR);
         fake_kernel::queue_datagram(datagram({A}));
         fake_kernel::queue_datagram(datagram({done_message()}));
     },
     1,
     {SUCCESS},
     {"10.1.0.0"}},
    {"would-block receives are repeated",
     [] {
         fake_kernel::block_next_receives(3);
         fake_kernel::fail_next_take(EAGAIN);
         fake_kernel::queue_datagram(datagram({A, done_message()}));
     },
     1,
     {SUCCESS},
     {"10.1.0.0"}},
    {"an end of dump carrying an error fails the read",
     [] {
         // The end of dump carries a negative errno. The caller gets -3 as count and the positive
         // code, ENOBUFS, in errno, still in place when the call has returned and the socket is
         // closed.
         fake_kernel::queue_datagram(datagram({A, done_message(-ENOBUFS)}));
     },
     -3,
     {"Netlink reported error. sockfd: 424242.\nError: No buffer space available"},
     {"10.1.0.0"},
     1,
     ENOBUFS},
    {"an end of dump without a payload ends the read",
     [] {
         // The message is a bare 16-byte header with no error code behind it, which counts as a
         // dump that ended well.
         fake_kernel::queue_datagram(datagram({A, custom_message(NLMSG_DONE, NLM_F_MULTI, {})}));
     },
     1,
     {SUCCESS},
     {"10.1.0.0"}},
    {"messages after the end of the dump are ignored",
     [] {
         // B follows the end within the same datagram and C comes in a later one, so both the walk
         // through a datagram and the receive loop have to stop at the end of the dump.
         fake_kernel::queue_datagram(datagram({A, done_message(), B}));
         fake_kernel::queue_datagram(datagram({C}));
     },
     1,
     {SUCCESS},
     {"10.1.0.0"}},
    {"trailing bytes after the last well-formed message are ignored",
     [] {
         // Seven bytes cannot hold a 16-byte header, so the walk ends there and the read goes on
         // with the next datagram.
         fake_kernel::queue_datagram(with_trailing(datagram({A}), {1, 2, 3, 4, 5, 6, 7}));
         // C claims more bytes than the datagram holds.
         fake_kernel::queue_datagram(datagram({B, with_length(C, 200)}));
         fake_kernel::queue_datagram(datagram({done_message()}));
     },
     2,
     {SUCCESS},
     {"10.1.0.0", "10.2.0.0"}},
    {"a datagram shorter than a header contributes nothing",
     [] {
         // One byte short of a netlink header.
         fake_kernel::queue_datagram(bytes(15, 0x11));
         fake_kernel::queue_datagram(datagram({A, done_message()}));
     },
     1,
     {SUCCESS},
     {"10.1.0.0"}},
    {"another sender's routes are passed over",
     [] {
         fake_kernel::queue_datagram(datagram({C}), STRANGER);
         fake_kernel::queue_datagram(datagram({A, done_message()}));
     },
     1,
     {SUCCESS},
     {"10.1.0.0"}},
    {"another sender can neither interrupt, fail nor end the read",
     [] {
         // Taken as the kernel's, these three datagrams would give -4, -3 and an early end with no
         // routes, in that order. Only the last datagram, from the kernel, may count.
         fake_kernel::queue_datagram(datagram({route_message({.dst = "10.3.0.0"}, NLM_F_MULTI | NLM_F_DUMP_INTR)}),
                                     STRANGER);
         fake_kernel::queue_datagram(datagram({error_message(-EPERM)}), STRANGER);
         fake_kernel::queue_datagram(datagram({done_message()}), STRANGER);
         fake_kernel::queue_datagram(datagram({A, done_message()}));
     },
     1,
     {SUCCESS},
     {"10.1.0.0"}},
    {"an interrupted dump",
     [] {
         // The flag sits on the second route: the first is already stored and stays, the flagged
         // one is not stored, and the read fails although an end of dump follows.
         fake_kernel::queue_datagram(datagram({A, route_message({.dst = "10.2.0.0"}, NLM_F_MULTI | NLM_F_DUMP_INTR)}));
         fake_kernel::queue_datagram(datagram({done_message()}));
     },
     -4,
     {"Dump was interrupted. sockfd: 424242.\nError: %s"},
     {"10.1.0.0"}},
    {"the kernel answers with an error",
     [] { fake_kernel::queue_datagram(datagram({error_message(-EPERM)})); },
     -3,
     {"Netlink reported error. sockfd: 424242.\nError: Operation not permitted"},
     {}},
    {"the kernel fails the dump part-way",
     [] {
         // A came in an earlier datagram and stays in the table; B, behind the error in the same
         // datagram, is not stored.
         fake_kernel::queue_datagram(datagram({A}));
         fake_kernel::queue_datagram(datagram({error_message(-EBUSY), B}));
     },
     -3,
     {"Netlink reported error. sockfd: 424242.\nError: Device or resource busy"},
     {"10.1.0.0"}},
};

TEST_F(TableRead, EveryOutcomeReportsAndReleasesAsItShould)
{
    for (const dump_case& row : dump_cases) {
        logged().clear();
        fake_kernel::start();
        row.script();

        // Cleared so that a value left by an earlier row cannot pass for the one this read sets.
        errno = 0;
        read_table();
        // Saved before the checks below, which may make calls that change errno.
        const int error = errno;

        EXPECT_EQ(count, row.count) << row.name;
        if (row.error != 0) {
            EXPECT_EQ(error, row.error) << row.name;
        }
        std::vector<std::string> lines{START};
        lines.insert(lines.end(), row.lines.begin(), row.lines.end());
        EXPECT_TRUE(lines_are(lines)) << row.name;
        EXPECT_EQ(record_destinations(), row.records) << row.name;
        // A failed read leaves the table held as well, even when no socket could be opened. The
        // caller has to free it after every outcome, or the next read is refused with
        // CONCURRENT_ACCESS_DENIED.
        EXPECT_EQ(routing_table_read_lock_acquired, 1) << row.name;
        EXPECT_EQ(fake_kernel::closes().size(), row.closes) << row.name;
        if (row.closes == 1)
            expect_socket_closed_once(row.name);
        expect_exact_size_receives(row.name);
        // Has to come after the checks on records and lock: it frees the table, which empties the
        // records and lets the next row read.
        expect_only_payloads_held(row.name);  // frees the table
    }
}

TEST_F(TableRead, DatagramsQueuedBeforeTheConnectAreDiscarded)
{
    // More than the receives for the no-op's answer could pass over, of
    // every kind that could end, fail or fill the read.
    const bytes forged[] = {datagram({done_message()}), datagram({error_message(0)}), datagram({error_message(-EPERM)}),
                            datagram({C, done_message()}), bytes{}};
    // Each of the five kinds is queued 60 times. The empty datagram matters because a read that
    // meets one during the dump never gets past it.
    for (int i = 0; i < 300; ++i)
        fake_kernel::queue_before_connect(forged[i % 5], STRANGER);
    fake_kernel::queue_datagram(datagram({A, done_message()}));

    read_table();

    EXPECT_EQ(count, 1);
    EXPECT_EQ(record_destinations(), std::vector<std::string>{"10.1.0.0"});
    EXPECT_TRUE(lines_are({START, SUCCESS}));
    EXPECT_EQ(fake_kernel::discarded(), 300u);
    // The very first receive got the no-op's answer, so the 300 datagrams were gone before the
    // exchange began and used up none of its 16 receives.
    EXPECT_EQ(fake_kernel::receives_until_noop_answer(), 1u);
    expect_socket_closed_once("queued before the connect");
    expect_only_payloads_held("queued before the connect");
}

TEST_F(TableRead, BindFailureClosesTheSocketItOpened)
{
    fake_kernel::fail_next_bind(EADDRINUSE);
    read_table();

    ASSERT_EQ(fake_kernel::binds().size(), 1u);
    const fake_kernel::bind_call& bind = fake_kernel::binds()[0];
    EXPECT_EQ(bind.address_len, sizeof(sockaddr_nl));
    EXPECT_EQ(bind.address.nl_family, AF_NETLINK);
    // Port id 0 leaves the choice of a unique one to the kernel, and no groups means no multicast
    // notifications mix with the dump.
    EXPECT_EQ(bind.address.nl_pid, 0u);
    EXPECT_EQ(bind.address.nl_groups, 0u);
    // The read ends at the bind: nothing is connected, sent or received on the socket before it is
    // closed.
    EXPECT_TRUE(fake_kernel::connects().empty());
    EXPECT_TRUE(fake_kernel::sent().empty());
    EXPECT_TRUE(fake_kernel::receives().empty());
    expect_socket_closed_once("bind failure");
}

struct receive_limit_case {
    const char* name;
    unsigned datagrams_before_done;
    int count;
    std::string line;
    // Datagrams still queued after the read. In the second row the end of the dump is the 202nd
    // datagram, so that one remains.
    size_t left;
};

// 201 receives are allowed; a dump that needs a 202nd fails.
const receive_limit_case receive_limit_cases[] = {
    {"the end of the dump comes with the 201st receive", 200, 0, SUCCESS, 0},
    {"the end of the dump would need a 202nd receive", 201, -6, PAGES, 1},
};

TEST_F(TableRead, ReceivesAreLimitedTo201)
{
    for (const receive_limit_case& row : receive_limit_cases) {
        logged().clear();
        fake_kernel::start();
        // Local routes make no records, so the limit on receives is the only one that can be
        // reached.
        for (unsigned i = 0; i < row.datagrams_before_done; ++i)
            fake_kernel::queue_datagram(datagram({LOCAL}));
        fake_kernel::queue_datagram(datagram({done_message()}));

        read_table();

        EXPECT_EQ(count, row.count) << row.name;
        EXPECT_TRUE(lines_are({START, row.line})) << row.name;
        EXPECT_EQ(fake_kernel::takes(), 1u + 201u) << row.name << ": the no-op's answer and 201 datagrams";
        EXPECT_EQ(fake_kernel::datagrams_left(), row.left) << row.name;
        expect_socket_closed_once(row.name);
        expect_only_payloads_held(row.name);
    }
}

TEST_F(TableRead, ZeroLengthDatagramIsNeverTakenOffAndUsesUpTheReceives)
{
    // The peek returns 0 for this datagram, which leaves nothing to allocate or take. It stays at
    // the head of the queue, every later peek meets it again, and the 201 receives run out with
    // both datagrams still queued.
    fake_kernel::queue_datagram({});
    fake_kernel::queue_datagram(datagram({A, done_message()}));

    read_table();

    EXPECT_EQ(count, -6);
    EXPECT_TRUE(lines_are({START, PAGES}));
    ASSERT_EQ(dump_receives().size(), 201u);
    for (const fake_kernel::receive_call& call : dump_receives()) {
        EXPECT_EQ(call.flags, MSG_PEEK | MSG_TRUNC);
        EXPECT_EQ(call.result, 0);
    }
    EXPECT_EQ(fake_kernel::takes(), 1u) << "the no-op's answer alone";
    EXPECT_EQ(fake_kernel::datagrams_left(), 2u);
    if (fake_kernel::tracks_allocation()) {
        const std::vector<fake_kernel::library_block> blocks = fake_kernel::library_blocks();
        ASSERT_EQ(blocks.size(), 1u) << "nothing is allocated for an empty datagram";
        EXPECT_EQ(blocks[0].size, 32768u) << "the no-op's answer";
    }
    expect_socket_closed_once("zero-length datagram");
}

TEST_F(TableRead, FailedTakeAfterPeekLeavesNoBufferBehind)
{
    // The peek sizes a buffer, the receive into it fails: the buffer goes
    // back at once and the same datagram is read whole on the next receive.
    fake_kernel::queue_datagram(datagram({A}));
    fake_kernel::fail_next_take(ENOBUFS);
    fake_kernel::queue_datagram(datagram({B, done_message()}));

    read_table();

    EXPECT_EQ(count, 2);
    EXPECT_EQ(record_destinations(), (std::vector<std::string>{"10.1.0.0", "10.2.0.0"}));
    EXPECT_TRUE(lines_are({START, SUCCESS}));
    // The failed take is not counted: one for the no-op's answer, then one for each of the two
    // datagrams.
    EXPECT_EQ(fake_kernel::takes(), 1u + 2u);
    if (fake_kernel::tracks_allocation()) {
        const std::vector<fake_kernel::library_block> blocks = fake_kernel::library_blocks();
        ASSERT_GE(blocks.size(), 2u);
        // Block 0 is the 32 KiB buffer for the no-op's answer, so block 1 is the first buffer
        // sized by a peek.
        EXPECT_EQ(blocks[1].size, datagram({A}).size());
        EXPECT_TRUE(blocks[1].released) << "the buffer of the failed receive";
    }
    expect_socket_closed_once("failed take");
    expect_only_payloads_held("failed take");
}

TEST_F(TableRead, SixtyFourKiBDatagramIsDeliveredWhole)
{
    // 1489 routes of 44 bytes and a 20-byte end of dump: exactly 64 KiB.
    bytes dg;
    // 1489 times 44 is 65516, and the end of dump adds 20 to make 65536. That is twice the fixed
    // buffer of the no-op phase, so a read that did not size its buffer would cut the datagram
    // short.
    constexpr unsigned routes = 1489;
    for (unsigned i = 0; i < routes; ++i) {
        const bytes m = route_message({.dst = numbered_network(i), .gateway = "192.0.2.1"});
        dg.insert(dg.end(), m.begin(), m.end());
    }
    const bytes done = done_message();
    dg.insert(dg.end(), done.begin(), done.end());
    ASSERT_EQ(dg.size(), 65536u);
    fake_kernel::queue_datagram(dg);

    read_table();

    ASSERT_EQ(count, static_cast<int>(routes));
    EXPECT_STREQ(output_routes[0].dest_ip, "10.0.0.0");
    EXPECT_STREQ(output_routes[routes - 1].dest_ip, numbered_network(routes - 1).c_str());
    EXPECT_STREQ(output_routes[routes - 1].gw_ip, "192.0.2.1");
    // One peek that reports the length and one take of that size; the end of the dump is in the
    // same datagram, so no further receive follows.
    ASSERT_EQ(dump_receives().size(), 2u);
    EXPECT_EQ(dump_receives()[0].result, 65536);
    EXPECT_EQ(dump_receives()[1].buffer_len, 65536u);
    expect_exact_size_receives("64 KiB");
    if (fake_kernel::tracks_allocation()) {
        const std::vector<fake_kernel::library_block> blocks = fake_kernel::library_blocks();
        ASSERT_GE(blocks.size(), 2u);
        EXPECT_EQ(blocks[1].size, 65536u);
    }
    expect_socket_closed_once("64 KiB");
    expect_only_payloads_held("64 KiB");
}

TEST_F(TableRead, RouteBeyond2048FailsAndKeepsTheRecords)
{
    // The last datagram holds routes 2000 to 2048, counted from 0, so the limit is hit by the
    // final route in it, after 2048 records are stored.
    queue_routes(2049, 100);
    fake_kernel::queue_datagram(datagram({done_message()}));

    read_table();

    EXPECT_EQ(count, -6);
    EXPECT_TRUE(lines_are({START, ROUTES}));
    // The call returned null, yet the full table stays readable until it is freed.
    ASSERT_EQ(output_routes_count, 2048);
    EXPECT_STREQ(output_routes[2047].dest_ip, numbered_network(2047).c_str());
    expect_socket_closed_once("route limit");
    expect_only_payloads_held("route limit");
}

// ---- scripted allocation ----

TEST_F(TableRead, ReceiveBufferAllocationFailureLeavesTheDatagramForTheNextReceive)
{
    REQUIRE_SCRIPTED_ALLOCATION();
    const bytes first = datagram({A, B});
    // The allocation is picked by its size, here 88 bytes for A and B, which singles out the
    // buffer for this datagram.
    fake_kernel::fail_library_allocations(first.size());
    fake_kernel::queue_datagram(first);
    fake_kernel::queue_datagram(datagram({done_message()}));

    read_table();

    EXPECT_EQ(count, 2);
    EXPECT_EQ(record_destinations(), (std::vector<std::string>{"10.1.0.0", "10.2.0.0"}));
    EXPECT_TRUE(lines_are({START, SUCCESS}));
    EXPECT_EQ(fake_kernel::failed_allocations(), std::vector<size_t>{first.size()});
    // The datagram had only been peeked at when the allocation failed, so it was still queued and
    // the next receive took it whole.
    EXPECT_EQ(fake_kernel::takes(), 1u + 2u);
    expect_socket_closed_once("allocation failure, then the receive");
    expect_only_payloads_held("allocation failure, then the receive");
}

TEST_F(TableRead, ReceiveBufferAllocationThatKeepsFailingUsesUpTheReceives)
{
    REQUIRE_SCRIPTED_ALLOCATION();
    const bytes first = datagram({A, done_message()});
    // 1000 is more than the 201 receives allowed, so no attempt succeeds. Each failed allocation
    // uses up a receive, which is what ends the loop.
    fake_kernel::fail_library_allocations(first.size(), 1000);
    fake_kernel::queue_datagram(first);

    read_table();

    EXPECT_EQ(count, -6);
    EXPECT_TRUE(lines_are({START, PAGES}));
    EXPECT_EQ(fake_kernel::failed_allocations().size(), 201u);
    EXPECT_EQ(fake_kernel::takes(), 1u) << "the no-op's answer alone";
    EXPECT_EQ(fake_kernel::datagrams_left(), 1u);
    expect_socket_closed_once("allocation keeps failing");
    expect_only_payloads_held("allocation keeps failing");
}

TEST_F(TableRead, NoopAnswerBufferAllocationFailureIsARequestFailure)
{
    REQUIRE_SCRIPTED_ALLOCATION();
    fake_kernel::fail_library_allocations(32768);
    fake_kernel::queue_datagram(datagram({A, done_message()}));

    read_table();

    EXPECT_EQ(count, -3);
    EXPECT_TRUE(lines_are({START, REQUEST_FAILED + "Cannot allocate memory"}));
    EXPECT_EQ(fake_kernel::failed_allocations(), std::vector<size_t>{32768});
    // The one message sent is the no-op. Its answer buffer is allocated before the first receive,
    // so the journal of receives is empty too.
    EXPECT_EQ(fake_kernel::sent().size(), 1u) << "the dump is never requested";
    EXPECT_TRUE(fake_kernel::receives().empty());
    expect_socket_closed_once("no-op answer buffer");
    expect_only_payloads_held("no-op answer buffer");
}

// A route of `len` payload bytes, made up to it with an attribute the
// conversion passes over (type 200, at most 65532 bytes of data).
bytes route_with_payload_of(const route& r, size_t len)
{
    bytes payload = route_payload(r);
    while (payload.size() < len) {
        // The 4 bytes taken off are the attribute's own header. Raising a 28-byte payload to 3000
        // takes 2968 bytes of data: 28 + 4 + 2968. The length asked for must leave room for that
        // header, or the unsigned subtraction wraps.
        const size_t data = std::min<size_t>(len - payload.size() - 4, 65532);
        rode_test::append_attribute(payload, 200, bytes(data, 0x5a).data(), data);
    }
    return custom_message(RTM_NEWROUTE, NLM_F_MULTI, payload);
}

// Routes of several lengths (their payloads 28 to 44 bytes long), and
// among them two long ones: one of a few kilobytes, one longer than 64 KiB.
std::vector<bytes> routes_of_mixed_lengths(unsigned n, unsigned first)
{
    std::vector<bytes> out;
    for (unsigned i = 0; i < n; ++i) {
        // Starting each read at another number keeps its destinations distinct, so a record left
        // over from an earlier read would not match.
        route r{.dst = numbered_network(first + i)};
        if (i % 2 == 1)
            r.gateway = "192.0.2.1";
        if (i % 3 == 2)
            r.prefsrc = "192.0.2.7";
        // For 700 routes the long ones are numbers 233 and 350. They sit among short ones, so
        // payloads of very different sizes have to share or follow one another in the library's
        // blocks.
        if (i == n / 3)
            out.push_back(route_with_payload_of(r, 3000));
        else if (i == n / 2)
            out.push_back(route_with_payload_of(r, 100000));
        else
            out.push_back(route_message(r));
    }
    return out;
}

// The messages, `per_datagram` to a datagram, the last datagram ended by `end`.
void queue_messages(const std::vector<bytes>& messages, unsigned per_datagram, const bytes& end)
{
    bytes dg;
    for (size_t i = 0; i < messages.size(); ++i) {
        const bytes padded = datagram({messages[i]});
        dg.insert(dg.end(), padded.begin(), padded.end());
        // Only full datagrams are queued here; what remains goes out with the end message. 700
        // messages at 64 make ten full datagrams and one of 60 with the end. If nothing remains,
        // the end travels alone.
        if ((i + 1) % per_datagram == 0) {
            fake_kernel::queue_datagram(dg);
            dg.clear();
        }
    }
    const bytes padded = datagram({end});
    dg.insert(dg.end(), padded.begin(), padded.end());
    fake_kernel::queue_datagram(dg);
}

// Each record holds an exact copy of its message's payload.
void expect_payloads_of(const std::vector<bytes>& messages, const std::string& name)
{
    // Record i is compared with message i, so every message must be a route that gets stored.
    // Fewer records than messages are accepted because a read may fail part-way; callers check the
    // number themselves.
    ASSERT_LE(static_cast<size_t>(output_routes_count), messages.size()) << name;
    for (int i = 0; i < output_routes_count; ++i) {
        const bytes& m = messages[static_cast<size_t>(i)];
        // Cut from the unpadded message: the payload runs from behind the 16-byte header to
        // nlmsg_len, without alignment bytes.
        const bytes expected(m.begin() + NLMSG_HDRLEN, m.end());
        ASSERT_EQ(output_routes[i].payload_len, expected.size()) << name << " record " << i;
        EXPECT_EQ(bytes(output_routes[i].payload, output_routes[i].payload + output_routes[i].payload_len), expected)
            << name << " record " << i;
    }
}

TEST_F(TableRead, PayloadsAreExactCopiesAfterAFailedReadAndAfterReadingAgain)
{
    struct read_case {
        const char* name;
        std::vector<bytes> messages;
        bytes end;
        int count;
    };
    // The order matters: a failed read, then a larger one, then one much smaller, so anything kept
    // from an earlier read would show in the lengths or bytes of a later one.
    const read_case reads[] = {
        {"a read the kernel fails part-way", routes_of_mixed_lengths(700, 0), error_message(-EBUSY), -3},
        {"the next read", routes_of_mixed_lengths(900, 1000), done_message(), 900},
        {"a read of fewer routes", routes_of_mixed_lengths(40, 3000), done_message(), 40},
    };
    for (const read_case& row : reads) {
        logged().clear();
        fake_kernel::start();
        queue_messages(row.messages, 64, row.end);

        read_table();

        EXPECT_EQ(count, row.count) << row.name;
        // Holds for the failed read too: its error comes behind the last route, so all 700 records
        // are there although count is -3.
        EXPECT_EQ(output_routes_count, static_cast<int>(row.messages.size())) << row.name;
        expect_payloads_of(row.messages, row.name);
        expect_socket_closed_once(row.name);
        expect_only_payloads_held(row.name);  // frees the table
    }
}

TEST_F(TableRead, PayloadAllocationFailureEndsTheReadWithENOMEM)
{
    REQUIRE_SCRIPTED_ALLOCATION();
    const std::vector<bytes> messages = routes_of_mixed_lengths(700, 0);

    // A read that succeeds shows which of the library's allocations hold
    // payloads, and the first record whose payload each of them holds.
    queue_messages(messages, 64, done_message());
    read_table();
    ASSERT_EQ(count, 700);
    struct payload_block {
        // Counted from 1, hence b + 1 where it is filled in from the index.
        size_t ordinal;  // among the library's allocations
        int first_record;
    };
    std::vector<payload_block> payload_blocks;
    const std::vector<fake_kernel::library_block> blocks = fake_kernel::library_blocks();
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].released)
            continue;  // a receive buffer, whose address a later block may take
        const auto begin = reinterpret_cast<const char*>(blocks[b].address);
        for (int i = 0; i < output_routes_count; ++i) {
            // A block holds the payloads of many records. Going through the records in order and
            // stopping at the first hit gives the record at which the library needed this block.
            if (output_routes[i].payload >= begin && output_routes[i].payload < begin + blocks[b].size) {
                payload_blocks.push_back({b + 1, i});
                break;
            }
        }
    }
    ASSERT_GE(payload_blocks.size(), 3u) << "the payloads of 700 routes fill more than two blocks";
    // Releases the table so that the first read of the loop below is not refused.
    free_routes_table();

    // Whichever of them cannot be allocated ends the read there; the records
    // before it stay, each with its payload.
    for (const payload_block& failing : payload_blocks) {
        const std::string name = "allocation " + std::to_string(failing.ordinal);
        logged().clear();
        fake_kernel::start();
        queue_messages(messages, 64, done_message());
        // The same messages make the library allocate in the same order as in the successful read,
        // so the ordinal found there names the same block here.
        fake_kernel::fail_library_allocation_number(failing.ordinal);

        read_table();

        // The negative ENOMEM, outside the library's own codes of -1 to -7. Unlike a receive
        // buffer that cannot be allocated, this is not tried again.
        EXPECT_EQ(count, -12) << name;
        EXPECT_TRUE(lines_are({START, "Could not add route with status code: -12."})) << name;
        // The first record of the missing block is also the number of records stored before it: 0
        // when the very first payload block fails.
        EXPECT_EQ(output_routes_count, failing.first_record) << name;
        EXPECT_EQ(fake_kernel::failed_allocations().size(), 1u) << name;
        expect_payloads_of(messages, name);
        expect_socket_closed_once(name);
        expect_only_payloads_held(name);
    }
}

}  // namespace
