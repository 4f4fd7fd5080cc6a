// SPDX-License-Identifier: MIT
// Requests in batches: many in flight on one socket, several to a send, only
// the failed ones answered (each window proved handled by an acknowledged
// no-op), each answer matched to its request by sequence number, with the
// kernel's extended acknowledgement (its reason as text, and where in the
// request).
//
//   answer: nlmsghdr (NLMSG_ERROR, seq) | error (4) | request header (16, capped) | NLMSGERR_ATTR_* ...
#include "netlink.h"
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace rtnl {
namespace {

// What one unread answer can cost of the receive queue: the kernel charges a
// datagram's whole buffer (about 768 bytes for an acknowledgement, a little
// more with an extended-ack message), not its length. The window is kept
// within the queue at this cost, so that no answer is ever dropped.
constexpr size_t ANSWER_COST = 2048;
// The receive queue asked for: room for 512 answers at that cost. Without
// CAP_NET_ADMIN the kernel grants at most twice net.core.rmem_max.
constexpr int RECEIVE_QUEUE = 1 << 20;
// The receive buffer of answers: an answer carries at most its request's
// header and a short message, but where NETLINK_CAP_ACK is not on, an error
// answer carries the whole request.
constexpr size_t ANSWER_BUFFER = 65536;
// Netlink refuses a send longer than the send buffer less this.
constexpr size_t SEND_OVERHEAD = 32;

int set_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) < 0 ? -errno : 0;
}

int get_option(int fd, int name, int fallback)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, name, &value, &len) < 0 || value <= 0)
        return fallback;
    return value;
}

// Grows the receive queue towards RECEIVE_QUEUE (never shrinks it) and
// returns the size it has.
size_t grow_receive_queue(int fd)
{
    constexpr int DEFAULT_QUEUE = 212992;
    const int have = get_option(fd, SO_RCVBUF, DEFAULT_QUEUE);
    if (have < RECEIVE_QUEUE && set_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_QUEUE) < 0)
        (void)set_option(fd, SOL_SOCKET, SO_RCVBUF, RECEIVE_QUEUE / 2);  // the kernel doubles it
    return static_cast<size_t>(get_option(fd, SO_RCVBUF, have));
}

// Owns the blocks of one batch.
struct batch_blocks {
    unsigned char* send = nullptr;
    unsigned char* answers = nullptr;
    ack* held = nullptr;  // the window's answers, by position in it
    bool* has = nullptr;
    ~batch_blocks()
    {
        const int saved = errno;
        std::free(send);
        std::free(answers);
        std::free(held);
        std::free(has);
        errno = saved;
    }
};

// The state of one batch: the window in flight, [begin, end), and the
// answers to it held until the window is judged whole.
struct batch_state {
    const request* requests = nullptr;
    size_t count = 0;
    bool acknowledge_each = false;
    size_t window = 1;
    uint32_t first_seq = 0;
    uint32_t proof_seq = 0;  // the acknowledged no-op that ends each window
    size_t begin = 0;
    size_t end = 0;
    size_t due = 0;       // acknowledge_each: answers the window still awaits
    bool proved = false;  // the no-op's answer came: every request before it was handled
    ack* held = nullptr;
    bool* has = nullptr;
    batch_result result;
    ack_fn on_ack = nullptr;
    void* context = nullptr;

    bool window_judged() const { return acknowledge_each ? due == 0 : proved; }

    // Keeps the answer with sequence number `seq`, once.
    void hold(uint32_t seq, const ack& a)
    {
        if (!acknowledge_each && seq == proof_seq) {
            proved = true;
            return;
        }
        const size_t index = static_cast<uint32_t>(seq - first_seq);
        if (index < begin || index >= end || has[index - begin])
            return;  // not one of this window's unanswered requests
        has[index - begin] = true;
        held[index - begin] = a;
        if (due != 0)
            --due;
    }

    // Hands the window's verdicts on in order. With `judged`, a request that
    // no error answered was handled without one, and is handed on as such;
    // without it, only the answers that came are.
    void hand_on(bool judged)
    {
        static const ack handled{};
        for (size_t i = begin; i < end; ++i) {
            if (has[i - begin]) {
                has[i - begin] = false;
                ++result.answered;
                on_ack(i, held[i - begin], context);
            } else if (judged) {
                ++result.answered;
                on_ack(i, handled, context);
            }
        }
        begin = end;
    }
};

// Writes the netlink header of one message at `at`.
void put_header(unsigned char* at, size_t len, uint16_t type, uint16_t flags, uint32_t seq)
{
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(len);
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    std::memcpy(at, &h, sizeof h);
}

// Copies the next window of requests into `buffer` as consecutive messages,
// as many as the window and `capacity` allow, followed (unless each request
// is acknowledged) by the acknowledged no-op whose answer proves them
// handled. Returns the bytes written and the requests taken in *taken.
size_t fill_send_buffer(const batch_state& s, unsigned char* buffer, size_t capacity, size_t* taken)
{
    const size_t proof = s.acknowledge_each ? 0 : NLMSG_HDRLEN;
    const auto ack_flag = static_cast<uint16_t>(s.acknowledge_each ? NLM_F_ACK : 0);
    size_t used = 0;
    size_t n = 0;
    const size_t next = s.result.sent;
    while (next + n < s.count && n < s.window) {
        const request& r = s.requests[next + n];
        const size_t len = NLMSG_HDRLEN + r.len;
        if (capacity < proof || NLMSG_ALIGN(len) > capacity - proof - used)
            break;
        put_header(buffer + used, len, r.type, static_cast<uint16_t>(r.flags | NLM_F_REQUEST | ack_flag),
                   s.first_seq + static_cast<uint32_t>(next + n));
        if (r.len != 0)
            std::memcpy(buffer + used + NLMSG_HDRLEN, r.payload, r.len);
        std::memset(buffer + used + len, 0, NLMSG_ALIGN(len) - len);
        used += NLMSG_ALIGN(len);
        ++n;
    }
    if (n != 0 && proof != 0) {
        put_header(buffer + used, NLMSG_HDRLEN, NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, s.proof_seq);
        used += NLMSG_HDRLEN;
    }
    *taken = n;
    return used;
}

// Sends `len` bytes as one datagram; 0 or -errno.
int send_datagram(int fd, const void* data, size_t len)
{
    for (;;) {
        if (send_to_kernel(fd, data, len) >= 0)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

// Receives one datagram of answers and holds each for its request. 0 or -errno.
int receive_answers(int fd, batch_state& s, unsigned char* buffer)
{
    uint32_t sender = 0;
    bool truncated = false;
    const int len = receive_datagram(fd, buffer, ANSWER_BUFFER, &sender, &truncated);
    if (len < 0)
        return len;
    if (sender != 0)
        return 0;  // only the kernel answers

    size_t usable = static_cast<size_t>(len);
    if (truncated && usable >= NLMSG_LENGTH(sizeof(int))) {
        // An answer longer than the buffer (a whole request copied back):
        // its header and error field are read, the rest is lost.
        auto* h = reinterpret_cast<nlmsghdr*>(buffer);
        h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(int)));
        h->nlmsg_flags = static_cast<uint16_t>(h->nlmsg_flags & ~NLM_F_ACK_TLVS);
        usable = h->nlmsg_len;
    }
    message_walker messages(buffer, usable);
    const nlmsghdr* h = nullptr;
    while (messages.next(h)) {
        ack a;
        if (!parse_ack(h, &a))
            continue;  // an echo or another message a request asked for
        s.hold(h->nlmsg_seq, a);
    }
    return 0;
}

bool stop_requested(const batch_options& options)
{
    return options.stop != nullptr && *options.stop != 0;
}

}  // namespace

int enable_extended_ack(int fd)
{
    const int ext_ack = set_option(fd, SOL_NETLINK, NETLINK_EXT_ACK, 1);
    const int cap_ack = set_option(fd, SOL_NETLINK, NETLINK_CAP_ACK, 1);
    return ext_ack != 0 ? ext_ack : cap_ack;
}

bool parse_ack(const nlmsghdr* h, ack* out)
{
    if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(int)))
        return false;
    *out = ack{};
    int error = 0;
    std::memcpy(&error, NLMSG_DATA(h), sizeof error);
    out->error = static_cast<int>(0u - static_cast<unsigned>(error));  // INT_MIN stays INT_MIN

    if ((h->nlmsg_flags & NLM_F_ACK_TLVS) == 0 || h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        return true;
    // The attributes follow the request as the answer carries it: its header
    // alone when capped, else the whole request.
    nlmsghdr request{};
    std::memcpy(&request, static_cast<const unsigned char*>(NLMSG_DATA(h)) + sizeof(int), sizeof request);
    size_t at = NLMSG_ALIGN(sizeof(nlmsgerr));
    if ((h->nlmsg_flags & NLM_F_CAPPED) == 0 && request.nlmsg_len > NLMSG_HDRLEN)
        at += NLMSG_ALIGN(static_cast<size_t>(request.nlmsg_len) - NLMSG_HDRLEN);
    const attribute_run tlvs = payload_attributes(NLMSG_DATA(h), h->nlmsg_len - NLMSG_HDRLEN, at);
    const attribute_index ix = index_attributes(tlvs);
    const char* text = nullptr;
    size_t text_len = 0;
    if (read_string(ix, NLMSGERR_ATTR_MSG, &text, &text_len)) {
        text_len = std::min(text_len, ACK_MESSAGE_SIZE - 1);
        std::memcpy(out->message, text, text_len);
        out->message[text_len] = '\0';
    }
    out->has_offset = read_u32(ix, NLMSGERR_ATTR_OFFS, &out->offset);
    return true;
}

batch_result send_batch(int fd, const request* requests, size_t count, const batch_options& options, ack_fn on_ack,
                        void* context)
{
    batch_state s;
    s.requests = requests;
    s.count = count;
    s.acknowledge_each = options.acknowledge_each;
    s.on_ack = on_ack;
    s.context = context;
    if (count == 0)
        return s.result;
    // Best effort: a kernel without them answers all the same, without the
    // reason as text, or with the whole request copied back.
    (void)enable_extended_ack(fd);

    // Every request of a window may fail, and its answer must find room in
    // the queue beside the no-op's.
    const size_t answers = std::max<size_t>(grow_receive_queue(fd) / ANSWER_COST, 2);
    s.window = std::clamp<size_t>(std::min(options.window, options.acknowledge_each ? answers : answers - 1), 1, count);
    const size_t send_capacity =
        static_cast<size_t>(get_option(fd, SO_SNDBUF, static_cast<int>(ANSWER_BUFFER))) - SEND_OVERHEAD;

    batch_blocks blocks;
    blocks.send = static_cast<unsigned char*>(std::malloc(send_capacity));
    blocks.answers = static_cast<unsigned char*>(std::malloc(ANSWER_BUFFER));
    blocks.held = static_cast<ack*>(std::calloc(s.window, sizeof(ack)));
    blocks.has = static_cast<bool*>(std::calloc(s.window, sizeof(bool)));
    if (blocks.send == nullptr || blocks.answers == nullptr || blocks.held == nullptr || blocks.has == nullptr) {
        s.result.error = ENOMEM;
        return s.result;
    }
    s.held = blocks.held;
    s.has = blocks.has;
    s.first_seq = take_sequence_numbers(static_cast<uint32_t>(std::min<size_t>(count + 1, UINT32_MAX)));
    s.proof_seq = s.first_seq + static_cast<uint32_t>(count);

    // One window at a time, a whole window to a send: the kernel handles a
    // send's requests before the send returns, so nothing is gained by
    // sending while answers are queued, and fewer, larger sends cost it less.
    while (s.result.sent < count && !stop_requested(options)) {
        size_t taken = 0;
        const size_t len = fill_send_buffer(s, blocks.send, send_capacity, &taken);
        const int sent = taken == 0 ? -EMSGSIZE : send_datagram(fd, blocks.send, len);
        if (sent != 0) {
            s.result.error = -sent;  // nothing of this send was handled
            break;
        }
        s.begin = s.result.sent;
        s.end = s.begin + taken;
        s.result.sent = s.end;
        s.due = taken;
        s.proved = false;
        while (!s.window_judged()) {
            if (const int error = receive_answers(fd, s, blocks.answers); error != 0) {
                // ENOBUFS among them: the queue overflowed and answers were
                // dropped, so the requests without one are not judged.
                s.result.error = -error;
                s.hand_on(false);
                return s.result;
            }
        }
        s.hand_on(true);
    }
    return s.result;
}

int send_one(int fd, const request& r, ack* answer)
{
    struct one {
        ack* out;
        bool answered;
    } o{answer, false};
    batch_options options;
    options.window = 1;
    options.acknowledge_each = true;
    const batch_result result = send_batch(fd, &r, 1, options, [&o](size_t, const ack& a) {
        *o.out = a;
        o.answered = true;
    });
    if (o.answered)
        return 0;
    return -(result.error != 0 ? result.error : EIO);
}

}  // namespace rtnl
