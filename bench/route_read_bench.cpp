// SPDX-License-Identifier: MIT
// How long one table read takes against the kernel's own cost of producing
// the dump, over route tables of several sizes, each in a private network
// namespace that this program builds and never leaves behind.
//
// For every table these reads are timed:
//   floor          a fresh socket, one dump request, every datagram received
//                  into one 32 KiB buffer and its messages walked, nothing kept;
//   exact_receive  the same, with each datagram taken as the library must:
//                  first an acknowledged no-op received into 32 KiB (so that
//                  every chunk of the dump is 32 KiB), then for each datagram
//                  a peek for its length, a block of exactly that size, the
//                  receive; what the receive pattern costs by itself;
//   library        get_routing_table_routes followed by free_routes_table;
//   libnl          rtnl_route_alloc_cache on a fresh socket, then the cache
//                  freed (only when built with libnl-route-3).
// Times are CPU time of the calling thread: everything a read does, the
// kernel's dump included, runs on it, and time spent descheduled on a busy
// machine is left out. After the run a summary gives the medians, each read's
// ratio to the floor and its cost per route, and the datagrams per read of
// the floor and of the library's pattern. Nothing here asserts: a failed read
// is reported as a skipped benchmark.
// By its path: libnl's folder, searched first, has a netlink/netlink.h of its own.
#include "../Crm/netlink/netlink.h"
#include "private_netns.h"
#include "raw_netlink.h"
#include "rode_routing_table_utils.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef RODE_BENCH_WITH_LIBNL
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#endif

namespace {

// ---- the tables ----

struct scenario {
    const char* name;
    int routes;
    int links;
    int netns_fd = -1;  // the namespace that holds this table
};

std::vector<scenario> scenarios = {
    {"16_routes_1_link", 16, 1},
    {"256_routes_1_link", 256, 1},
    {"2048_routes_1_link", 2048, 1},
    {"2048_routes_8_links", 2048, 8},
};

// Feeds the lines to `ip -batch` in the current namespace.
std::string ip_batch(const std::vector<std::string>& lines)
{
    char path[] = "/tmp/rode-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return std::string("cannot create a batch file: ") + std::strerror(errno);
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const std::string command = std::string("ip -batch ") + path;
    const int status = written ? std::system(command.c_str()) : -1;
    unlink(path);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "`" + command + "` failed (is iproute2 installed?)";
    return "";
}

// Links bench0..benchN-1 (veth pairs, both ends up) and the table's /32
// unicast routes, dealt out over the links in turn, each through a gateway
// on its link. lo is up without its address and no other address is set, so
// the dump holds exactly these routes: 2048 is a table the library can hold.
// (A gateway is accepted only once the namespace has its local table, which
// bringing lo up creates.)
std::vector<std::string> table_commands(const scenario& s)
{
    std::vector<std::string> lines = {"link set lo up", "address flush dev lo"};
    for (int k = 0; k < s.links; ++k) {
        const std::string link = "bench" + std::to_string(k);
        lines.push_back("link add " + link + " type veth peer name " + link + "-peer");
        lines.push_back("link set " + link + " up");
        lines.push_back("link set " + link + "-peer up");
    }
    for (int i = 0; i < s.routes; ++i) {
        const int k = i % s.links;
        const std::string destination =
            "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        lines.push_back("route add " + destination + "/32 via 172.16." + std::to_string(k) + ".1 dev bench" +
                        std::to_string(k) + " onlink");
    }
    return lines;
}

std::string build_tables()
{
    for (auto& s : scenarios) {
        if (std::string why = rode_test::unshare_network_namespace(); !why.empty())
            return why;
        if (std::string why = ip_batch(table_commands(s)); !why.empty())
            return why;
        s.netns_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (s.netns_fd < 0)
            return std::string("cannot keep the namespace open: ") + std::strerror(errno);
    }
    return "";
}

bool enter_table(benchmark::State& state, const scenario& s)
{
    if (setns(s.netns_fd, CLONE_NEWNET) != 0) {
        state.SkipWithError((std::string("cannot enter the table's namespace: ") + std::strerror(errno)).c_str());
        return false;
    }
    return true;
}

void count_routes(benchmark::State& state, const scenario& s)
{
    state.counters["routes"] = s.routes;
    state.counters["per_route"] =
        benchmark::Counter(s.routes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- the reads ----

// How each datagram of the dump is taken off the socket: into one reused
// 32 KiB buffer (the floor), or as the library must (a peek for the length,
// a block of exactly that size, then the receive), which shows what the
// receive pattern alone costs before any route is converted.
enum class receive_mode { one_buffer, exact_size };

// Receives the next datagram; returns its length (buffer in *data) or -1.
ssize_t receive(int sock, receive_mode mode, std::vector<char>& buffer, char** data)
{
    if (mode == receive_mode::one_buffer) {
        *data = buffer.data();
        return recv(sock, buffer.data(), buffer.size(), 0);
    }
    sockaddr_nl sender{};
    iovec iov{};
    msghdr msg{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t len = recvmsg(sock, &msg, MSG_PEEK | MSG_TRUNC);
    if (len <= 0)
        return -1;
    *data = static_cast<char*>(std::malloc(static_cast<size_t>(len)));
    if (*data == nullptr)
        return -1;
    iov.iov_base = *data;
    iov.iov_len = static_cast<size_t>(len);
    const ssize_t received = recvmsg(sock, &msg, 0);
    if (received < 0)
        std::free(*data);
    return received;
}

// The library's exchange before its dump: an acknowledged no-op whose answer
// is received into 32 KiB. Returns whether the answer came.
bool receive_32_kib_once(int sock, std::vector<char>& buffer)
{
    const nlmsghdr noop = rode_test::noop_request(1);
    char* answer = static_cast<char*>(std::malloc(buffer.size()));
    const bool ok = answer != nullptr && send(sock, &noop, sizeof noop, 0) == static_cast<ssize_t>(sizeof noop) &&
                    recv(sock, answer, buffer.size(), 0) > 0;
    std::free(answer);
    return ok;
}

// The kernel's part of a read: a fresh socket, the same request as the
// library's, every message walked and nothing kept. Returns the number of
// messages walked, or -1, and adds the datagrams received to `datagrams`.
int dump_and_walk(receive_mode mode, std::vector<char>& buffer, long long& datagrams)
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (sock < 0)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        close(sock);
        return -1;
    }

    const rode_test::dump_request request = rode_test::ipv4_dump_request(static_cast<uint32_t>(time(nullptr)));
    if ((mode == receive_mode::exact_size && !receive_32_kib_once(sock, buffer)) ||
        send(sock, &request, sizeof request, 0) < 0) {
        close(sock);
        return -1;
    }

    int messages = 0;
    bool done = false;
    while (!done) {
        char* data = nullptr;
        const ssize_t received = receive(sock, mode, buffer, &data);
        if (received < 0) {
            close(sock);
            return -1;
        }
        ++datagrams;
        rtnl::message_walker walker(data, static_cast<size_t>(received));
        const nlmsghdr* h = nullptr;
        while (walker.next(h)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                if (h->nlmsg_type == NLMSG_ERROR)
                    messages = -1;
                break;
            }
            ++messages;
        }
        if (mode == receive_mode::exact_size)
            std::free(data);
    }
    close(sock);
    return messages;
}

template <receive_mode Mode>
void bm_dump(benchmark::State& state, const scenario* s)
{
    if (!enter_table(state, *s))
        return;
    std::vector<char> buffer(32768);
    long long datagrams = 0;
    for (auto _ : state) {
        const int messages = dump_and_walk(Mode, buffer, datagrams);
        if (messages < 0) {
            state.SkipWithError("the dump failed");
            return;
        }
        benchmark::DoNotOptimize(messages);
    }
    count_routes(state, *s);
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kAvgIterations);
}

void ignore_line(const char*, const char*) {}

void bm_library(benchmark::State& state, const scenario* s)
{
    if (!enter_table(state, *s))
        return;
    free_routes_table();
    for (auto _ : state) {
        int count = 0;
        route_entry* table = get_routing_table_routes(&count, ignore_line);
        benchmark::DoNotOptimize(table);
        free_routes_table();
        if (table == nullptr) {
            state.SkipWithError(("get_routing_table_routes failed with " + std::to_string(count)).c_str());
            return;
        }
    }
    count_routes(state, *s);
}

#ifdef RODE_BENCH_WITH_LIBNL
void bm_libnl(benchmark::State& state, const scenario* s)
{
    if (!enter_table(state, *s))
        return;
    for (auto _ : state) {
        nl_sock* sock = nl_socket_alloc();
        nl_cache* cache = nullptr;
        int err = sock == nullptr ? -NLE_NOMEM : nl_connect(sock, NETLINK_ROUTE);
        if (err == 0)
            err = rtnl_route_alloc_cache(sock, AF_INET, 0, &cache);
        benchmark::DoNotOptimize(cache);
        if (cache != nullptr)
            nl_cache_free(cache);
        nl_socket_free(sock);
        if (err < 0) {
            state.SkipWithError((std::string("rtnl_route_alloc_cache failed: ") + nl_geterror(err)).c_str());
            return;
        }
    }
    count_routes(state, *s);
}
#endif

// ---- the summary ----

const char* const FLOOR = "floor";
const char* const EXACT = "exact_receive";
const char* const LIBRARY = "library";
const char* const LIBNL = "libnl";

// Keeps the median of every benchmark (or its one result, without
// repetitions) beside the usual console output.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports) {
            if (run.error_occurred)
                continue;
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (single || median) {
                medians_[run.run_name.function_name] = run.GetAdjustedCPUTime() / 1e3;  // µs
                if (const auto it = run.counters.find("datagrams"); it != run.counters.end())
                    datagrams_[run.run_name.function_name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    // Microseconds per read, or a negative value when it did not run.
    double median(const char* read, const scenario& s) const
    {
        const auto it = medians_.find(std::string(read) + "/" + s.name);
        return it == medians_.end() ? -1 : it->second;
    }

    // Datagrams of the dump per read, or a negative value when not counted.
    double datagrams(const char* read, const scenario& s) const
    {
        const auto it = datagrams_.find(std::string(read) + "/" + s.name);
        return it == datagrams_.end() ? -1 : it->second;
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> datagrams_;
};

// `v` with `decimals` digits after the point, or "-" when not measured.
std::string number(int decimals, double v)
{
    if (v < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Two tables: the medians per read with their ratio to the floor, and the
// cost per route. A read has a fixed cost (socket, request, first datagram,
// interface names) beside the cost that grows with the table, so a route's
// cost is the read's time above that of the 16-route table divided by the
// routes added; time per read over routes is shown beside it.
void print_summary(const summary_reporter& r)
{
    const char* reads[] = {FLOOR, EXACT, LIBRARY, LIBNL};
    const scenario& smallest = scenarios.front();

    const auto ratio = [](double v, double floor) { return number(2, v < 0 || floor <= 0 ? -1 : v / floor); };
    std::printf("\nMedian CPU time per read, microseconds, and its ratio to the floor\n");
    std::printf("%-22s %9s %14s %14s %14s\n", "table", "floor", "exact_receive", "library", "libnl");
    for (const auto& s : scenarios) {
        const double f = r.median(FLOOR, s), e = r.median(EXACT, s), l = r.median(LIBRARY, s), n = r.median(LIBNL, s);
        std::printf("%-22s %9s %7s (%4s) %7s (%4s) %7s (%4s)\n", s.name, number(1, f).c_str(), number(1, e).c_str(),
                    ratio(e, f).c_str(), number(1, l).c_str(), ratio(l, f).c_str(), number(1, n).c_str(),
                    ratio(n, f).c_str());
    }

    std::printf("\nNanoseconds per route: above the %d-route table (time per read / routes)\n", smallest.routes);
    std::printf("%-22s %14s %14s %14s %14s\n", "table", "floor", "exact_receive", "library", "libnl");
    for (const auto& s : scenarios) {
        std::string cells[4];
        for (int i = 0; i < 4; ++i) {
            const double t = r.median(reads[i], s), t0 = r.median(reads[i], smallest);
            const double added =
                &s == &smallest || t < 0 || t0 < 0 ? -1 : (t - t0) * 1e3 / (s.routes - smallest.routes);
            cells[i] = number(0, added) + " (" + number(0, t < 0 ? -1 : t * 1e3 / s.routes) + ")";
        }
        std::printf("%-22s %14s %14s %14s %14s\n", s.name, cells[0].c_str(), cells[1].c_str(), cells[2].c_str(),
                    cells[3].c_str());
    }

    // The library receives the dump as exact_receive does, and the no-op's
    // answer before it.
    std::printf("\nDatagrams of the dump per read\n");
    std::printf("%-22s %9s %14s\n", "table", "floor", "exact_receive");
    for (const auto& s : scenarios)
        std::printf("%-22s %9s %14s\n", s.name, number(1, r.datagrams(FLOOR, s)).c_str(),
                    number(1, r.datagrams(EXACT, s)).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    if (const std::string why = build_tables(); !why.empty()) {
        std::fprintf(stderr, "route_read_bench: %s\n", why.c_str());
        return 1;
    }

    for (const auto& s : scenarios) {
        benchmark::RegisterBenchmark((std::string(FLOOR) + "/" + s.name).c_str(), bm_dump<receive_mode::one_buffer>,
                                     &s);
        benchmark::RegisterBenchmark((std::string(EXACT) + "/" + s.name).c_str(), bm_dump<receive_mode::exact_size>,
                                     &s);
        benchmark::RegisterBenchmark((std::string(LIBRARY) + "/" + s.name).c_str(), bm_library, &s);
#ifdef RODE_BENCH_WITH_LIBNL
        benchmark::RegisterBenchmark((std::string(LIBNL) + "/" + s.name).c_str(), bm_libnl, &s);
#endif
    }

    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    return 0;
}
