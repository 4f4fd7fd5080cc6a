// SPDX-License-Identifier: MIT
// The project's one rtnetlink layer: the hardened socket, whole dumps of any
// request, acknowledged requests (one, or many in flight on one socket), and
// the attribute walker with its typed readers. The library's exported
// functions and route_snapshot are both built on it; nothing here is
// exported from the shared library.
//
// No exceptions, no allocation that can throw: every function reports
// failure through its result, so the library (built without exceptions) and
// the tool share the same code.
//
//   nlmsghdr (16) | family header (rtmsg, nhmsg, fib_rule_hdr ...) | rtattr | data ... | rtattr ...
#ifndef RODE_NETLINK_NETLINK_H
#define RODE_NETLINK_NETLINK_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace rtnl {

// ---------------------------------------------------------------- socket

// The step of the socket sequence that failed.
enum class open_step { socket, bind, connect };

struct open_failure {
    open_step step = open_step::socket;
    int error = 0;  // errno of that step
    int fd = -1;    // the descriptor of a socket opened and closed again (bind, connect)
};

// Opens a close-on-exec NETLINK_ROUTE socket, binds it (the kernel picks the
// port id), connects it to the kernel, so that no other sender can reach it,
// and drops whatever another process queued between the bind and the
// connect. Returns the descriptor, or -1 with *failure filled and nothing
// left open.
[[nodiscard]] int open_socket(open_failure* failure);

// Closes a socket without disturbing errno.
void close_socket(int fd);

// One sendmsg of `len` bytes to the kernel, named as the destination (port
// id 0), flags 0. Returns sendmsg's result, errno set on failure.
ssize_t send_to_kernel(int fd, const void* data, size_t len);

// Owns one socket for a scope.
struct socket_owner {
    int fd = -1;
    socket_owner() = default;
    explicit socket_owner(int f) : fd(f) {}
    ~socket_owner()
    {
        if (fd >= 0)
            close_socket(fd);
    }
    socket_owner(const socket_owner&) = delete;
    socket_owner& operator=(const socket_owner&) = delete;
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Sends an acknowledged NLMSG_NOOP and receives into 32 KiB until the
// kernel's acknowledgement of it (sender 0, NLMSG_ERROR, sequence `seq`)
// arrives, passing over anything else, at most 16 receives. After it the
// kernel builds every dump chunk with room for 32 KiB. Returns 0, or -1 with
// errno set (ENOMSG: no acknowledgement within the bound).
[[nodiscard]] int make_dump_chunks_large(int fd, uint32_t seq);

// ---------------------------------------------------------------- receive

// recvmsg that retries EINTR and sleeps in poll on EAGAIN. Returns the byte
// count, -ENODATA for an empty datagram, or -errno.
[[nodiscard]] int receive(int fd, msghdr* msg, int flags);

// Receives the next datagram whole into a malloc'd buffer of exactly its
// size (a MSG_PEEK|MSG_TRUNC receive first). Returns the byte count and
// stores the buffer (caller frees) in *out and the sender's port id in
// *sender, or returns -errno and leaves *out untouched.
[[nodiscard]] int receive_exact(int fd, char** out, uint32_t* sender);

// The error field that follows the header of NLMSG_ERROR and NLMSG_DONE, or
// 0 when the message is too short to carry one.
int error_field(const nlmsghdr* h);

// Walks the messages of one datagram as NLMSG_OK and NLMSG_NEXT do: each
// message needs a whole header and a length within what is left; stepping
// goes by the aligned length, and the last message may lack its padding.
// `next` returns false at the end or at the first malformed message.
struct message_walker {
    const unsigned char* data = nullptr;
    size_t len = 0;
    size_t at = 0;

    message_walker(const void* d, size_t l) : data(static_cast<const unsigned char*>(d)), len(l) {}
    bool next(const nlmsghdr*& out)
    {
        if (at >= len || len - at < sizeof(nlmsghdr))
            return false;
        const auto* h = reinterpret_cast<const nlmsghdr*>(data + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at)
            return false;
        out = h;
        at += NLMSG_ALIGN(static_cast<size_t>(h->nlmsg_len));
        return true;
    }
};

// ---------------------------------------------------------------- dump

// How a dump receives its datagrams: into one reused buffer of 32 KiB, or
// each into a buffer of exactly its size.
enum class receive_mode { chunk, exact };

struct dump_options {
    receive_mode mode = receive_mode::chunk;
    long max_receives = 0;              // 0: no bound
    long max_messages = 0;              // 0: no bound
    bool prime = true;                  // make_dump_chunks_large first
    bool skip_failed_receives = false;  // a failed receive uses up one receive and the dump goes on
    uint32_t seq = 0;                   // 0: one of the layer's own
};

enum class dump_status {
    done,               // NLMSG_DONE without an error
    interrupted,        // a message carried NLM_F_DUMP_INTR
    kernel_error,       // NLMSG_ERROR, or NLMSG_DONE with a negative error
    request_failed,     // the priming exchange or the send failed
    receive_failed,     // a receive failed (not skipped)
    too_many_receives,  // max_receives reached before the end
    too_many_messages,  // max_messages reached before the end
    stopped,            // the callback asked to stop
};

struct dump_result {
    dump_status status = dump_status::done;
    int error = 0;  // the errno that goes with the status, 0 where none
    long receives = 0;
    long messages = 0;  // messages handed to the callback
};

// Called for each message of the dump that is neither NLMSG_DONE nor
// NLMSG_ERROR, in the kernel's order; only the kernel's datagrams are
// looked at. Returns 0 to go on, anything else to stop the dump there.
using message_fn = int (*)(const nlmsghdr* h, void* context);

// Sends `request` (`request_len` bytes, a whole netlink message whose
// nlmsg_seq is set by the dump) with NLM_F_REQUEST|NLM_F_DUMP and hands each
// message of the answer to `each`. A dump that ends before its NLMSG_DONE (a
// bound, a stop, an interruption, a failure) leaves the rest of its answer
// queued: dump again on a fresh socket.
dump_result dump(int fd, nlmsghdr* request, size_t request_len, const dump_options& options, message_fn each,
                 void* context);

// dump() with a lambda or any callable: `each(const nlmsghdr*)` returns int.
template <typename F>
dump_result dump(int fd, nlmsghdr* request, size_t request_len, const dump_options& options, F&& each)
{
    return dump(
        fd, request, request_len, options, [](const nlmsghdr* h, void* c) -> int { return (*static_cast<F*>(c))(h); },
        &each);
}

// The dump request of a family header: RTM_GETROUTE with an rtmsg,
// RTM_GETNEXTHOP with an nhmsg, RTM_GETRULE with a fib_rule_hdr; the
// header's family field is set, everything else is zero.
struct dump_request {
    nlmsghdr header;
    unsigned char body[12];  // rtmsg, nhmsg (8) or fib_rule_hdr (12)
};
dump_request make_dump_request(uint16_t type, uint8_t family);

// ---------------------------------------------------------------- requests

// Turns on NETLINK_EXT_ACK (the kernel's reason as text) and NETLINK_CAP_ACK
// (error acknowledgements without the request copied back). Returns 0 or
// -errno.
[[nodiscard]] int enable_extended_ack(int fd);

// The longest extended-ack message kept, terminator included.
inline constexpr size_t ACK_MESSAGE_SIZE = 128;

// The kernel's answer to one request.
struct ack {
    int error = 0;                        // 0, or a positive errno
    char message[ACK_MESSAGE_SIZE] = {};  // NLMSGERR_ATTR_MSG, "" where none
    bool has_offset = false;              // NLMSGERR_ATTR_OFFS: where in the request the fault lies
    uint32_t offset = 0;
};

// Fills `out` from one NLMSG_ERROR message. False when it is too short to be one.
bool parse_ack(const nlmsghdr* h, ack* out);

// One request: a netlink message type, the flags besides NLM_F_REQUEST and
// NLM_F_ACK (NLM_F_CREATE, NLM_F_EXCL, NLM_F_REPLACE, NLM_F_APPEND), and the
// payload after the netlink header (family header and attributes).
struct request {
    uint16_t type = 0;
    uint16_t flags = 0;
    const void* payload = nullptr;
    uint32_t len = 0;
};

// Called once for each request judged, with its index in the batch: the
// kernel's error answer, or an answer of error 0 (the request was handled
// without error).
using ack_fn = void (*)(size_t index, const ack& answer, void* context);

struct batch_options {
    size_t window = 256;  // requests sent but not yet judged, at most
    // Set (by a signal handler, say): no further request is sent; the
    // verdicts on those already sent are still collected.
    const volatile std::sig_atomic_t* stop = nullptr;
    // Every request asks for its acknowledgement (NLM_F_ACK), for a caller
    // that reads each answer as it comes; by default only a failed request
    // is answered.
    bool acknowledge_each = false;
};

struct batch_result {
    size_t sent = 0;      // requests handed to the kernel
    size_t answered = 0;  // requests judged (on_ack calls)
    int error = 0;        // errno of a socket failure that ended the batch, else 0
};

// Sends the requests in order, a window of them to one sendmsg, and judges
// each. The kernel handles the requests of one socket in order and answers a
// request without NLM_F_ACK only when it fails, with the error and the
// request's sequence number; each window ends with an acknowledged
// NLMSG_NOOP, whose answer proves every request before it handled, so that a
// request of the window without an error answer by then succeeded. Verdicts
// are handed on in the requests' order once their window is judged.
// It turns NETLINK_EXT_ACK and NETLINK_CAP_ACK on, grows the socket's
// receive queue (never shrinks it) and keeps the window within what that
// queue holds even if every request fails, so that no answer is dropped. A
// socket failure ends the batch: the error answers that came for its window
// are handed on, and the window's other requests get no on_ack call. So it
// is with ENOBUFS (the queue overflowed and answers were dropped): what those
// requests did is unknown, and only a fresh look at the kernel's state (a
// dump) can tell; sending them again would not (an NLM_F_EXCL request that
// succeeded would fail).
batch_result send_batch(int fd, const request* requests, size_t count, const batch_options& options, ack_fn on_ack,
                        void* context);

template <typename F>
batch_result send_batch(int fd, const request* requests, size_t count, const batch_options& options, F&& on_ack)
{
    return send_batch(
        fd, requests, count, options, [](size_t i, const ack& a, void* c) { (*static_cast<F*>(c))(i, a); }, &on_ack);
}

// One request, acknowledged, and its answer in *answer. Returns 0 when an answer came
// (answer->error says what it was), or -errno on a socket failure.
[[nodiscard]] int send_one(int fd, const request& r, ack* answer);

// ---------------------------------------------------------------- attributes

// The type as the kernel reads it: NLA_F_NESTED and NLA_F_NET_BYTEORDER
// masked off.
constexpr uint16_t attribute_type(uint16_t raw)
{
    return static_cast<uint16_t>(raw & NLA_TYPE_MASK);
}

// A run of attributes (the data after a family header, or a nested
// attribute's data).
struct attribute_run {
    const unsigned char* data = nullptr;
    size_t len = 0;
};

// One attribute as the walker hands it out.
struct attribute {
    uint16_t type = 0;      // masked
    uint16_t raw_type = 0;  // as it stands in the message
    const unsigned char* data = nullptr;
    size_t len = 0;  // data bytes, header excluded
};

// Walks a run as the kernel does: each attribute needs a whole header and a
// length within what is left; stepping goes by the aligned length, and the
// last attribute may lack its padding. `next` returns false at the end or at
// the first malformed attribute, and then `malformed` says which.
struct attribute_walker {
    attribute_run run;
    size_t at = 0;
    bool malformed = false;

    explicit attribute_walker(attribute_run r) : run(r) {}
    bool next(attribute& out);
};

// Inline: every reader of attributes, the table read's conversion included,
// steps through the walker once per attribute.
inline bool attribute_walker::next(attribute& out)
{
    if (at >= run.len)
        return false;  // the end, the last attribute's padding perhaps missing
    const size_t left = run.len - at;
    rtattr header;
    if (left >= sizeof header)
        std::memcpy(&header, run.data + at, sizeof header);
    if (left < sizeof header || header.rta_len < sizeof header || header.rta_len > left) {
        malformed = true;
        return false;
    }
    out.raw_type = header.rta_type;
    out.type = attribute_type(header.rta_type);
    out.data = run.data + at + sizeof header;
    out.len = header.rta_len - sizeof header;
    at += RTA_ALIGN(static_cast<size_t>(header.rta_len));
    return true;
}

// The attributes of a run indexed by masked type, the first of each type
// kept, with what the kernel would read differently noted. Types above
// MAX_INDEXED are walked (and checked) but not indexed.
inline constexpr uint16_t MAX_INDEXED = 63;

struct attribute_index {
    const unsigned char* at[MAX_INDEXED + 1] = {};  // the attribute header, or null
    bool malformed = false;                         // a fault in the run ended the walk
    uint16_t repeated = 0;                          // the first type seen twice, 0 when none
    uint16_t flagged = 0;                           // the first type that carried a flag bit, 0 when none
    uint16_t flagged_raw = 0;                       // its raw type

    bool has(uint16_t type) const { return type <= MAX_INDEXED && at[type] != nullptr; }
    attribute get(uint16_t type) const;  // {} when absent
};

// Indexes a run. `nested_types` is a bit mask (1 << type) of the types that
// the kernel reads as nested: a flag bit on any other type is noted in
// `flagged`. Never fails; the index says what it found.
attribute_index index_attributes(attribute_run run, uint64_t nested_types = 0);

// The attributes of the message after its family header of `header_len`
// bytes; an empty run when the message is shorter.
attribute_run message_attributes(const nlmsghdr* h, size_t header_len);
attribute_run payload_attributes(const void* payload, size_t len, size_t header_len);

// Typed readers, in the style of sd-netlink's read_u32(m, RTA_PRIORITY, &v):
// true and *out set when the attribute is there with data of the right size
// (at least that size for the fixed-size readers, as the kernel's nla_get_*
// reads it); false, *out untouched, otherwise.
bool read_u8(const attribute_index& ix, uint16_t type, uint8_t* out);
bool read_u16(const attribute_index& ix, uint16_t type, uint16_t* out);
bool read_u32(const attribute_index& ix, uint16_t type, uint32_t* out);
bool read_u64(const attribute_index& ix, uint16_t type, uint64_t* out);
bool read_in_addr(const attribute_index& ix, uint16_t type, unsigned char out[4]);
// An address of `family` (AF_INET: 4 bytes, AF_INET6: 16 bytes).
bool read_address(const attribute_index& ix, uint16_t type, uint8_t family, unsigned char* out);
// A NUL-terminated string within the data; *len without the terminator.
bool read_string(const attribute_index& ix, uint16_t type, const char** out, size_t* len);
// A nested attribute's data as a run of its own.
bool read_nested(const attribute_index& ix, uint16_t type, attribute_run* out);

// The same readers on one attribute.
bool read_u32(const attribute& a, uint32_t* out);
bool read_nested(const attribute& a, attribute_run* out);

// ---------------------------------------------------------------- names

// True when the kernel could hold this interface name: 1 to 15 bytes, not
// "." or "..", and no NUL, '/', ':' or whitespace.
bool valid_interface_name(const char* name, size_t len);

}  // namespace rtnl

#endif
