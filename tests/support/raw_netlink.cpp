// SPDX-License-Identifier: MIT
#include "raw_netlink.h"

#include "attribute_writer.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rode_test {

namespace {

// Adds and dumps IPv4 routes over a raw routing socket. A route_request gathers one route's rtmsg
// and attributes; add_routes frames many of them into large datagrams, and dump_ipv4_routes
// collects the payloads of the kernel's answer. Both use an acknowledged no-op: after the adds it
// marks the point where the kernel has handled them, and before a dump it sets the chunk size.
// Failures travel as text in the socket's error member, which both functions check before they go
// on.
constexpr size_t BATCH_SIZE = 65536;    // bytes of requests per send
constexpr size_t RECEIVE_SIZE = 65536;  // more than the largest dump chunk (32 KiB)

// The whole messages of a datagram of `len` bytes, in order.
std::vector<const nlmsghdr*> messages(const std::vector<char>& datagram, size_t len)
{
    // These point into the datagram's buffer, so they are good only until it is received into
    // again or freed.
    std::vector<const nlmsghdr*> out;
    for (size_t at = 0; at + NLMSG_HDRLEN <= len;) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(datagram.data() + at);
        // A length shorter than its own header could keep the loop from advancing, and one past
        // the end would let callers read beyond the received bytes.
        if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_len > len - at)
            break;
        out.push_back(h);
        // Messages start on 4-byte boundaries, but nlmsg_len leaves the padding out: a length of
        // 37 moves on by 40.
        at += NLMSG_ALIGN(h->nlmsg_len);
    }
    return out;
}

std::string failure(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// A routing socket bound and connected to the kernel; closed when it goes.
struct route_socket {
    int fd = -1;
    std::string error;

    route_socket()
    {
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // Port id 0 means two things here: bind lets the kernel choose this socket's own id, and
        // connect makes the kernel the peer. A failure is left in error for the caller to check,
        // and the destructor still closes the descriptor.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            error = failure("cannot open a routing socket", errno);
    }
    ~route_socket()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor a second time.
    route_socket(const route_socket&) = delete;
    route_socket& operator=(const route_socket&) = delete;

    bool send_all(const std::vector<char>& data)
    {
        if (send(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()))
            return true;
        error = failure("send", errno);
        return false;
    }

    // Sends an acknowledged no-op of sequence `seq` and receives into a
    // buffer of `buffer_size` until its acknowledgement; the kernel's
    // refusals of earlier requests seen on the way are reported.
    bool acknowledged(uint32_t seq, size_t buffer_size)
    {
        const nlmsghdr noop = noop_request(seq);
        if (send(fd, &noop, sizeof noop, 0) != static_cast<ssize_t>(sizeof noop)) {
            error = failure("send", errno);
            return false;
        }
        std::vector<char> buffer(buffer_size);
        for (;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                error = failure("recv", errno);
                return false;
            }
            for (const nlmsghdr* h : messages(buffer, static_cast<size_t>(n))) {
                if (h->nlmsg_type != NLMSG_ERROR)
                    continue;
                const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // An acknowledgement is also an NLMSG_ERROR message, so the sequence number tells
                // the no-op's answer from a refusal. The result is false if an earlier request was
                // refused.
                if (h->nlmsg_seq == seq)
                    return error.empty();
                // Only the first refusal is kept. The kernel sends a negative errno, so -17 is
                // turned to 17 (EEXIST) for the text.
                if (answer->error != 0 && error.empty())
                    error = failure("request " + std::to_string(h->nlmsg_seq) + " refused", -answer->error);
            }
        }
    }
};

}  // namespace

route_request::route_request(uint8_t type, const std::string& destination, uint8_t prefix, uint32_t table)
{
    header.rtm_family = AF_INET;
    header.rtm_dst_len = prefix;
    // rtm_table has only 8 bits. Table 300 is sent as RT_TABLE_UNSPEC there, and the RTA_TABLE
    // attribute below carries the full number.
    header.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    header.rtm_protocol = RTPROT_BOOT;
    header.rtm_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
    header.rtm_type = type;
    add_u32(RTA_TABLE, table);
    // A default route has no destination attribute, so with prefix 0 the destination text is not
    // used.
    if (prefix != 0)
        add_address(RTA_DST, destination);
}

void route_request::add(uint16_t type, const void* data, size_t len)
{
    append_attribute(attributes, type, data, len);
    pad_to_4(attributes);
}

void route_request::add_u32(uint16_t type, uint32_t value)
{
    add(type, &value, sizeof value);
}

void route_request::add_address(uint16_t type, const std::string& dotted)
{
    const in_addr address = ipv4(dotted);
    add(type, &address, sizeof address);
}

void route_request::add_next_hops(const std::vector<std::string>& gateways, int ifindex)
{
    std::vector<nexthop> hops;
    for (const std::string& gateway : gateways)
        hops.push_back({gateway.c_str(), ifindex, 0});
    const std::vector<char> data = multipath_data<char>(hops);
    add(RTA_MULTIPATH, data.data(), data.size());
}

void route_request::add_every_metric()
{
    std::vector<char> metrics;
    for (uint16_t metric = RTAX_LOCK; metric <= RTAX_FASTOPEN_NO_COOKIE; ++metric) {
        if (metric == RTAX_CC_ALGO)
            continue;  // a name, and one that the kernel must know
        uint32_t value = 10;
        // This metric is a bit mask, where 10 would set two bits; one named feature is sent
        // instead.
        if (metric == RTAX_FEATURES)
            value = RTAX_FEATURE_ECN;
        // These two are on/off switches.
        if (metric == RTAX_QUICKACK || metric == RTAX_FASTOPEN_NO_COOKIE)
            value = 1;
        append_attribute(metrics, metric, &value, sizeof value);
    }
    add(RTA_METRICS, metrics.data(), metrics.size());
}

std::vector<char> route_request::payload() const
{
    std::vector<char> out;
    out.reserve(sizeof header + attributes.size());
    append_bytes(out, &header, sizeof header);
    append_bytes(out, attributes.data(), attributes.size());
    return out;
}

std::string numbered_destination(int i)
{
    // i = 66051 is 1 * 65536 + 2 * 256 + 3 and gives 10.129.2.3. i must stay below 2^23, or the
    // second number passes 255.
    return "10." + std::to_string(128 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

std::vector<route_request> numbered_routes(int n, uint8_t type, uint32_t table, int skip)
{
    std::vector<route_request> routes;
    routes.reserve(static_cast<size_t>(n));
    // Looked up in the caller's current namespace, so enter the private one before building the
    // routes.
    const auto lo = static_cast<uint32_t>(if_nametoindex("lo"));
    for (int i = skip; i < skip + n; ++i) {
        route_request& r = routes.emplace_back(type, numbered_destination(i), 32, table);
        if (type == RTN_UNICAST)
            r.header.rtm_scope = RT_SCOPE_LINK;  // no gateway
        r.add_u32(RTA_OIF, lo);
    }
    return routes;
}

std::string add_routes(const std::vector<route_request>& routes)
{
    route_socket sock;
    if (!sock.error.empty())
        return sock.error;
    std::vector<char> batch;
    uint32_t seq = 0;
    for (const route_request& route : routes) {
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof route.header + route.attributes.size()));
        header.nlmsg_type = RTM_NEWROUTE;
        // Without NLM_F_ACK the kernel answers only the requests it refuses, which keeps the
        // receive queue short. NLM_F_EXCL makes a route that already exists a refusal.
        header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
        header.nlmsg_seq = ++seq;
        // A message is not split between sends. A numbered route takes 52 bytes, so 1260 of them
        // (65520 bytes) fill a batch. One message above the limit still goes out, in a batch of
        // its own.
        if (!batch.empty() && batch.size() + header.nlmsg_len > BATCH_SIZE) {
            if (!sock.send_all(batch))
                return sock.error;
            batch.clear();
        }
        append_bytes(batch, &header, sizeof header);
        const std::vector<char> payload = route.payload();
        append_bytes(batch, payload.data(), payload.size());
        // nlmsg_len does not count this padding, but the next header has to start aligned.
        pad_to_4(batch);
    }
    if (!batch.empty() && !sock.send_all(batch))
        return sock.error;
    // Requests are handled in order: once the no-op is acknowledged, every
    // route before it has been created or refused.
    sock.acknowledged(0xffffffffu, RECEIVE_SIZE);
    // The result of acknowledged can be ignored, since each of its failures is also in error.
    return sock.error;
}

kernel_dump dump_ipv4_routes()
{
    kernel_dump dump;
    route_socket sock;
    // The acknowledgement received into 32 KiB makes every chunk 32 KiB.
    if (!sock.error.empty() || !sock.acknowledged(1, 32768)) {
        dump.error = sock.error;
        return dump;
    }
    const dump_request request = ipv4_dump_request(2);
    if (send(sock.fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        dump.error = failure("send", errno);
        return dump;
    }
    std::vector<char> buffer(RECEIVE_SIZE);
    for (;;) {
        // With MSG_TRUNC, recv returns the datagram's real length even when the buffer is too
        // small, so the next check can notice one that was cut.
        const ssize_t n = recv(sock.fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0 || static_cast<size_t>(n) > buffer.size()) {
            dump.error = n < 0 ? failure("recv", errno) : "a datagram longer than 64 KiB";
            return dump;
        }
        // The datagram that ends the dump is counted too.
        ++dump.datagrams;
        for (const nlmsghdr* h : messages(buffer, static_cast<size_t>(n))) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                int error = 0;
                // Both kinds of message begin their payload with an int that is 0 or a negative
                // errno; it is read only if the message is long enough to hold it.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                    std::memcpy(&error, NLMSG_DATA(h), sizeof error);
                if (error != 0 || h->nlmsg_type == NLMSG_ERROR)
                    dump.error = failure("the dump failed", -error);
                return dump;
            }
            // The kernel sets this flag when the tables changed during the dump, so the list may
            // be inconsistent. Payloads read so far stay in the result; check error before using
            // them.
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
                dump.error = "the dump was interrupted";
                return dump;
            }
            const auto* payload = static_cast<const char*>(NLMSG_DATA(h));
            // Copied out, because the next recv overwrites the buffer.
            dump.payloads.emplace_back(payload, payload + (h->nlmsg_len - NLMSG_HDRLEN));
        }
    }
}

std::vector<std::vector<char>> unicast_payloads(const kernel_dump& dump)
{
    std::vector<std::vector<char>> out;
    for (const std::vector<char>& payload : dump.payloads) {
        // Too short to hold the rtmsg that is read next.
        if (payload.size() < sizeof(rtmsg))
            continue;
        rtmsg header;
        std::memcpy(&header, payload.data(), sizeof header);
        if (header.rtm_family == AF_INET && header.rtm_type == RTN_UNICAST)
            out.push_back(payload);
    }
    return out;
}

}  // namespace rode_test
