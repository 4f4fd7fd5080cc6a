// SPDX-License-Identifier: MIT
// The socket of an entry call against the live kernel, each test in a private
// network namespace: while the library works it is close-on-exec and
// connected to the kernel, so that neither a program started from the log
// callback nor a flood from privileged processes can reach it; and
// rtnl_receive waits on a socket that would block without spinning.
#include "netns.h"
#include "raw_netlink.h"
#include "rode_routing_table_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- the library's socket, seen from its log callback ----

// Descriptors of this process that are netlink sockets, with their inodes.
struct open_socket {
    int fd;
    std::string inode;  // "socket:[N]"
};

std::vector<open_socket> netlink_sockets()
{
    std::vector<open_socket> out;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::strncmp(target, "socket:", 7) != 0)
            continue;
        sockaddr_nl address{};
        socklen_t len = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0 && address.nl_family == AF_NETLINK)
            out.push_back({fd, target});
    }
    return out;
}

// What a log line saw of the library's one open socket.
struct socket_seen {
    int sockets = 0;  // netlink sockets open
    bool close_on_exec = false;
    bool connected_to_kernel = false;
    int foreign_send_error = 0;  // errno of a send from another socket to its port
    bool inherited = true;       // the socket appears among a child program's descriptors
};

socket_seen seen;
bool look_at_socket = false;

// Sends one datagram from a socket of our own to port `port`; returns 0 or
// the errno of the send.
int send_to_port(uint32_t port)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    nlmsghdr done{};
    done.nlmsg_len = sizeof done;
    done.nlmsg_type = NLMSG_DONE;
    const int error =
        sendto(sock, &done, sizeof done, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    close(sock);
    return error;
}

// The log callback: on the first line while a socket is open, looks at it.
void inspect_socket(const char*, const char*)
{
    const std::vector<open_socket> sockets = netlink_sockets();
    if (!look_at_socket || sockets.empty())
        return;
    look_at_socket = false;
    seen.sockets = static_cast<int>(sockets.size());
    const open_socket& s = sockets.front();
    seen.close_on_exec = (fcntl(s.fd, F_GETFD) & FD_CLOEXEC) != 0;

    sockaddr_nl peer{};
    socklen_t len = sizeof peer;
    seen.connected_to_kernel = getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                               peer.nl_family == AF_NETLINK && peer.nl_pid == 0;
    sockaddr_nl local{};
    len = sizeof local;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len);
    seen.foreign_send_error = send_to_port(local.nl_pid);

    // A program started from here lists its own descriptors.
    const std::string listing = rode_test::capture("ls -l /proc/self/fd/ 2>&1");
    seen.inherited = listing.find(s.inode) != std::string::npos;
}

class LibrarySocket : public KernelTest {
protected:
    void TearDown() override { free_routes_table(); }
};

TEST_F(LibrarySocket, IsCloseOnExecAndConnectedToTheKernelWhileTheLibraryWorks)
{
    ASSERT_TRUE(netlink_sockets().empty()) << "the test holds a netlink socket of its own";
    // A read logs while its socket is open only when it fails: 2049 routes.
    const std::vector<rode_test::route_request> routes = rode_test::numbered_routes(2049, RTN_UNICAST, RT_TABLE_MAIN);
    ASSERT_EQ(rode_test::add_routes(routes), "");
    std::vector<char> payload = routes.front().payload();

    struct row {
        const char* name;
        int (*call)(std::vector<char>&);
        int result;
    };
    const row rows[] = {
        {"a table read",
         [](std::vector<char>&) {
             int count = 0;
             get_routing_table_routes(&count, inspect_socket);
             return count;
         },
         RESULT_TOO_LARGE},
        {"a route add",
         [](std::vector<char>& p) { return add_route(p.data(), static_cast<uint32_t>(p.size()), inspect_socket); },
         EEXIST},
    };
    for (const row& r : rows) {
        seen = {};
        look_at_socket = true;
        EXPECT_EQ(r.call(payload), r.result) << r.name;
        free_routes_table();
        EXPECT_EQ(seen.sockets, 1) << r.name << ": no line was logged while the socket was open";
        EXPECT_TRUE(seen.close_on_exec) << r.name;
        EXPECT_FALSE(seen.inherited) << r.name << ": a program started from the callback holds the socket";
        EXPECT_TRUE(seen.connected_to_kernel) << r.name;
        EXPECT_EQ(seen.foreign_send_error, ECONNREFUSED) << r.name << ": another socket reached the library's";
        EXPECT_TRUE(netlink_sockets().empty()) << r.name << ": the socket outlived the call";
    }
}

// ---- a flood of foreign datagrams ----

// Forged answers of every kind that could end, fail, fill or interrupt a
// read, or decide an add: each sent as one datagram.
std::vector<std::vector<char>> forged_answers()
{
    std::vector<std::vector<char>> out;
    auto message = [](uint16_t type, uint16_t flags, const void* body, size_t len) {
        std::vector<char> m(NLMSG_SPACE(len));
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = static_cast<uint32_t>(std::time(nullptr));  // the read's sequence number
        std::memcpy(m.data(), &header, sizeof header);
        if (len != 0)
            std::memcpy(m.data() + NLMSG_HDRLEN, body, len);
        return m;
    };
    const int zero = 0;
    const int refused = -EPERM;
    nlmsgerr ack{};
    out.push_back(message(NLMSG_DONE, NLM_F_MULTI, &zero, sizeof zero));
    out.push_back(message(NLMSG_ERROR, 0, &ack, sizeof ack));
    ack.error = refused;
    out.push_back(message(NLMSG_ERROR, 0, &ack, sizeof ack));
    const std::vector<char> route = rode_test::route_request(RTN_UNICAST, "10.250.0.0", 24, RT_TABLE_MAIN).payload();
    out.push_back(message(RTM_NEWROUTE, NLM_F_MULTI, route.data(), route.size()));
    out.push_back(message(RTM_NEWROUTE, NLM_F_MULTI | NLM_F_DUMP_INTR, route.data(), route.size()));
    std::vector<char> many;  // a 16 KiB chunk of forged routes
    while (many.size() < 16384) {
        const std::vector<char>& m = out[3];
        many.insert(many.end(), m.begin(), m.end());
    }
    out.push_back(many);
    return out;
}

// The routing netlink ports of this namespace other than the kernel's and
// `own`, from /proc/net/netlink, and `always` besides.
std::set<uint32_t> routing_ports(uint32_t own, uint32_t always)
{
    std::set<uint32_t> ports{always};
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk;
        int protocol = -1;
        long long port = 0;
        if (fields >> sk >> protocol >> port && protocol == NETLINK_ROUTE && port != 0 && port != own)
            ports.insert(static_cast<uint32_t>(port));
    }
    return ports;
}

struct flood_report {
    long long sent = 0;     // datagrams the kernel delivered
    long long refused = 0;  // sends refused with ECONNREFUSED
};

// A child process, root in the namespace like the test (so it has
// CAP_NET_ADMIN over it), that sends the forged answers to every routing
// socket it finds until the stop pipe is closed, then writes its report.
pid_t start_flooder(const int (&stop)[2], const int (&report)[2])
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    close(stop[1]);
    close(report[0]);
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Connected itself, so that the other flooder's datagrams never queue up here.
    bind(sock, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    connect(sock, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    sockaddr_nl own{};
    socklen_t own_len = sizeof own;
    getsockname(sock, reinterpret_cast<sockaddr*>(&own), &own_len);

    const std::vector<std::vector<char>> answers = forged_answers();
    flood_report out;
    pollfd stopped{stop[0], POLLIN, 0};
    while (poll(&stopped, 1, 0) == 0) {
        // The reader's port is its process id while that is free; the table
        // finds it otherwise.
        for (const uint32_t port : routing_ports(own.nl_pid, static_cast<uint32_t>(getppid()))) {
            sockaddr_nl to{};
            to.nl_family = AF_NETLINK;
            to.nl_pid = port;
            for (int burst = 0; burst < 8; ++burst) {
                for (const std::vector<char>& a : answers) {
                    if (sendto(sock, a.data(), a.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) >=
                        0)
                        ++out.sent;
                    else if (errno == ECONNREFUSED)
                        ++out.refused;
                }
            }
        }
    }
    const bool written = write(report[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    _exit(written ? 0 : 1);
}

TEST_F(LibrarySocket, FloodOfForeignDatagramsChangesNoAnswer)
{
    constexpr int ROUTES = 1800;  // with the 100 added below, still within the 2048 records
    ASSERT_EQ(rode_test::add_routes(rode_test::numbered_routes(ROUTES, RTN_UNICAST, RT_TABLE_MAIN)), "");
    // Routes that the adds below install, each added twice; they follow the
    // table's in the dump.
    std::vector<std::vector<char>> added;
    for (const rode_test::route_request& r : rode_test::numbered_routes(100, RTN_UNICAST, RT_TABLE_MAIN, 65536))
        added.push_back(r.payload());

    int stop[2];
    int report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t flooders[2];
    for (pid_t& f : flooders) {
        f = start_flooder(stop, report);
        ASSERT_GE(f, 0) << std::strerror(errno);
    }
    close(report[1]);

    // Reads of the whole table, and adds that install a route and then find
    // it present, in turns.
    int wrong_reads = 0;
    int wrong_adds = 0;
    std::string first_wrong;
    for (int round = 0; round < 50; ++round) {
        // The table's routes, then those added so far.
        int count = -100;
        const route_entry* records = get_routing_table_routes(&count, nullptr);
        bool right = records == output_routes && count == ROUTES + 2 * round;
        for (int i = 0; right && i < ROUTES; ++i)
            right = records[i].dest_ip == rode_test::numbered_destination(i);
        free_routes_table();
        if (!right && wrong_reads++ == 0)
            first_wrong = "read " + std::to_string(round) + ": count " + std::to_string(count);
        for (int k = 0; k < 2; ++k) {
            std::vector<char>& p = added[static_cast<size_t>(round * 2 + k)];
            const int installed = add_route(p.data(), static_cast<uint32_t>(p.size()), nullptr);
            const int present = add_route(p.data(), static_cast<uint32_t>(p.size()), nullptr);
            if ((installed != 0 || present != EEXIST) && wrong_adds++ == 0)
                first_wrong = "add " + std::to_string(round * 2 + k) + ": " + std::to_string(installed) + ", then " +
                              std::to_string(present);
        }
    }

    close(stop[1]);
    flood_report total;
    for (const pid_t f : flooders) {
        flood_report one;
        EXPECT_EQ(read(report[0], &one, sizeof one), static_cast<ssize_t>(sizeof one));
        total.sent += one.sent;
        total.refused += one.refused;
        int status = 0;
        EXPECT_EQ(waitpid(f, &status, 0), f);
    }
    close(stop[0]);
    close(report[0]);

    EXPECT_EQ(wrong_reads, 0) << first_wrong;
    EXPECT_EQ(wrong_adds, 0) << first_wrong;
    // The flood ran and was turned away.
    EXPECT_GT(total.refused, 0);
    std::printf("flood: %lld datagrams delivered, %lld refused\n", total.sent, total.refused);
}

// ---- waiting without spinning ----

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(LibrarySocket, ReceiveThatWouldBlockWaitsWithoutSpinning)
{
    struct row {
        const char* name;
        int type_flags;
        int receive_flags;
    };
    const row rows[] = {
        {"a non-blocking socket", SOCK_NONBLOCK, 0},
        {"a don't-wait receive", 0, MSG_DONTWAIT},
    };
    for (const row& r : rows) {
        const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | r.type_flags, NETLINK_ROUTE);
        ASSERT_GE(sock, 0) << std::strerror(errno);
        // 300 ms from now the kernel answers a no-op sent on the same socket.
        std::thread later([sock] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            nlmsghdr noop{};
            noop.nlmsg_len = sizeof noop;
            noop.nlmsg_type = NLMSG_NOOP;
            noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
            EXPECT_EQ(send(sock, &noop, sizeof noop, 0), static_cast<ssize_t>(sizeof noop));
        });

        char buffer[256];
        iovec iov{buffer, sizeof buffer};
        sockaddr_nl sender{};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof sender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_seconds();
        const int result = rtnl_receive(sock, &msg, r.receive_flags);
        const double cpu = thread_cpu_seconds() - cpu_start;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        later.join();
        close(sock);

        EXPECT_EQ(result, static_cast<int>(NLMSG_LENGTH(sizeof(nlmsgerr)))) << r.name;
        EXPECT_GE(wall, 0.25) << r.name << ": the receive did not wait for the answer";
        // A receive that spun would have used the whole wait.
        EXPECT_LT(cpu, wall / 4) << r.name << ": " << cpu << " s of CPU in " << wall << " s";
    }
}

}  // namespace
