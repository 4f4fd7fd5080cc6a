// SPDX-License-Identifier: MIT
// The interposed socket and allocation calls behind fake_kernel.h.
#include "fake_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <link.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace fake_kernel {
namespace {

// Replaces the socket calls, and where RODE_FAKE_ALLOCATOR is set malloc, calloc and free, with
// functions that either forward to the real ones or act on one shared script object. Setters write
// faults and datagrams into that script, the interposed calls consume them and append to its
// records, and getters read the records back. Sends can themselves put answers on the queue that
// recvmsg then serves, while recv draws on a separate queue. start() has to come before any setter
// or getter, since it creates the script they dereference. The state is plain global data with no
// locking.
struct datagram {
    bytes data;
    uint32_t sender_pid = 0;
    bool noop_answer = false;
    int receive_error = 0;  // see queued
    int take_error = 0;
};

// One object holds the socket side's settings, queues and records, so start() resets them all by
// assigning a fresh script. A field added here needs a default initializer to take part in that
// reset.
struct script {
    int socket_error = 0;
    int bind_error = 0;
    int connect_error = 0;
    int send_buffer = 212992;
    bool answer_noop = true;
    int noop_error = 0;
    size_t ahead_of_noop_answer = 0;  // datagrams at the head of the queue that go first
    int send_error = 0;
    int sends_before_error = 0;
    int sendmsg_error = 0;
    int sendmsgs_before_error = 0;
    bool answer_requests = false;
    std::vector<int> request_errors;
    size_t requests_answered = 0;
    // SIZE_MAX stands for no limit, since the queue's size cannot reach it.
    size_t answer_room = SIZE_MAX;  // answers the queue holds
    bool congested = false;         // answers are dropped until the ENOBUFS is taken
    std::deque<int> receive_errors;
    int take_error = 0;
    std::deque<datagram> queue;
    std::deque<datagram> before_connect;
    size_t discarded = 0;
    bool reported_empty_queue = false;
    int empty_queue_error = 0;
    bytes last_taken;
    uint32_t last_sender = 0;
    bool taken_any = false;

    std::vector<socket_call> sockets;
    std::vector<bind_call> binds;
    std::vector<bind_call> connects;
    std::vector<sent_request> sent;
    std::vector<receive_call> receives;
    size_t takes = 0;
    size_t polls = 0;
    size_t receives_until_noop_answer = 0;
    bool noop_answer_queued = false;  // and not taken yet
    std::vector<int> closes;
};

// Also guards `current`, which is null until the first start(): the socket calls look at the
// script only after finding this true.
bool running = false;
script* current = nullptr;  // allocated once, kept for the whole process

// The next definition of `name` after this binary's: libc's (or a
// sanitizer's interceptor, which then calls libc's).
template <typename F>
F real(const char* name)
{
    // RTLD_NEXT skips this binary's own definition, which would otherwise be found again and
    // recurse without end. Callers keep the result in a function-local static, so each name is
    // looked up once.
    void* f = dlsym(RTLD_NEXT, name);
    if (f == nullptr)
        std::abort();
    return reinterpret_cast<F>(f);
}

bool scripted(int fd)
{
    return running && fd == FAKE_FD;
}

// Takes the head off the queue.
void pop_head()
{
    // ahead_of_noop_answer doubles as the index at which the no-op's answer is inserted, so it has
    // to shrink with the queue. With 2 datagrams ahead and one popped, the answer belongs at index
    // 1, not 2.
    if (current->ahead_of_noop_answer != 0)
        --current->ahead_of_noop_answer;
    current->queue.pop_front();
}

// Delivers the head of the queue as recvmsg does on a netlink socket: the
// sender's address into msg_name, as much as fits into the iovecs, MSG_TRUNC
// in msg_flags when it did not all fit, and, with MSG_TRUNC in `flags`, the
// full length as the result. MSG_PEEK leaves the datagram queued.
ssize_t deliver(msghdr* msg, int flags)
{
    // A reference into the queue, valid only until pop_head() below; whatever is needed from the
    // datagram is copied out before that.
    const datagram& head = current->queue.front();
    if (msg->msg_name != nullptr) {
        sockaddr_nl sender{};
        sender.nl_family = AF_NETLINK;
        sender.nl_pid = head.sender_pid;
        std::memcpy(msg->msg_name, &sender, std::min<size_t>(msg->msg_namelen, sizeof sender));
        msg->msg_namelen = sizeof sender;
    }
    size_t copied = 0;
    // Fills the iovecs in order until the datagram or the room runs out. A 100-byte datagram and a
    // single 64-byte iovec give copied = 64 and MSG_TRUNC in msg_flags; the result is 64, or 100
    // when the caller passed MSG_TRUNC.
    for (size_t i = 0; i < msg->msg_iovlen && copied < head.data.size(); ++i) {
        const size_t n = std::min(msg->msg_iov[i].iov_len, head.data.size() - copied);
        if (n != 0)
            std::memcpy(msg->msg_iov[i].iov_base, head.data.data() + copied, n);
        copied += n;
    }
    msg->msg_flags = copied < head.data.size() ? MSG_TRUNC : 0;
    const auto result = static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? head.data.size() : copied);
    if ((flags & MSG_PEEK) == 0) {
        if (head.noop_answer) {
            // The receive in progress is added to `receives` only after deliver() returns, hence
            // the + 1.
            current->receives_until_noop_answer = current->receives.size() + 1;
            current->noop_answer_queued = false;
        }
        current->last_taken = head.data;
        current->last_sender = head.sender_pid;
        current->taken_any = true;
        pop_head();
        ++current->takes;
    }
    return result;
}

// What the kernel does with an acknowledged no-op: it queues the answer,
// which echoes the request's header.
void answer_request(const void* data, size_t len)
{
    nlmsghdr request{};
    if (len < sizeof request)
        return;
    // Copied rather than cast, because the caller's buffer need not be aligned for an nlmsghdr.
    std::memcpy(&request, data, sizeof request);
    if (request.nlmsg_type != NLMSG_NOOP || (request.nlmsg_flags & NLM_F_ACK) == 0 || !current->answer_noop)
        return;
    nlmsghdr header{};
    // A 16-byte netlink header and a 20-byte nlmsgerr (the error and the echoed request header)
    // make a 36-byte answer.
    header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_flags = current->noop_error == 0 ? NLM_F_CAPPED : 0;
    header.nlmsg_seq = request.nlmsg_seq;
    nlmsgerr body{};
    body.error = current->noop_error;
    body.msg = request;
    datagram answer{bytes(header.nlmsg_len), 0, true, 0, 0};
    std::memcpy(answer.data.data(), &header, sizeof header);
    std::memcpy(answer.data.data() + NLMSG_HDRLEN, &body, sizeof body);
    // Places the answer behind the datagrams meant to precede it and in front of the rest: with 2
    // ahead and 3 others queued it goes to index 2. The min keeps the iterator within the queue.
    const size_t at = std::min(current->ahead_of_noop_answer, current->queue.size());
    current->queue.insert(current->queue.begin() + static_cast<long>(at), std::move(answer));
    // Holds back the scripted receive faults in fake_recvmsg until deliver() hands this answer
    // over.
    current->noop_answer_queued = true;
}

// Queues one answer, an NLMSG_ERROR echoing the request's header, unless
// the queue is full or congested.
void queue_answer(const nlmsghdr& request, int error)
{
    if (current->congested)
        return;
    // The size counts whatever is queued, not just answers. With room for 2 and four acknowledged
    // requests, the first two answers are queued, the third becomes an ENOBUFS step in a third
    // slot, and the fourth is dropped because congested is now set.
    if (current->queue.size() >= current->answer_room) {
        current->congested = true;
        datagram overflow{};
        overflow.receive_error = ENOBUFS;
        current->queue.push_back(std::move(overflow));
        return;
    }
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_flags = NLM_F_CAPPED;
    header.nlmsg_seq = request.nlmsg_seq;
    nlmsgerr body{};
    body.error = error;
    body.msg = request;
    // noop_answer stays false even when the request was a no-op, so answers queued here neither
    // hold back receive faults nor count for receives_until_noop_answer().
    datagram answer{bytes(header.nlmsg_len), 0, false, 0, 0};
    std::memcpy(answer.data.data(), &header, sizeof header);
    std::memcpy(answer.data.data() + NLMSG_HDRLEN, &body, sizeof body);
    current->queue.push_back(std::move(answer));
}

// What the kernel does with a datagram of requests: each is handled in
// turn, and answered when it asked for it or failed.
void answer_requests(const bytes& data)
{
    size_t at = 0;
    while (data.size() - at >= sizeof(nlmsghdr)) {
        nlmsghdr request{};
        std::memcpy(&request, data.data() + at, sizeof request);
        if (request.nlmsg_len < sizeof request || request.nlmsg_len > data.size() - at)
            break;
        const bool acknowledged = (request.nlmsg_flags & NLM_F_ACK) != 0;
        if (request.nlmsg_type == NLMSG_NOOP) {
            if (acknowledged && current->answer_noop)
                queue_answer(request, 0);
        } else {
            // Numbers the requests across the whole script, not per datagram, and no-ops take no
            // number. With request_errors {0, EEXIST}, the second request fails even if it arrives
            // in a later sendmsg.
            const size_t i = current->requests_answered++;
            const int error = i < current->request_errors.size() ? current->request_errors[i] : 0;
            if (acknowledged || error != 0)
                queue_answer(request, error);
        }
        at += NLMSG_ALIGN(request.nlmsg_len);
    }
}

// Picks one outcome per call, in this order: a scripted receive error, a scripted take error, the
// empty queue, an error step at the head, the head's own take error, and finally delivery. The
// first two are skipped while a no-op's answer is queued. Moving a branch changes which fault
// strikes first when several are scripted.
ssize_t fake_recvmsg(msghdr* msg, int flags)
{
    ssize_t result = -1;
    int error = 0;
    // Scripted receive faults are meant for the dump or the add's answer:
    // they wait while an answer to a no-op is queued.
    const bool faults_wait = current->noop_answer_queued;
    if (!faults_wait && !current->receive_errors.empty()) {
        error = current->receive_errors.front();
        current->receive_errors.pop_front();
    } else if (!faults_wait && (flags & MSG_PEEK) == 0 && current->take_error != 0) {
        // exchange clears the error, so it strikes once; the queue is left alone and the next
        // taking receive can get the datagram.
        error = std::exchange(current->take_error, 0);
    } else if (current->queue.empty()) {
        // A real blocking socket would wait here for ever.
        if (current->empty_queue_error == 0 && !std::exchange(current->reported_empty_queue, true))
            report("the library received from an empty queue (the real call would block)");
        // The caller gets an error instead of hanging. ENOTCONN is the fallback when the script
        // chose none, and the report above is made once per script however often the caller
        // retries.
        error = current->empty_queue_error != 0 ? current->empty_queue_error : ENOTCONN;
    } else if (const int fails = current->queue.front().receive_error; fails != 0) {
        // Read before pop_head() destroys the step. A peek uses up such a step just as a taking
        // receive does.
        error = fails;
        pop_head();
        // Reaching the overflow step ends the congestion, so requests sent from here on are
        // answered again; the answers dropped meanwhile are not made up for.
        if (fails == ENOBUFS)
            current->congested = false;
    } else if ((flags & MSG_PEEK) == 0 && current->queue.front().take_error != 0) {
        // Clears the error but leaves the datagram at the head: the receive after this one
        // delivers it.
        error = std::exchange(current->queue.front().take_error, 0);
    } else {
        result = deliver(msg, flags);
    }
    const size_t buffer_len = msg->msg_iovlen != 0 ? msg->msg_iov[0].iov_len : 0;
    current->receives.push_back({flags, buffer_len, result});
    // Set after the push_back, whose allocation could change errno.
    if (result < 0)
        errno = error;
    return result;
}

// ---- the library's allocations ----

// Where the library's code lies, found once by name among the loaded objects.
uintptr_t library_begin = 0;
uintptr_t library_end = 0;

// Called by dl_iterate_phdr for each loaded object; returning 0 goes on to the next, 1 stops the
// walk. When no name matches, both bounds stay 0 and from_library() is false for every address.
int find_library(dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "librode_routing_table_utils") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        // Only executable segments matter, since the range is compared with return addresses.
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0)
            continue;
        // Segment addresses are relative to the load base. A base of 0x7f0000000000 with p_vaddr
        // 0x1000 and p_memsz 0x5000 covers 0x7f0000001000 up to, but not including,
        // 0x7f0000006000. Several executable segments widen the range to span them all.
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        library_begin = library_begin == 0 ? begin : std::min(library_begin, begin);
        library_end = std::max<uintptr_t>(library_end, begin + segment.p_memsz);
    }
    return 1;
}

// Fixed storage: the allocation hooks must not allocate.
constexpr size_t BLOCK_CAPACITY = 16384;
// Entries are appended and never removed, only marked released, so one address can appear several
// times when the allocator reuses it.
library_block blocks[BLOCK_CAPACITY];
size_t block_count = 0;
bool blocks_overflowed = false;
// Recorded blocks not yet released; at 0, record_release() can skip its search.
size_t live_blocks = 0;
bool tracking = false;
size_t fail_size = 0;
int fail_times = 0;
size_t allocations_asked = 0;           // by the library since start(), failed ones included
size_t fail_ordinal = 0;                // the one of them that fails; 0: none
std::vector<size_t>* failed = nullptr;  // reserved in start(), so push_back never allocates
constexpr size_t FAILED_CAPACITY = 1024;

}  // namespace

void start()
{
    if (current == nullptr) {
        current = new script;
        failed = new std::vector<size_t>;
    }
    // Searched again on a later start() as long as nothing was found, so a library loaded in
    // between is still picked up.
    if (library_begin == 0)
        dl_iterate_phdr(find_library, nullptr);
    *current = script{};
    failed->clear();
    // Room for every entry allocation_fails() may add, made before tracking is switched on:
    // growing this vector inside malloc would call malloc again.
    failed->reserve(FAILED_CAPACITY);
    block_count = 0;
    blocks_overflowed = false;
    live_blocks = 0;
    fail_size = 0;
    fail_times = 0;
    allocations_asked = 0;
    fail_ordinal = 0;
    running = true;
    tracking = true;
}

// Leaves the script and the block records in place, so a test can still read them until the next
// start(). Blocks freed after this call are not marked released.
void stop()
{
    running = false;
    tracking = false;
}

void fail_next_socket(int error)
{
    current->socket_error = error;
}
void fail_next_bind(int error)
{
    current->bind_error = error;
}
void fail_next_connect(int error)
{
    current->connect_error = error;
}
void fail_next_send(int error, int after)
{
    current->send_error = error;
    current->sends_before_error = after;
}
void fail_next_sendmsg(int error, int after)
{
    current->sendmsg_error = error;
    current->sendmsgs_before_error = after;
}
void answer_requests_with(const std::vector<int>& errors)
{
    current->answer_requests = true;
    current->request_errors = errors;
}
void limit_answer_queue(size_t answers)
{
    current->answer_room = answers;
}
// Appends to the errors already waiting, so successive calls strike in the order they were made.
void fail_next_receives(size_t n, int error)
{
    current->receive_errors.insert(current->receive_errors.end(), n, error);
}
void interrupt_next_receives(size_t n)
{
    fail_next_receives(n, EINTR);
}
void block_next_receives(size_t n)
{
    fail_next_receives(n, EAGAIN);
}
void fail_next_take(int error)
{
    current->take_error = error;
}
void queue_datagram(const bytes& datagram, uint32_t sender_pid)
{
    queue({datagram, sender_pid, 0, 0});
}
void queue(queued step, bool ahead_of_noop_answer)
{
    datagram d{std::move(step.data), step.sender_pid, false, step.receive_error, step.take_error};
    if (!ahead_of_noop_answer) {
        current->queue.push_back(std::move(d));
        return;
    }
    // Inserts behind the datagrams already ahead, which keeps them in queueing order. If the
    // no-op's answer is already queued it sits at exactly this index and moves back by one.
    current->queue.insert(current->queue.begin() + static_cast<long>(current->ahead_of_noop_answer), std::move(d));
    ++current->ahead_of_noop_answer;
}
void when_empty_fail_receives_with(int error)
{
    current->empty_queue_error = error;
}
void queue_before_connect(const bytes& datagram, uint32_t sender_pid)
{
    current->before_connect.push_back({datagram, sender_pid, false, 0, 0});
}
void queue_ahead_of_noop_answer(const bytes& datagram, uint32_t sender_pid)
{
    queue({datagram, sender_pid, 0, 0}, true);
}
void answer_noop_with(int error)
{
    current->noop_error = error;
}
void leave_noop_unanswered()
{
    current->answer_noop = false;
}
void set_send_buffer(int size)
{
    current->send_buffer = size;
}

// Replaces an earlier size and count rather than adding to them. Under AddressSanitizer the
// allocation hooks are compiled out, so the setting has no effect there.
void fail_library_allocations(size_t size, int times)
{
    if (library_begin == 0)
        report("the shared library's code was not found among the loaded objects");
    fail_size = size;
    fail_times = times;
}

void fail_library_allocation_number(size_t ordinal)
{
    if (library_begin == 0)
        report("the shared library's code was not found among the loaded objects");
    fail_ordinal = ordinal;
}

// This and the reference-returning getters below hand out the live record, not a copy: it grows
// with further calls, which may invalidate references to its elements, and the next start()
// empties it.
const std::vector<socket_call>& sockets_opened()
{
    return current->sockets;
}
const std::vector<bind_call>& binds()
{
    return current->binds;
}
const std::vector<bind_call>& connects()
{
    return current->connects;
}
const std::vector<sent_request>& sent()
{
    return current->sent;
}
const std::vector<receive_call>& receives()
{
    return current->receives;
}
size_t takes()
{
    return current->takes;
}
size_t polls()
{
    return current->polls;
}
size_t discarded()
{
    return current->discarded;
}
size_t receives_until_noop_answer()
{
    return current->receives_until_noop_answer;
}
const std::vector<int>& closes()
{
    return current->closes;
}
// Counts scripted error steps along with datagrams, but not those queued before the connect.
size_t datagrams_left()
{
    return current->queue.size();
}
const bytes* last_taken(uint32_t* sender_pid)
{
    *sender_pid = current->last_sender;
    return current->taken_any ? &current->last_taken : nullptr;
}

std::vector<library_block> library_blocks()
{
    if (library_begin == 0)
        report("the shared library's code was not found among the loaded objects");
    if (blocks_overflowed)
        report("more library allocations than the fake can record: records are incomplete");
    return {blocks, blocks + block_count};
}

const std::vector<size_t>& failed_allocations()
{
    return *failed;
}

// The bookkeeping of the allocation calls below, which replace glibc's only
// without AddressSanitizer.
#if RODE_FAKE_ALLOCATOR
namespace {

// The range is half-open and applies only while tracking, so allocations by the test, the fake or
// other libraries pass straight through.
bool from_library(const void* caller)
{
    const auto at = reinterpret_cast<uintptr_t>(caller);
    return tracking && at >= library_begin && at < library_end;
}

// Decides the fate of one library allocation: true when the script fails it.
bool allocation_fails(size_t size)
{
    // The count is raised before the comparison, so a fail_ordinal of 0 never matches and 1 means
    // the first allocation. A match here leaves fail_times untouched, even if the size would have
    // matched too.
    if (++allocations_asked == fail_ordinal) {
        if (failed->size() < FAILED_CAPACITY)
            failed->push_back(size);
        return true;
    }
    if (fail_times == 0 || size != fail_size)
        return false;
    --fail_times;
    // Past the capacity the allocation still fails, but its size is no longer noted; growing the
    // vector here would re-enter malloc.
    if (failed->size() < FAILED_CAPACITY)
        failed->push_back(size);
    return true;
}

void record_block(void* address, size_t size, bool zeroed)
{
    if (address == nullptr)
        return;
    // Keeps the first BLOCK_CAPACITY records and drops later ones; library_blocks() reports the
    // loss.
    if (block_count == BLOCK_CAPACITY) {
        blocks_overflowed = true;
        return;
    }
    blocks[block_count++] = {address, size, zeroed, false};
    ++live_blocks;
}

void record_release(void* address)
{
    if (live_blocks == 0)
        return;
    // Searches from the newest record and skips released ones, so a reused address matches its
    // current use. An address with no live record, such as a block the test allocated, changes
    // nothing.
    for (size_t i = block_count; i-- > 0;) {
        if (blocks[i].address == address && !blocks[i].released) {
            blocks[i].released = true;
            --live_blocks;
            return;
        }
    }
}

}  // namespace
#endif
}  // namespace fake_kernel

using namespace fake_kernel;

extern "C" {

int socket(int domain, int type, int protocol) noexcept
{
    if (!running) {
        static const auto real_socket = real<int (*)(int, int, int)>("socket");
        return real_socket(domain, type, protocol);
    }
    // Recorded before the scripted failure is applied, so the records include failed attempts;
    // bind, connect, send and sendmsg do the same.
    current->sockets.push_back({domain, type, protocol});
    // exchange clears the error as it reads it, so the next call succeeds unless the script sets
    // another.
    if (const int error = std::exchange(current->socket_error, 0)) {
        errno = error;
        return -1;
    }
    return FAKE_FD;
}

int bind(int fd, const sockaddr* address, socklen_t len) noexcept
{
    if (!scripted(fd)) {
        static const auto real_bind = real<int (*)(int, const sockaddr*, socklen_t)>("bind");
        return real_bind(fd, address, len);
    }
    bind_call call{};
    // Copies at most a sockaddr_nl, while address_len below keeps the length as passed, so a test
    // can check a wrong one.
    std::memcpy(&call.address, address, std::min<size_t>(len, sizeof call.address));
    call.address_len = len;
    current->binds.push_back(call);
    if (const int error = std::exchange(current->bind_error, 0)) {
        errno = error;
        return -1;
    }
    return 0;
}

int connect(int fd, const sockaddr* address, socklen_t len)
{
    if (!scripted(fd)) {
        static const auto real_connect = real<int (*)(int, const sockaddr*, socklen_t)>("connect");
        return real_connect(fd, address, len);
    }
    bind_call call{};
    std::memcpy(&call.address, address, std::min<size_t>(len, sizeof call.address));
    call.address_len = len;
    current->connects.push_back(call);
    if (const int error = std::exchange(current->connect_error, 0)) {
        errno = error;
        return -1;
    }
    return 0;
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* len) noexcept
{
    if (!scripted(fd)) {
        static const auto real_getsockopt = real<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
        return real_getsockopt(fd, level, name, value, len);
    }
    // The send buffer size is the one option the script knows; other queries, or a value buffer
    // too small for an int, fail.
    if (level != SOL_SOCKET || name != SO_SNDBUF || *len < sizeof(int)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    std::memcpy(value, &current->send_buffer, sizeof(int));
    *len = sizeof(int);
    return 0;
}

// A scripted socket is always readable: the next receive follows the script.
// Debian 12's glibc (2.36) declares poll's array write-only, which later
// glibc corrects to read-write; gcc then takes the reads of fd and events
// below for reads of uninitialised memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
int poll(pollfd* fds, nfds_t n, int timeout)
{
    // Testing n first keeps fds[0] from being read when the array is empty.
    if (n != 1 || !scripted(fds[0].fd)) {
        static const auto real_poll = real<int (*)(pollfd*, nfds_t, int)>("poll");
        return real_poll(fds, n, timeout);
    }
    ++current->polls;
    fds[0].revents = static_cast<short>(fds[0].events & POLLIN);
    return 1;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

ssize_t send(int fd, const void* data, size_t len, int flags)
{
    if (!scripted(fd)) {
        static const auto real_send = real<ssize_t (*)(int, const void*, size_t, int)>("send");
        return real_send(fd, data, len, flags);
    }
    const auto* p = static_cast<const unsigned char*>(data);
    current->sent.push_back({bytes(p, p + len), flags, false, {}, 0});
    // The count goes down only while an error is pending. With `after` = 2, the sends see 2, 1 and
    // 0: two succeed and the third fails, before any answer is queued.
    if (current->send_error != 0 && current->sends_before_error-- == 0) {
        const int error = std::exchange(current->send_error, 0);
        errno = error;
        return -1;
    }
    answer_request(data, len);
    return static_cast<ssize_t>(len);
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags)
{
    if (!scripted(fd)) {
        static const auto real_sendmsg = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
        return real_sendmsg(fd, msg, flags);
    }
    sent_request request{{}, flags, msg->msg_name != nullptr, {}, msg->msg_namelen};
    if (msg->msg_name != nullptr)
        std::memcpy(&request.address, msg->msg_name, std::min<size_t>(msg->msg_namelen, sizeof request.address));
    // Joins the iovecs into one buffer, so the records and answer_requests() see the datagram as
    // the kernel would.
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
        const auto* p = static_cast<const unsigned char*>(msg->msg_iov[i].iov_base);
        request.data.insert(request.data.end(), p, p + msg->msg_iov[i].iov_len);
    }
    const auto len = static_cast<ssize_t>(request.data.size());
    current->sent.push_back(std::move(request));
    if (current->sendmsg_error != 0 && current->sendmsgs_before_error-- == 0) {
        errno = std::exchange(current->sendmsg_error, 0);
        return -1;
    }
    // Reads the request back from the record because it was moved there. Without
    // answer_requests_with(), a sendmsg queues no answer, not even to a no-op.
    if (current->answer_requests)
        answer_requests(current->sent.back().data);
    return len;
}

ssize_t recv(int fd, void* buffer, size_t len, int flags)
{
    if (!scripted(fd)) {
        static const auto real_recv = real<ssize_t (*)(int, void*, size_t, int)>("recv");
        return real_recv(fd, buffer, len, flags);
    }
    // recv serves only the datagrams queued before the connect, and only without waiting; a
    // waiting call is reported and failed rather than left to hang.
    if ((flags & MSG_DONTWAIT) == 0) {
        report("the library waited in recv");
        errno = ENOTCONN;
        return -1;
    }
    if (current->before_connect.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const bytes data = std::move(current->before_connect.front().data);
    current->before_connect.pop_front();
    ++current->discarded;
    const size_t copied = std::min(len, data.size());
    if (copied != 0)
        std::memcpy(buffer, data.data(), copied);
    // With MSG_TRUNC the full length is returned even if less was copied: a zero-length buffer
    // still learns the datagram's size while removing it.
    return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? data.size() : copied);
}

ssize_t recvmsg(int fd, msghdr* msg, int flags)
{
    if (!scripted(fd)) {
        static const auto real_recvmsg = real<ssize_t (*)(int, msghdr*, int)>("recvmsg");
        return real_recvmsg(fd, msg, flags);
    }
    return fake_recvmsg(msg, flags);
}

int close(int fd)
{
    if (!scripted(fd)) {
        static const auto real_close = real<int (*)(int)>("close");
        return real_close(fd);
    }
    current->closes.push_back(fd);
    return 0;
}

#if RODE_FAKE_ALLOCATOR
// glibc's own entry points, called directly because looking the real functions up with dlsym could
// itself allocate and come back into these hooks.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void __libc_free(void* address);

void* malloc(size_t size) noexcept
{
    // The return address has to be taken in the hook itself; inside a helper it would point into
    // this binary and never into the library.
    if (!from_library(__builtin_return_address(0)))
        return __libc_malloc(size);
    if (allocation_fails(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __libc_malloc(size);
    record_block(block, size, false);
    return block;
}

void* calloc(size_t count, size_t size) noexcept
{
    if (!from_library(__builtin_return_address(0)))
        return __libc_calloc(count, size);
    // The product as the library asked for it; an overflowing request fails in glibc anyway.
    const size_t total = count * size;
    if (allocation_fails(total)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __libc_calloc(count, size);
    record_block(block, total, true);
    return block;
}

void free(void* address) noexcept
{
    // Any caller's free counts, since blocks the library allocated may be released by the test.
    // The record is marked before the memory goes back, while the address cannot yet be handed out
    // again.
    if (address != nullptr && tracking)
        record_release(address);
    __libc_free(address);
}
#endif

}  // extern "C"
