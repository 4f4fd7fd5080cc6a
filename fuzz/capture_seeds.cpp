// SPDX-License-Identifier: MIT
// Writes the seed corpus of the fuzz targets from real kernel answers. In a
// private network namespace of its own it sets up a few routes with `ip`,
// reads the table and adds routes through the library, and records every
// datagram the library takes off its socket (recvmsg is defined here and
// passes through to the kernel). A table read's first answer, the kernel's
// acknowledgement of the no-op that the read sends first, is left out of the
// table-read scripts: the scripted socket gives that answer itself. Run once,
// as root, by hand:
//   capture_fuzz_seeds fuzz/corpus
#include "datagram_script.h"
#include "netlink/netlink.h"
#include "rode_routing_table_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

struct taken {
    std::vector<uint8_t> bytes;
    bool foreign;
};

std::vector<taken> recorded;

void sh(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string out_dir;

void write_file(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string dir = out_dir + "/" + target;
    sh("mkdir -p '" + dir + "'");
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), bytes.size());
}

std::vector<uint8_t> script(uint8_t setup, const std::vector<taken>& datagrams)
{
    std::vector<uint8_t> s;
    if (setup != 0xff)
        s.push_back(setup);
    for (const auto& d : datagrams)
        datagram_script::append_datagram(s, d.bytes.data(), d.bytes.size(), d.foreign);
    return s;
}

// Route messages of a recorded dump, by the type of route they describe.
void write_route_messages(const std::vector<taken>& dump)
{
    int unicast = 0;
    bool seen_type[256] = {};
    for (const auto& d : dump) {
        rtnl::message_walker messages(d.bytes.data(), d.bytes.size());
        const nlmsghdr* h = nullptr;
        while (messages.next(h)) {
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                continue;
            const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
            const bool keep = r->rtm_type == RTN_UNICAST ? unicast++ < 5 : !seen_type[r->rtm_type];
            seen_type[r->rtm_type] = true;
            if (!keep)
                continue;
            const auto* p = static_cast<const uint8_t*>(NLMSG_DATA(h));
            const std::vector<uint8_t> payload(p, p + (h->nlmsg_len - NLMSG_HDRLEN));
            static const char* const type_names[] = {"unspec",  "unicast",   "local",     "broadcast",
                                                     "anycast", "multicast", "blackhole", "unreachable"};
            const std::string name = std::string(r->rtm_type < 8 ? type_names[r->rtm_type] : "other") + "_table" +
                                     std::to_string(r->rtm_table) + "_prefix" + std::to_string(r->rtm_dst_len);
            write_file("fuzz_route_message", name, payload);
            // The index size byte, then the attributes that follow the rtmsg.
            std::vector<uint8_t> run(payload.begin() + sizeof(rtmsg) - 1, payload.end());
            run[0] = RTA_MAX;
            write_file("fuzz_parse_rtattr", name, run);
        }
    }
}

// A table read's datagrams after the acknowledgement of its no-op.
std::vector<taken> without_noop_answer(const std::vector<taken>& read)
{
    if (read.empty() || read[0].bytes.size() < sizeof(nlmsghdr) ||
        reinterpret_cast<const nlmsghdr*>(read[0].bytes.data())->nlmsg_type != NLMSG_ERROR) {
        std::fprintf(stderr, "the read's first answer is not the no-op's acknowledgement\n");
        std::exit(1);
    }
    return {read.begin() + 1, read.end()};
}

taken add_and_record(char* payload, uint32_t len, int* result)
{
    recorded.clear();
    *result = add_route(payload, len, nullptr);
    if (recorded.size() != 1) {
        std::fprintf(stderr, "expected one answer, got %zu\n", recorded.size());
        std::exit(1);
    }
    return recorded[0];
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags)
{
    const ssize_t n = syscall(SYS_recvmsg, fd, msg, flags);
    if (n > 0 && (flags & MSG_PEEK) == 0) {
        const auto* p = static_cast<const uint8_t*>(msg->msg_iov[0].iov_base);
        const auto* sender = static_cast<const sockaddr_nl*>(msg->msg_name);
        recorded.push_back({std::vector<uint8_t>(p, p + n), sender->nl_pid != 0});
    }
    return n;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 1;
    }
    sh("ip link set lo up");
    sh("ip link add v0 type veth peer name v0-peer && ip link set v0 up && ip link set v0-peer up");
    sh("ip addr add 10.0.0.1/24 dev v0");
    sh("ip route add default via 10.0.0.254");
    sh("ip route add 10.1.0.0/16 via 10.0.0.2 src 10.0.0.1");
    sh("ip route add 10.2.0.5/32 dev v0 proto static metric 50");
    sh("ip route add 172.16.0.0/12 via 10.0.0.3 table 100");
    sh("ip route add blackhole 10.9.0.0/16");
    sh("ip route add unreachable 10.8.0.0/16");

    int count = 0;
    recorded.clear();
    if (get_routing_table_routes(&count, nullptr) == nullptr || count < 5) {
        std::fprintf(stderr, "table read failed: %d\n", count);
        return 1;
    }
    const std::vector<taken> dump = without_noop_answer(recorded);
    write_file("fuzz_table_read", "small_dump", script(0, dump));
    write_route_messages(dump);

    // The record of 10.1.0.0/16 via 10.0.0.2: its payload is added again below.
    std::vector<char> payload;
    for (int i = 0; i < count; ++i)
        if (std::strcmp(output_routes[i].dest_ip, "10.1.0.0") == 0)
            payload.assign(output_routes[i].payload, output_routes[i].payload + output_routes[i].payload_len);
    free_routes_table();

    int result = 0;
    const taken exists = add_and_record(payload.data(), static_cast<uint32_t>(payload.size()), &result);
    std::printf("add of a present route: %d\n", result);
    sh("ip route del 10.1.0.0/16");
    const taken ack = add_and_record(payload.data(), static_cast<uint32_t>(payload.size()), &result);
    std::printf("add of an absent route: %d\n", result);
    // The shortest payload the library sends: an rtmsg alone.
    rtmsg bare{};
    bare.rtm_family = AF_INET;
    const taken bare_rtmsg = add_and_record(reinterpret_cast<char*>(&bare), sizeof bare, &result);
    std::printf("add of a bare rtmsg: %d\n", result);
    std::vector<char> no_device = payload;
    for (size_t at = sizeof(rtmsg); at + sizeof(rtattr) <= no_device.size();) {
        rtattr a;
        std::memcpy(&a, no_device.data() + at, sizeof a);
        if (a.rta_type == RTA_OIF) {
            const int missing = 999;
            std::memcpy(no_device.data() + at + sizeof a, &missing, sizeof missing);
        }
        at += RTA_ALIGN(a.rta_len);
    }
    const taken unknown_device = add_and_record(no_device.data(), static_cast<uint32_t>(no_device.size()), &result);
    std::printf("add through a missing interface: %d\n", result);

    write_file("fuzz_add_answer", "ack", script(0xff, {ack}));
    write_file("fuzz_add_answer", "exists", script(0xff, {exists}));
    write_file("fuzz_add_answer", "bare_rtmsg", script(0xff, {bare_rtmsg}));
    write_file("fuzz_add_answer", "no_device", script(0xff, {unknown_device}));
    write_file("fuzz_add_answer", "foreign_then_ack", script(0xff, {{exists.bytes, true}, ack}));
    write_file("fuzz_add_answer", "dump_chunk_as_answer", script(0xff, {dump[0]}));

    // The kernel's error message as the answer to a dump; a dump preceded by
    // a datagram from another process, after the no-op's answer and ahead of
    // it; a failing bind and connect.
    write_file("fuzz_table_read", "error_answer", script(0, {exists}));
    std::vector<taken> with_foreign{{dump[0].bytes, true}};
    with_foreign.insert(with_foreign.end(), dump.begin(), dump.end());
    write_file("fuzz_table_read", "foreign_datagram_first", script(0, with_foreign));
    write_file("fuzz_table_read", "foreign_datagram_ahead_of_noop_answer", script(0x10, with_foreign));
    write_file("fuzz_table_read", "bind_fails", script(2, {}));
    write_file("fuzz_table_read", "connect_fails", script(4, {}));

    // A dump that takes more than one 32 KiB datagram, with a multipath route
    // of 40 next hops.
    std::string batch = "route add 10.5.0.0/16";
    for (int i = 0; i < 40; ++i)
        batch += " nexthop via 10.0.0." + std::to_string(2 + i);
    batch += "\n";
    for (int i = 0; i < 1000; ++i)
        batch += "route add 10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 via 10.0.0.2\n";
    const std::string batch_file = out_dir + "/.routes.batch";
    std::ofstream(batch_file) << batch;
    sh("ip -batch '" + batch_file + "' && rm '" + batch_file + "'");
    recorded.clear();
    if (get_routing_table_routes(&count, nullptr) == nullptr) {
        std::fprintf(stderr, "second table read failed: %d\n", count);
        return 1;
    }
    const std::vector<taken> large_dump = without_noop_answer(recorded);
    std::printf("dump of %d routes in %zu datagrams\n", count, large_dump.size());
    write_file("fuzz_table_read", "multi_datagram_dump", script(0, large_dump));
    free_routes_table();
    return 0;
}
