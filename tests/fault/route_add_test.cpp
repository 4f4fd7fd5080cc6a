// SPDX-License-Identifier: MIT
// Route installation against a scripted kernel: every row of its failure
// table, forged answers, and the lengths that must never reach the allocator.
#include "fault_fixture.h"

#include <cerrno>
#include <cstdint>

using namespace netlink;

namespace {

// The first line of each call, logged before the socket is opened, so it is expected even where
// the socket fails.
const std::string START = "Start adding a route";
// 424242 is the fake socket's descriptor. A row appends the error text, or "%s" where the errno is
// left open.
const std::string REQUEST_FAILED = "Failed to perform request. sockfd: 424242.\nError: ";
// A port id other than the kernel's 0, so datagrams queued with it come from someone else.
const uint32_t STRANGER = 4321;

// 12 bytes of rtmsg and two attributes of 8 make 28 bytes, which the sizes in allocation_cases
// build on.
const bytes PAYLOAD = route_payload({.dst = "10.9.8.0", .gateway = "192.0.2.1"});

// Sends each add through collect, so that what the library logs ends up in logged() for lines_are
// to compare.
class RouteAdd : public FaultTest {
protected:
    int add(char* payload, uint32_t len) { return add_route(payload, len, collect); }
    int add_payload()
    {
        // add_route takes a plain char pointer. PAYLOAD is const and shared by the tests, so the
        // library must not write through it.
        return add(const_cast<char*>(reinterpret_cast<const char*>(PAYLOAD.data())),
                   static_cast<uint32_t>(PAYLOAD.size()));
    }

    // The socket closed once, the request block and answer buffer released.
    static void expect_call_released(const std::string& name)
    {
        expect_socket_closed_once(name);
        expect_blocks_released(name);
    }
};

// The defaults describe a call that got as far as sending and closed its socket. `sent` counts
// attempts, so a sendmsg that fails still makes 1.
struct add_case {
    const char* name;
    void (*script)();
    int result;
    std::vector<std::string> lines;  // after START
    size_t sent = 1;
    size_t closes = 1;
    size_t left = 0;  // datagrams never taken off
};

// The result tells how far the call got: -1 no socket, -2 not bound or connected, -3 request or
// answer failed, -5 an answer of the wrong form. A refusal by the kernel comes back as its
// positive errno, and 0 means the route was added.
const add_case add_cases[] = {
    {"socket cannot be created",
     [] { fake_kernel::fail_next_socket(EMFILE); },
     -1,
     {"Socket failed to open with sockfd: -1.\n Error: Too many open files"},
     0,
     0},
    {"socket cannot be bound",
     [] { fake_kernel::fail_next_bind(EACCES); },
     -2,
     {"Socket bind failed. sockfd: 424242.\nError: Permission denied"},
     0},
    {"socket cannot be connected",
     [] { fake_kernel::fail_next_connect(EPERM); },
     -2,
     {"Socket connect failed. sockfd: 424242.\nError: Operation not permitted"},
     0},
    {"request cannot be sent",
     [] { fake_kernel::fail_next_sendmsg(ENOBUFS); },
     -3,
     {REQUEST_FAILED + "No buffer space available"}},
    {"answer cannot be received",
     [] { fake_kernel::fail_next_receives(1, ECONNREFUSED); },
     -3,
     {REQUEST_FAILED + "Connection refused"}},
    {"interrupted receives are repeated",
     [] {
         // Neither the interruptions nor an EAGAIN when the datagram is taken may end the call;
         // the acknowledgement behind them still gives 0.
         fake_kernel::interrupt_next_receives(2);
         fake_kernel::fail_next_take(EAGAIN);
         fake_kernel::queue_datagram(datagram({error_message(0)}));
     },
     0,
     {"Route add status: Success."}},
    {"a zero-length answer", [] { fake_kernel::queue_datagram({}); }, -3, {REQUEST_FAILED + "%s"}, 1, 1, 1},
    {"the kernel acknowledges",
     [] { fake_kernel::queue_datagram(datagram({error_message(0)})); },
     0,
     {"Route add status: Success."}},
    {"the kernel refuses",
     [] { fake_kernel::queue_datagram(datagram({error_message(-EEXIST)})); },
     EEXIST,
     {"Route add status: File exists."}},
    {"an answer that is not an error message",
     [] { fake_kernel::queue_datagram(datagram({route_message({.dst = "10.9.8.0"}, 0)})); },
     -5,
     {}},
    {"an answer of a bare header", [] { fake_kernel::queue_datagram(custom_message(NLMSG_ERROR, 0, {})); }, -5, {}},
    {"an answer one byte short of the error field",
     [] {
         // 16 + 3 = 19 bytes, where the error field would end at 20; reading it would run past the
         // message.
         fake_kernel::queue_datagram(custom_message(NLMSG_ERROR, 0, {0, 0, 0}));
     },
     -5,
     {}},
    {"a forged acknowledgement is passed over for the kernel's refusal",
     [] {
         // The forged datagram is first in the queue: taking it for the answer would report
         // success, while the kernel's EEXIST is still waiting behind it.
         fake_kernel::queue_datagram(datagram({error_message(0)}), STRANGER);
         fake_kernel::queue_datagram(datagram({error_message(-EEXIST)}));
     },
     EEXIST,
     {"Route add status: File exists."}},
    {"what others sent before the connect is discarded",
     [] {
         // Acknowledgements and refusals alternate, so taking one of them for the answer would
         // give 0 or EPERM instead of the expected EEXIST. None may stay queued either, as `left`
         // is 0.
         for (int i = 0; i < 50; ++i)
             fake_kernel::queue_before_connect(datagram({error_message(i % 2 == 0 ? 0 : -EPERM)}), STRANGER);
         fake_kernel::queue_datagram(datagram({error_message(-EEXIST)}));
     },
     EEXIST,
     {"Route add status: File exists."}},
    {"a forged refusal is passed over for the kernel's acknowledgement",
     [] {
         // Both forgeries must be skipped: the first would give EPERM, the second, which is no
         // error message, -5.
         fake_kernel::queue_datagram(datagram({error_message(-EPERM)}), STRANGER);
         fake_kernel::queue_datagram(datagram({custom_message(NLMSG_DONE, 0, {})}), STRANGER);
         fake_kernel::queue_datagram(datagram({error_message(0)}));
     },
     0,
     {"Route add status: Success."}},
};

TEST_F(RouteAdd, EveryOutcomeReportsAndReleasesAsItShould)
{
    for (const add_case& row : add_cases) {
        // The log and the fake are reset for each row, since SetUp runs once for the whole test.
        logged().clear();
        fake_kernel::start();
        row.script();

        EXPECT_EQ(add_payload(), row.result) << row.name;

        std::vector<std::string> lines{START};
        lines.insert(lines.end(), row.lines.begin(), row.lines.end());
        EXPECT_TRUE(lines_are(lines)) << row.name;
        EXPECT_EQ(fake_kernel::sent().size(), row.sent) << row.name;
        EXPECT_EQ(fake_kernel::closes().size(), row.closes) << row.name;
        // The helper expects one socket opened and closed, which does not hold for the row whose
        // socket could not be created.
        if (row.closes == 1)
            expect_socket_closed_once(row.name);
        expect_blocks_released(row.name);
        EXPECT_EQ(fake_kernel::datagrams_left(), row.left) << row.name;
        // Adding a route must not leave the table's read lock marked as held, whichever way the
        // call ends.
        EXPECT_EQ(routing_table_read_lock_acquired, 0) << row.name;
    }
}

// `null_payload` picks a null pointer over a real buffer, so that the pointer and the length can
// be wrong independently.
struct refused_case {
    const char* name;
    bool null_payload;
    uint32_t len;
    std::string error_text;
};

// A missing payload, payloads shorter than an rtmsg (which the kernel would
// acknowledge without creating anything), and lengths beyond what a send
// buffer of 212992 bytes takes, up to those whose block size would wrap in 32
// bits: nothing is allocated or sent.
const refused_case refused_cases[] = {
    {"a null payload with a length", true, 28, "Invalid argument"},
    {"a null payload of length 0", true, 0, "Invalid argument"},
    {"a payload of length 0", false, 0, "Invalid argument"},
    {"a payload one byte short of an rtmsg", false, 11, "Invalid argument"},
    {"a length one past what the send buffer takes", false, 212992 - 32 - 16 + 1, "Message too long"},
    {"a length whose block size would wrap", false, 4294967280u, "Message too long"},
    {"the largest length", false, UINT32_MAX, "Message too long"},
};

// The limit is 212992 - 32 - 16 = 212944 bytes, so 212945 is the first length refused as too long.
// At 4294967280, adding the 16 header bytes gives 2^32, which would wrap to a block of size 0.
TEST_F(RouteAdd, RefusesRequestsThatCannotBeBuilt)
{
    for (const refused_case& row : refused_cases) {
        logged().clear();
        fake_kernel::start();
        // Just 4 bytes, although rows claim up to UINT32_MAX: the length has to be refused before
        // the payload is read.
        char small[4] = {};

        EXPECT_EQ(add(row.null_payload ? nullptr : small, row.len), -3) << row.name;

        EXPECT_TRUE(lines_are({START, REQUEST_FAILED + row.error_text})) << row.name;
        EXPECT_TRUE(fake_kernel::sent().empty()) << row.name;
        EXPECT_TRUE(fake_kernel::receives().empty()) << row.name;
        if (fake_kernel::tracks_allocation()) {
            // Both lists must be empty: an attempt that failed would also mean that the length had
            // reached the allocator.
            EXPECT_TRUE(fake_kernel::library_blocks().empty() && fake_kernel::failed_allocations().empty())
                << row.name << ": something was allocated";
        }
        // The socket is opened before the request is checked, so a refused call still has one to
        // close.
        expect_socket_closed_once(row.name);
    }
}

// ---- scripted allocation ----

struct allocation_case {
    const char* name;
    uint32_t len;
    // The fake fails allocations of this size, so the size alone selects which block is hit.
    size_t failing_size;
    int result;
    std::string line;
    size_t sent;
    int send_buffer = 212992;
};

// The request block is 28 + 16 = 44 bytes and the answer buffer 36, so failing one size leaves the
// other alone. `sent` is 1 for the answer buffer because it is allocated after the request has
// gone out.
const allocation_case allocation_cases[] = {
    {"the request block", static_cast<uint32_t>(PAYLOAD.size()), PAYLOAD.size() + 16, -3,
     REQUEST_FAILED + "Cannot allocate memory", 0},
    // The largest send buffer takes a request of 2^31 - 33 bytes: the block
    // size does not wrap.
    {"the request block of the largest length the largest send buffer takes", INT32_MAX - 32 - 16, INT32_MAX - 32, -3,
     REQUEST_FAILED + "Cannot allocate memory", 0, INT32_MAX},
    {"the answer buffer", static_cast<uint32_t>(PAYLOAD.size()), datagram({error_message(0)}).size(), -3,
     REQUEST_FAILED + "Cannot allocate memory", 1},
};

TEST_F(RouteAdd, AllocationFailureIsARequestFailure)
{
    // Has to stand in the test body itself: GTEST_SKIP returns from the function it is used in.
    REQUIRE_SCRIPTED_ALLOCATION();
    for (const allocation_case& row : allocation_cases) {
        logged().clear();
        fake_kernel::start();
        fake_kernel::fail_library_allocations(row.failing_size);
        fake_kernel::set_send_buffer(row.send_buffer);
        // Queued for each row, though the rows whose request block fails never send and so never
        // come to read it.
        fake_kernel::queue_datagram(datagram({error_message(0)}));
        bytes payload = PAYLOAD;  // never read beyond its size: the block is refused first

        EXPECT_EQ(add(reinterpret_cast<char*>(payload.data()), row.len), row.result) << row.name;

        EXPECT_TRUE(lines_are({START, row.line})) << row.name;
        // One entry means that the library gave up at once and did not ask for the same block
        // again.
        EXPECT_EQ(fake_kernel::failed_allocations(), std::vector<size_t>{row.failing_size}) << row.name;
        EXPECT_EQ(fake_kernel::sent().size(), row.sent) << row.name;
        // In the answer buffer's row the request block was already allocated, so this checks that
        // the error path releases it and closes the socket.
        expect_call_released(row.name);
    }
}

}  // namespace
