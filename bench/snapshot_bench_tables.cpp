// SPDX-License-Identifier: MIT
// The tables that bench/snapshot_vs_ip.sh times, made fast:
//   snapshot_bench_tables routes N DEV GATEWAY
//       adds N /24 routes (10.0.0.0/24 upward, skipping nothing) via GATEWAY
//       on DEV to the main table, over raw netlink in pipelined batches
//       (route_fill.h);
//   snapshot_bench_tables routes6 N DEV GATEWAY
//       the same with N IPv6 /64 routes (2001:db8::/64 upward);
//   snapshot_bench_tables dump [inet6]
//       dumps every IPv4 (or IPv6) route once through the netlink layer and
//       does nothing with them: the floor under any reader of the table;
//   snapshot_bench_tables crafted FILE RECORDS NEXTHOPS
//       writes a snapshot file of RECORDS routes of NEXTHOPS nexthops each,
//       every nexthop on an interface of its own (named n1, n2, ...): the
//       largest records a file can hold, for the cost of reading one.
#include "netlink/netlink.h"
#include "route_fill.h"
#include "snapshot/file.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

void put_attribute(std::vector<unsigned char>& out, uint16_t type, const void* data, size_t len)
{
    const rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    const size_t at = out.size();
    out.resize(at + RTA_SPACE(len), 0);
    std::memcpy(out.data() + at, &a, sizeof a);
    std::memcpy(out.data() + at + sizeof a, data, len);
}

std::vector<unsigned char> route_header(uint8_t dst_len)
{
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = dst_len;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = RT_SCOPE_UNIVERSE;
    r.rtm_type = RTN_UNICAST;
    std::vector<unsigned char> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

int add_routes(int family, long count, const char* dev, const char* gateway)
{
    const uint32_t oif = if_nametoindex(dev);
    in_addr gw{};
    in6_addr gw6{};
    if (oif == 0 || inet_pton(family, gateway, family == AF_INET ? static_cast<void*>(&gw) : &gw6) != 1) {
        std::fprintf(stderr, "no interface %s or no address %s\n", dev, gateway);
        return 1;
    }
    const auto n = static_cast<uint32_t>(std::max(count, 0L));
    const rode_test::fill_result r =
        family == AF_INET ? rode_test::add_gateway_routes(n, oif, gw) : rode_test::add_gateway_routes6(n, oif, gw6);
    if (r.open_error != 0) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(r.open_error));
        return 1;
    }
    if (r.send_error != 0 || r.refused != 0) {
        std::fprintf(stderr, "%zu routes refused (%s), socket error %s\n", r.refused, std::strerror(r.first_refusal),
                     std::strerror(r.send_error));
        return 1;
    }
    return 0;
}

int crafted_file(const char* path, long records, long nexthops)
{
    snapshot_file::route_records routes;
    std::vector<std::string> texts;
    for (long k = 1; k <= nexthops; ++k) {
        char name[24];
        std::snprintf(name, sizeof name, "n%ld", k);
        texts.emplace_back(name);
    }
    std::vector<snapshot_file::interface_name> names;
    for (long k = 1; k <= nexthops; ++k)
        names.push_back({static_cast<uint32_t>(k), texts[static_cast<size_t>(k - 1)]});
    for (long i = 0; i < records; ++i) {
        std::vector<unsigned char> p = route_header(32);
        const uint32_t dst = htonl(0x0AC80000u + static_cast<uint32_t>(i));
        put_attribute(p, RTA_DST, &dst, 4);
        std::vector<unsigned char> multipath;
        for (long k = 1; k <= nexthops; ++k) {
            rtnexthop nh{};
            nh.rtnh_len = sizeof nh;
            nh.rtnh_ifindex = static_cast<int>(k);
            const auto* b = reinterpret_cast<const unsigned char*>(&nh);
            multipath.insert(multipath.end(), b, b + sizeof nh);
        }
        put_attribute(p, RTA_MULTIPATH, multipath.data(), multipath.size());
        routes.append(p, names);
    }
    const std::vector<unsigned char> bytes = snapshot_file::encode(std::move(routes));
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}

int dump_only(uint8_t family)
{
    rtnl::open_failure failure;
    const rtnl::socket_owner sock(rtnl::open_socket(&failure));
    if (sock.fd < 0)
        return 1;
    rtnl::dump_request request = rtnl::make_dump_request(RTM_GETROUTE, family);
    long routes = 0;
    const rtnl::dump_result r =
        rtnl::dump(sock.fd, &request.header, request.header.nlmsg_len, rtnl::dump_options{}, [&](const nlmsghdr*) {
            ++routes;
            return 0;
        });
    return r.status == rtnl::dump_status::done && routes > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "dump") == 0)
        return dump_only(AF_INET);
    if (argc == 3 && std::strcmp(argv[1], "dump") == 0 && std::strcmp(argv[2], "inet6") == 0)
        return dump_only(AF_INET6);
    if (argc == 5 && std::strcmp(argv[1], "routes") == 0)
        return add_routes(AF_INET, std::atol(argv[2]), argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "routes6") == 0)
        return add_routes(AF_INET6, std::atol(argv[2]), argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "crafted") == 0)
        return crafted_file(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    std::fprintf(stderr,
                 "usage: snapshot_bench_tables routes N DEV GATEWAY\n"
                 "       snapshot_bench_tables routes6 N DEV GATEWAY\n"
                 "       snapshot_bench_tables dump [inet6]\n"
                 "       snapshot_bench_tables crafted FILE RECORDS NEXTHOPS\n");
    return 2;
}
