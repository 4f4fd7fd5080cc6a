// SPDX-License-Identifier: MIT
// How close the layer's send_batch comes to the kernel's own cost of
// inserting routes: N /32 routes (200,000 unless given) created in a private
// network namespace, once by a bare loop (256 acknowledged requests to a
// send, then their 256 answers received one by one, nothing else), once by
// send_batch and once by a bare loop without acknowledgements (2048 to a
// send, then an acknowledged no-op), in turns, the routes removed between
// runs. Prints the median wall time of each and the median and range of
// send_batch's ratios to each within a run. It measures and never asserts.
//
//   ./build/bench/send_batch_bench [routes] [runs] [window]
#include "../Crm/netlink/netlink.h"
#include "attribute_writer.h"
#include "private_netns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// The payloads (rtmsg and attributes) of N routes 10.x.y.z/32 through lo.
std::vector<std::vector<unsigned char>> route_payloads(size_t n)
{
    // The index belongs to the current network namespace, so this must run after main has moved
    // into the private one.
    const uint32_t lo = if_nametoindex("lo");
    std::vector<std::vector<unsigned char>> out(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<unsigned char>& p = out[i];
        rtmsg r{};
        r.rtm_family = AF_INET;
        r.rtm_dst_len = 32;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_scope = RT_SCOPE_LINK;
        r.rtm_type = RTN_UNICAST;
        p.resize(sizeof r);
        std::memcpy(p.data(), &r, sizeof r);
        // The low three bytes of i become the last three of the address: i = 70000 is 0x011170,
        // giving 10.1.17.112. Addresses stay distinct up to 16777216 routes; beyond that they
        // repeat, and a create with NLM_F_EXCL refuses the repeats.
        const unsigned char dst[4] = {10, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                                      static_cast<unsigned char>(i)};
        rode_test::append_attribute(p, RTA_DST, dst, sizeof dst);
        rode_test::append_attribute(p, RTA_OIF, &lo, sizeof lo);
    }
    return out;
}

// The requests point into payloads instead of copying the bytes, so payloads must outlive them and
// stay unmodified.
std::vector<rtnl::request> requests_of(const std::vector<std::vector<unsigned char>>& payloads, uint16_t type,
                                       uint16_t flags)
{
    std::vector<rtnl::request> out;
    out.reserve(payloads.size());
    for (const auto& p : payloads)
        out.push_back({type, flags, p.data(), static_cast<uint32_t>(p.size())});
    return out;
}

// Requests [first, first + n) into `buffer`, each with NLM_F_REQUEST, the
// flags it holds and `extra_flags`, numbered from `seq` on. Returns the bytes
// written.
size_t pack(std::vector<unsigned char>& buffer, const std::vector<rtnl::request>& requests, size_t first, size_t n,
            uint16_t extra_flags, uint32_t& seq)
{
    size_t used = 0;
    for (size_t i = first; i < first + n; ++i) {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + requests[i].len);
        h.nlmsg_type = requests[i].type;
        h.nlmsg_flags = static_cast<uint16_t>(requests[i].flags | NLM_F_REQUEST | extra_flags);
        h.nlmsg_seq = seq++;
        std::memcpy(buffer.data() + used, &h, sizeof h);
        std::memcpy(buffer.data() + used + NLMSG_HDRLEN, requests[i].payload, requests[i].len);
        used += NLMSG_ALIGN(h.nlmsg_len);
    }
    return used;
}

// The bare loop: returns the number of refusals, or -1.
long bare_loop(int fd, const std::vector<rtnl::request>& requests)
{
    constexpr size_t PER_SEND = 256;
    std::vector<unsigned char> buffer(PER_SEND * 128);
    std::vector<unsigned char> answer(65536);
    long refused = 0;
    uint32_t seq = 1;
    for (size_t first = 0; first < requests.size(); first += PER_SEND) {
        const size_t n = std::min(PER_SEND, requests.size() - first);
        const size_t used = pack(buffer, requests, first, n, NLM_F_ACK, seq);
        if (send(fd, buffer.data(), used, 0) < 0)
            return -1;
        for (size_t k = 0; k < n; ++k) {
            if (recv(fd, answer.data(), answer.size(), 0) < 0)
                return -1;
            refused += rtnl::error_field(reinterpret_cast<const nlmsghdr*>(answer.data())) != 0 ? 1 : 0;
        }
    }
    return refused;
}

// The bare sender without acknowledgements: 2048 requests to a send
// without NLM_F_ACK, then an acknowledged no-op, whose answer comes after
// the errors of any that failed. Returns the number of refusals, or -1.
long bare_unacknowledged(int fd, const std::vector<rtnl::request>& requests)
{
    constexpr size_t PER_SEND = 2048;
    std::vector<unsigned char> buffer(PER_SEND * 128 + NLMSG_HDRLEN);
    std::vector<unsigned char> answer(65536);
    long refused = 0;
    uint32_t seq = 1;
    for (size_t first = 0; first < requests.size(); first += PER_SEND) {
        const size_t n = std::min(PER_SEND, requests.size() - first);
        size_t used = pack(buffer, requests, first, n, 0, seq);
        nlmsghdr noop{};
        noop.nlmsg_len = NLMSG_HDRLEN;
        noop.nlmsg_type = NLMSG_NOOP;
        noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        noop.nlmsg_seq = 0;
        std::memcpy(buffer.data() + used, &noop, sizeof noop);
        used += NLMSG_HDRLEN;
        if (send(fd, buffer.data(), used, 0) < 0)
            return -1;
        for (;;) {
            if (recv(fd, answer.data(), answer.size(), 0) < 0)
                return -1;
            const auto* h = reinterpret_cast<const nlmsghdr*>(answer.data());
            if (h->nlmsg_seq == 0)
                break;
            ++refused;
        }
    }
    return refused;
}

// send_batch's window: its default unless given.
rtnl::batch_options options;

long layer_batch(int fd, const std::vector<rtnl::request>& requests)
{
    long refused = 0;
    const rtnl::batch_result r =
        rtnl::send_batch(fd, requests.data(), requests.size(), options,
                         [&refused](size_t, const rtnl::ack& a) { refused += a.error != 0 ? 1 : 0; });
    // A socket error or a missing answer gives -1, not a count, so a caller that compares with 0
    // catches both a broken batch and refused routes.
    return r.error != 0 || r.answered != requests.size() ? -1 : refused;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's order is kept. Five values give index 2, the middle one;
// four also give index 2, the higher of the two middle ones. v must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (argc > 3)
        options.window = std::strtoul(argv[3], nullptr, 10);
    if (const std::string why = rode_test::unshare_network_namespace(); !why.empty()) {
        std::fprintf(stderr, "send_batch_bench: %s\n", why.c_str());
        return 1;
    }
    if (std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "send_batch_bench: cannot bring lo up\n");
        return 1;
    }
    rtnl::socket_owner sock(rtnl::open_socket(nullptr));
    if (sock.fd < 0) {
        std::perror("send_batch_bench: socket");
        return 1;
    }
    // The bare loop's 256 answers at a time fit the receive queue with room.
    const int queue = 1 << 20;
    if (setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) < 0)
        (void)setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);

    const auto payloads = route_payloads(n);
    const auto create = requests_of(payloads, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    const auto remove = requests_of(payloads, RTM_DELROUTE, 0);

    std::vector<double> bare, layer, unacknowledged, to_bare, to_unacknowledged;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        const long bare_refused = bare_loop(sock.fd, create);
        bare.push_back(seconds_since(start));
        if (bare_refused != 0 || layer_batch(sock.fd, remove) != 0) {
            std::fprintf(stderr, "send_batch_bench: the bare loop's routes were not all added and removed\n");
            return 1;
        }
        start = std::chrono::steady_clock::now();
        const long layer_refused = layer_batch(sock.fd, create);
        layer.push_back(seconds_since(start));
        if (layer_refused != 0 || bare_loop(sock.fd, remove) != 0) {
            std::fprintf(stderr, "send_batch_bench: send_batch's routes were not all added and removed\n");
            return 1;
        }
        start = std::chrono::steady_clock::now();
        const long unacknowledged_refused = bare_unacknowledged(sock.fd, create);
        unacknowledged.push_back(seconds_since(start));
        if (unacknowledged_refused != 0 || bare_loop(sock.fd, remove) != 0) {
            std::fprintf(stderr, "send_batch_bench: the unacknowledged loop's routes were not all added and removed\n");
            return 1;
        }
        to_bare.push_back(layer.back() / bare.back());
        to_unacknowledged.push_back(layer.back() / unacknowledged.back());
    }
    const auto per_route = [n](double seconds) { return seconds * 1e9 / static_cast<double>(n); };
    const double b = median(bare), l = median(layer), u = median(unacknowledged);
    std::printf(
        "%zu routes, medians of %d runs: bare loop %.3f s (%.0f ns a route), unacknowledged loop %.3f s "
        "(%.0f ns a route), send_batch %.3f s (%.0f ns a route)\n",
        n, runs, b, per_route(b), u, per_route(u), l, per_route(l));
    const auto range = [](const std::vector<double>& v) {
        return std::to_string(median(v)) + " [" + std::to_string(*std::min_element(v.begin(), v.end())) + ", " +
               std::to_string(*std::max_element(v.begin(), v.end())) + "]";
    };
    std::printf("send_batch / bare loop, per run: %s\n", range(to_bare).c_str());
    std::printf("send_batch / unacknowledged loop, per run: %s\n", range(to_unacknowledged).c_str());
    return 0;
}
