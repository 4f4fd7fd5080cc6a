// SPDX-License-Identifier: MIT
// `route_snapshot watch` run as a program in a namespace of its own, read a
// JSON line at a time while `ip` changes the state: each change through a
// long-lived `ip -batch -` gives exactly one line of the right sign and kind,
// by that ip's pid; a deleted link's routes are reported though the kernel
// sends no deletes; a forced overrun (a tiny receive queue and a burst while
// the watch is stopped) reads everything again and reports the net change,
// and a later resync finds nothing missed; drift into and out of agreement
// with --against, and FILE read again on SIGHUP; --reapply puts the file
// back and its hold-down stops it; the series in --metrics, IPv6 drift
// included, match the metrics command's, and a quiet watch writes them
// again at its refresh; a SIGTERM ends a watch whose
// reader stopped reading.
#include "netns.h"
#include "text_match.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using rode_test::ip;

const std::string tool = ROUTE_SNAPSHOT_PATH;
// The build with the test hooks (tests/route_snapshot/).
const std::string hooked_tool = ROUTE_SNAPSHOT_HOOKED_PATH;

// Generous: CI runs on two loaded cores and under valgrind.
constexpr auto LINE_WAIT = std::chrono::seconds(60);

// A program with a pipe to its standard input and one from its standard
// output; ended (SIGTERM, then waited for) with its owner.
struct child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffered;

    child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
    {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(to[0], STDIN_FILENO);
            dup2(from[1], STDOUT_FILENO);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child()
    {
        if (in >= 0)
            close(in);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }

    void send(const std::string& line) const
    {
        const std::string text = line + "\n";
        EXPECT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line, or nothing when none comes in time (or the output ends).
    std::optional<std::string> line(std::chrono::milliseconds wait = LINE_WAIT)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (const size_t end = buffered.find('\n'); end != std::string::npos) {
                std::string l = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }

    // SIGTERM, and the exit status.
    int stop()
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The next JSON line of the watch; a failure and null when none comes.
json next(child& watch)
{
    const std::optional<std::string> l = watch.line();
    EXPECT_TRUE(l.has_value()) << "no line from the watch";
    return l ? json::parse(*l) : json();
}

// The next line that is not the kernel's own change (the IPv6 routes of a
// link that came up arrive when they will).
json next_not_kernel(child& watch)
{
    for (;;) {
        json j = next(watch);
        if (j.is_null() || j.value("who", "") != "the kernel")
            return j;
    }
}

// The next line of `event` (others passed over).
json next_event(child& watch, const std::string& event)
{
    for (;;) {
        json j = next(watch);
        if (j.is_null() || j.value("event", "") == event)
            return j;
    }
}

// The kind of item a change's JSON object names.
std::string kind_of(const json& j)
{
    return j.value("kind", "");
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The samples of an exposition text.
std::map<std::string, double> samples_of(const std::string& text)
{
    std::map<std::string, double> out;
    for (const std::string& line : rode_test::split_lines(text))
        if (!line.empty() && line[0] != '#')
            out[line.substr(0, line.rfind(' '))] = std::stod(line.substr(line.rfind(' ') + 1));
    return out;
}

// Expects the route, default route, rule, object, drift and undo series of the
// file `watch --metrics` keeps to equal those of `metrics ARGS`, and returns
// the latter. The kernel adds the routes of a link's link-local address when
// it will, so the two are read until they agree, for a while.
std::map<std::string, double> expect_series_of_metrics(const std::string& path, const std::string& args)
{
    const auto compared = [](const std::map<std::string, double>& all) {
        std::map<std::string, double> out;
        for (const auto& [series, value] : all)
            if (series.starts_with("route_snapshot_drift") || series.starts_with("route_snapshot_routes") ||
                series.starts_with("route_snapshot_default_routes") || series.starts_with("route_snapshot_rules") ||
                series.starts_with("route_snapshot_nexthop_objects") || series.starts_with("route_snapshot_apply_undo"))
                out[series] = value;
        return out;
    };
    std::map<std::string, double> theirs, ours;
    for (int attempt = 0; attempt < 300; ++attempt) {
        theirs = compared(samples_of(rode_test::capture(tool + " metrics " + args)));
        ours = compared(samples_of(read_text(path)));
        if (ours == theirs)
            break;
        usleep(100000);
    }
    EXPECT_EQ(ours, theirs) << args;
    return theirs;
}

class RouteWatch : public KernelTest {
protected:
    rode_test::scratch_folder folder;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built";
        ASSERT_TRUE(folder.make("watch"));
        // The links' link-local addresses without duplicate address
        // detection, and their routes in before a test starts: the kernel
        // adds them when a link's carrier comes, which an overrun's read or
        // a baseline would otherwise take in or leave out by chance.
        ASSERT_EQ(rode_test::run("sysctl -qw net.ipv6.conf.default.accept_dad=0"), 0);
        ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
        for (int wait = 0; wait < 100 && !link_local_routes_made(2); ++wait)
            usleep(100000);
        ASSERT_TRUE(link_local_routes_made(2));
        setenv("ROUTE_SNAPSHOT_RUN_DIR", folder.path.c_str(), 1);
    }
    // Each of `links` has fe80::/64 and the local route of its address.
    static bool link_local_routes_made(size_t links)
    {
        size_t link_routes = 0, locals = 0;
        for (const json& r : rode_test::ip_json("-6 route show table all")) {
            if (r.value("dst", "") == "fe80::/64")
                ++link_routes;
            if (r.value("type", "") == "local" && r.value("dst", "").starts_with("fe80:"))
                ++locals;
        }
        return link_routes == links && locals == links;
    }
    void TearDown() override { unsetenv("ROUTE_SNAPSHOT_RUN_DIR"); }

    // An apply of `file` that is killed while it waits for its
    // confirmation, which leaves its undo file.
    static void leave_an_undo_file(const std::string& file)
    {
        child apply({tool, "apply", "--confirm", "30", file});
        std::optional<std::string> line;
        while ((line = apply.line()) && !line->starts_with("keep this change?")) {}
        ASSERT_TRUE(line.has_value()) << "the apply did not wait";
        kill(apply.pid, SIGKILL);
        waitpid(apply.pid, nullptr, 0);
        apply.pid = -1;
    }

    // The watch with `options`, once its first read is in.
    std::unique_ptr<child> start(std::vector<std::string> options, const std::vector<std::string>& env = {},
                                 const std::string& program = tool)
    {
        options.insert(options.begin(), {program, "watch", "--json"});
        auto w = std::make_unique<child>(options, env);
        const json first = next(*w);
        EXPECT_EQ(first.value("event", ""), "start") << first.dump();
        return w;
    }
};

TEST_F(RouteWatch, EachChangeOfALongLivedIpIsOneLineByItsPid)
{
    ASSERT_TRUE(ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
    auto watch = start({});
    child batch({"ip", "-batch", "-"});
    const std::string by = "pid " + std::to_string(batch.pid) + " (ip)";
    struct step {
        const char* command;
        const char* sign;
        const char* kind;
    };
    const step steps[] = {
        {"route add 10.1.0.0/24 via 192.0.2.2", "+", "route"},
        {"route append 10.1.0.0/24 via 192.0.2.3", "+", "route"},
        {"route replace 10.1.0.0/24 via 192.0.2.4", "~", "route"},
        {"route del 10.1.0.0/24 via 192.0.2.3", "-", "route"},
        {"nexthop add id 5 via 192.0.2.9 dev v0", "+", "nexthop"},
        {"nexthop replace id 5 via 192.0.2.8 dev v0", "~", "nexthop"},
        {"rule add pref 100 lookup 5", "+", "rule"},
        {"rule del pref 100 lookup 5", "-", "rule"},
        // An IPv6 place holds one route; an append adds a nexthop to it.
        {"route add 2001:db8:1::/64 via 2001:db8::2", "+", "route"},
        {"route append 2001:db8:1::/64 via 2001:db8::3", "~", "route"},
        {"route replace 2001:db8:1::/64 via 2001:db8::4", "~", "route"},
        {"route del 2001:db8:1::/64", "-", "route"},
    };
    for (const step& s : steps) {
        batch.send(s.command);
        const json j = next_not_kernel(*watch);
        EXPECT_EQ(j.value("change", ""), s.sign) << s.command << ": " << j.dump();
        EXPECT_EQ(kind_of(j), s.kind) << s.command << ": " << j.dump();
        EXPECT_EQ(j.value("who", ""), by) << s.command << ": " << j.dump();
        EXPECT_EQ(j.value("event", ""), "notified") << s.command << ": " << j.dump();
        EXPECT_TRUE(rode_test::matches_whole(j.value("time", ""),
                                             "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"))
            << j.dump();
    }
    // A short-lived ip: the line after the last step is its change, so that
    // no step gave a second line.
    ASSERT_TRUE(ip("route add 10.9.0.0/24 dev v0"));
    const json j = next_not_kernel(*watch);
    EXPECT_EQ(j.value("dst", ""), "10.9.0.0/24") << j.dump();
    EXPECT_TRUE(rode_test::matches_whole(j.value("who", ""), "pid [0-9]+ \\((ip|gone)\\)")) << j.dump();
    EXPECT_EQ(watch->stop(), 0);
}

// -4 and -6 watch one family: the other's changes give no line.
TEST_F(RouteWatch, OneFamilyOnly)
{
    ASSERT_TRUE(ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
    for (const char* option : {"-4", "-6"}) {
        SCOPED_TRACE(option);
        const bool v4 = std::string(option) == "-4";
        const std::string watched = v4 ? "10.7.0.0/24" : "2001:db8:7::/64";
        const std::string metrics = folder.path + "/watch" + option + ".prom";
        auto watch = start({option, "--metrics", metrics});
        // The other family's change first: it must give no line.
        ASSERT_TRUE(ip(v4 ? "route add 2001:db8:7::/64 via 2001:db8::2" : "route add 10.7.0.0/24 via 192.0.2.2"));
        ASSERT_TRUE(ip(v4 ? "route add 10.7.0.0/24 via 192.0.2.2" : "route add 2001:db8:7::/64 via 2001:db8::2"));
        const json j = next_not_kernel(*watch);
        EXPECT_EQ(j.value("dst", ""), watched) << j.dump();
        // Its metrics are of that family alone, as the metrics command's.
        const std::map<std::string, double> series = expect_series_of_metrics(metrics, option);
        EXPECT_EQ(series.count("route_snapshot_rules{family=\"" + std::string(v4 ? "inet" : "inet6") + "\"}"), 1u);
        EXPECT_EQ(series.count("route_snapshot_rules{family=\"" + std::string(v4 ? "inet6" : "inet") + "\"}"), 0u);
        EXPECT_EQ(watch->stop(), 0);
        ASSERT_TRUE(ip("route del 10.7.0.0/24"));
        ASSERT_TRUE(ip("route del 2001:db8:7::/64"));
    }
}

// A link without an address, so that no address notification comes
// either: down or deleted, its routes go without a word from the kernel.
TEST_F(RouteWatch, ALinkDownOrDeletedReportsTheRoutesItFlushed)
{
    for (const char* command : {"link set v1 down", "link del v1"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(ip("link add v1 type veth peer name v1-peer"));
        ASSERT_TRUE(ip("link set v1 up"));
        ASSERT_TRUE(ip("link set v1-peer up"));
        ASSERT_TRUE(ip("route add 10.2.0.0/24 via 203.0.113.2 dev v1 onlink"));
        ASSERT_TRUE(ip("route add 10.3.0.0/24 dev v1 table 7"));
        ASSERT_TRUE(ip("nexthop add id 9 dev v1"));
        auto watch = start({});
        ASSERT_TRUE(ip(command));
        std::set<std::string> flushed;
        bool object = false;
        while (flushed.size() < 2 || !object) {
            const json j = next_event(*watch, "flushed");
            ASSERT_FALSE(j.is_null());
            EXPECT_EQ(j.value("change", ""), "-") << j.dump();
            EXPECT_EQ(j.value("who", ""), "the kernel") << j.dump();
            if (kind_of(j) == "nexthop")
                object = j.value("id", 0) == 9;
            else if (j.value("family", "") == "inet")
                flushed.insert(j.value("dst", ""));
        }
        EXPECT_EQ(flushed, (std::set<std::string>{"10.2.0.0/24", "10.3.0.0/24"}));
        EXPECT_EQ(watch->stop(), 0);
        rode_test::run("ip link del v1 2>/dev/null");
    }
}

TEST_F(RouteWatch, AnOverrunReadsAgainAndReportsTheNetChange)
{
    const std::string metrics = folder.path + "/watch.prom";
    auto watch = start({"--metrics", metrics, "--resync", "1"}, {"ROUTE_SNAPSHOT_WATCH_RECEIVE_BUFFER=1"});
    // Stopped, the watch reads nothing while a burst fills its tiny queue.
    ASSERT_EQ(kill(watch->pid, SIGSTOP), 0);
    constexpr int BURST = 500;
    std::vector<std::string> burst;
    for (int i = 0; i < BURST; ++i)
        burst.push_back("route add 10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 dev v0");
    ASSERT_TRUE(rode_test::ip_batch(burst));
    ASSERT_EQ(kill(watch->pid, SIGCONT), 0);
    std::set<std::string> added;
    bool overrun = false;
    while (!overrun) {
        const json j = next_not_kernel(*watch);
        ASSERT_FALSE(j.is_null());
        if (j.contains("message")) {
            overrun = j.value("event", "") == "overrun";
            continue;
        }
        EXPECT_EQ(j.value("change", ""), "+") << j.dump();
        EXPECT_TRUE(added.insert(j.value("dst", "")).second) << "twice: " << j.dump();
    }
    EXPECT_EQ(added.size(), static_cast<size_t>(BURST));
    // A resync after it finds the model equal to a fresh read.
    for (int wait = 0; wait < 600; ++wait) {
        const std::map<std::string, double> s = samples_of(read_text(metrics));
        if (s.count("route_snapshot_watch_resyncs_total") != 0 && s.at("route_snapshot_watch_resyncs_total") >= 2)
            break;
        usleep(100000);
    }
    const std::map<std::string, double> s = samples_of(read_text(metrics));
    EXPECT_GE(s.at("route_snapshot_watch_overruns_total"), 1);
    EXPECT_GE(s.at("route_snapshot_watch_resyncs_total"), 2);
    EXPECT_EQ(s.at("route_snapshot_watch_missed_events_total"), 0);
}

// The read after an overrun is compared with the model place by place as
// it comes: what it reports is what diff reports between a file saved
// before the burst and the host after it, places of several routes
// included, and the model then equals a fresh read.
TEST_F(RouteWatch, AnOverrunReportsWhatDiffFindsAndNothingElse)
{
    const std::string file = folder.path + "/before.snap", metrics = folder.path + "/watch.prom";
    std::vector<std::string> before;
    for (int i = 0; i < 30; ++i)
        before.push_back("route add 10.30." + std::to_string(i) + ".0/24 dev v0");
    for (const char* gateway : {"192.0.2.2", "192.0.2.3", "192.0.2.4"})
        before.push_back(std::string("route append 10.31.0.0/24 via ") + gateway);
    ASSERT_TRUE(rode_test::ip_batch(before));
    ASSERT_EQ(rode_test::run(tool + " save -4 " + file + " >/dev/null"), 0);
    auto watch = start({"-4", "--metrics", metrics, "--resync", "1"}, {"ROUTE_SNAPSHOT_WATCH_RECEIVE_BUFFER=1"});
    ASSERT_EQ(kill(watch->pid, SIGSTOP), 0);
    // Places gone, changed, added, one of several routes gone and one
    // appended, and places added and gone again (no net change).
    std::vector<std::string> burst;
    for (int i = 0; i < 10; ++i)
        burst.push_back("route del 10.30." + std::to_string(i) + ".0/24");
    for (int i = 10; i < 20; ++i)
        burst.push_back("route replace 10.30." + std::to_string(i) + ".0/24 via 192.0.2.5");
    burst.emplace_back("route del 10.31.0.0/24 via 192.0.2.3");
    burst.emplace_back("route append 10.31.0.0/24 via 192.0.2.6");
    for (int i = 0; i < 300; ++i)
        burst.push_back("route add 10.32." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 dev v0");
    for (int i = 0; i < 300; i += 2)
        burst.push_back("route del 10.32." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32");
    ASSERT_TRUE(rode_test::ip_batch(burst));
    ASSERT_EQ(kill(watch->pid, SIGCONT), 0);
    std::multiset<std::string> reported;
    for (bool overrun = false; !overrun;) {
        json j = next_not_kernel(*watch);
        ASSERT_FALSE(j.is_null());
        if (j.contains("message")) {
            overrun = j.value("event", "") == "overrun";
            continue;
        }
        EXPECT_EQ(j.value("event", ""), "overrun") << j.dump();
        for (const char* added : {"time", "who", "event"})
            j.erase(added);
        reported.insert(j.dump());
    }
    std::multiset<std::string> expected;
    for (const json& c : json::parse(rode_test::capture(tool + " diff -4 --json " + file)))
        expected.insert(c.dump());
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(expected.size(), 10u + 10u + 2u + 150u);
    for (int wait = 0; wait < 600; ++wait) {
        const std::map<std::string, double> s = samples_of(read_text(metrics));
        if (s.count("route_snapshot_watch_resyncs_total") != 0 && s.at("route_snapshot_watch_resyncs_total") >= 2)
            break;
        // Its lines read meanwhile, so that it never waits on a full pipe.
        while (watch->line(std::chrono::milliseconds(100))) {}
    }
    const std::map<std::string, double> s = samples_of(read_text(metrics));
    EXPECT_GE(s.at("route_snapshot_watch_resyncs_total"), 2);
    EXPECT_EQ(s.at("route_snapshot_watch_missed_events_total"), 0);
}

TEST_F(RouteWatch, AgainstSaysIntoAndOutOfAgreementAndTheDriftMatchesMetrics)
{
    const std::string file = folder.path + "/base.snap", metrics = folder.path + "/watch.prom";
    ASSERT_TRUE(ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
    ASSERT_TRUE(ip("route add 10.4.0.0/24 via 192.0.2.2"));
    ASSERT_TRUE(ip("-6 route add 2001:db8:4::/48 via 2001:db8::2"));
    ASSERT_EQ(rode_test::run(tool + " save " + file + " >/dev/null"), 0);
    auto watch = start({"--against", file, "--metrics", metrics});
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 0);

    ASSERT_TRUE(ip("route add 10.5.0.0/24 via 192.0.2.2"));
    json j = next_not_kernel(*watch);
    EXPECT_EQ(j.value("agreement", ""), "out of") << j.dump();
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 1);
    ASSERT_TRUE(ip("route replace 10.4.0.0/24 via 192.0.2.3"));
    j = next_not_kernel(*watch);
    EXPECT_EQ(j.value("change", ""), "~") << j.dump();
    EXPECT_EQ(j.value("agreement", ""), "out of") << j.dump();
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 2);
    // IPv6 drifts as IPv4 does: a changed route, an added rule.
    ASSERT_TRUE(ip("-6 route replace 2001:db8:4::/48 via 2001:db8::3"));
    j = next_not_kernel(*watch);
    EXPECT_EQ(j.value("family", ""), "inet6") << j.dump();
    EXPECT_EQ(j.value("agreement", ""), "out of") << j.dump();
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 3);
    ASSERT_TRUE(ip("-6 rule add from 2001:db8:9::/64 lookup 100 pref 300"));
    j = next_not_kernel(*watch);
    EXPECT_EQ(kind_of(j), "rule") << j.dump();
    EXPECT_EQ(j.value("agreement", ""), "out of") << j.dump();
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 4);

    // The route, rule, object and drift series match the metrics command's,
    // which counts as diff does.
    std::map<std::string, double> theirs = expect_series_of_metrics(metrics, "--against " + file);
    for (const char* series : {"route_snapshot_drift{family=\"inet\",section=\"routes\",kind=\"added\"}",
                               "route_snapshot_drift{family=\"inet\",section=\"routes\",kind=\"changed\"}",
                               "route_snapshot_drift{family=\"inet6\",section=\"routes\",kind=\"changed\"}",
                               "route_snapshot_drift{family=\"inet6\",section=\"rules\",kind=\"added\"}"})
        EXPECT_EQ(theirs[series], 1) << series;

    ASSERT_TRUE(ip("route del 10.5.0.0/24"));
    j = next_not_kernel(*watch);
    EXPECT_EQ(j.value("agreement", ""), "into") << j.dump();
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 3);
    // SIGHUP reads FILE again: saved from the host as it is, nothing differs.
    ASSERT_EQ(rode_test::run(tool + " save " + file + " >/dev/null"), 0);
    ASSERT_EQ(kill(watch->pid, SIGHUP), 0);
    EXPECT_EQ(next_event(*watch, "reload").value("message", ""), "read " + file + " again");
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 0);
    EXPECT_EQ(watch->stop(), 0);
}

// An apply that died while it waited for its confirmation left its undo
// file: the watch's metrics say so as the metrics command's do (the
// shipped alert on a waiting undo file reads them), and stop saying it once
// a rollback has used it.
TEST_F(RouteWatch, TheMetricsSayAnUndoFileWaitsAsMetricsDoes)
{
    const std::string file = folder.path + "/base.snap", metrics = folder.path + "/watch.prom";
    ASSERT_EQ(rode_test::run(tool + " save " + file + " >/dev/null"), 0);
    ASSERT_TRUE(ip("route add 10.4.0.0/24 via 192.0.2.2"));
    auto watch = start({"--metrics", metrics});
    leave_an_undo_file(file);
    // The apply deleted 10.4.0.0/24: the watch writes its file again.
    EXPECT_EQ(expect_series_of_metrics(metrics, "")["route_snapshot_apply_undo_waiting"], 1);
    ASSERT_EQ(rode_test::run(tool + " rollback >/dev/null"), 0);
    EXPECT_EQ(expect_series_of_metrics(metrics, "")["route_snapshot_apply_undo_waiting"], 0);
    EXPECT_EQ(watch->stop(), 0);
}

// A quiet watch writes its metrics file again at its refresh (shortened
// here to 1.5 s by the test build; a minute in the installed tool), long
// before its resync: the time of the last success moves on, and the undo
// series follows a `rollback --discard`, which changes no route.
TEST_F(RouteWatch, AQuietWatchRefreshesItsMetricsBeforeItsResync)
{
    if (hooked_tool.empty())
        GTEST_SKIP() << "the test build of route_snapshot is not built";
    const std::string file = folder.path + "/base.snap", metrics = folder.path + "/watch.prom";
    ASSERT_EQ(rode_test::run(tool + " save " + file + " >/dev/null"), 0);
    ASSERT_TRUE(ip("route add 10.4.0.0/24 via 192.0.2.2"));
    auto watch =
        start({"--metrics", metrics, "--resync", "86400"}, {"ROUTE_SNAPSHOT_TEST_METRICS_REFRESH=1500"}, hooked_tool);
    leave_an_undo_file(file);
    EXPECT_EQ(expect_series_of_metrics(metrics, "")["route_snapshot_apply_undo_waiting"], 1);
    ASSERT_EQ(rode_test::run(tool + " rollback --discard >/dev/null"), 0);
    EXPECT_EQ(expect_series_of_metrics(metrics, "")["route_snapshot_apply_undo_waiting"], 0);
    // Nothing changes from here: each refresh writes a later time.
    const auto last_success = [&] {
        return samples_of(read_text(metrics))["route_snapshot_last_success_timestamp_seconds"];
    };
    const double before = last_success();
    double after = before;
    for (int wait = 0; wait < 100 && after <= before; ++wait) {
        usleep(100000);
        after = last_success();
    }
    EXPECT_GT(after, before);
    EXPECT_EQ(watch->stop(), 0);
}

// The drift of objects and rules follows each change of one object or one
// priority of rules: after each, the metrics file's drift series equal
// those of `metrics --against`, which counts as diff does.
TEST_F(RouteWatch, TheDriftOfObjectsAndRulesFollowsEachChange)
{
    const std::string file = folder.path + "/base.snap", metrics = folder.path + "/watch.prom";
    ASSERT_TRUE(rode_test::ip_batch({"nexthop add id 1 via 192.0.2.2 dev v0", "nexthop add id 2 via 192.0.2.3 dev v0",
                                     "rule add pref 100 lookup 100", "rule add pref 100 lookup 101",
                                     "rule add pref 300 lookup 300"}));
    ASSERT_EQ(rode_test::run(tool + " save -4 " + file + " >/dev/null"), 0);
    auto watch = start({"-4", "--against", file, "--metrics", metrics});
    const auto drift_series = [](const std::string& text) {
        std::map<std::string, double> out;
        for (const auto& [series, value] : samples_of(text))
            if (series.starts_with("route_snapshot_drift{section=\"nexthops\"") ||
                series.starts_with("route_snapshot_drift{section=\"rules\""))
                out[series] = value;
        return out;
    };
    // A changed object, an added one, a rule added after those of its
    // priority, one of them gone and back (the order changes), a priority gone.
    for (const char* change : {"nexthop replace id 1 via 192.0.2.4 dev v0", "nexthop add id 3 via 192.0.2.5 dev v0",
                               "rule add pref 100 lookup 102", "rule del pref 100 lookup 100",
                               "rule add pref 100 lookup 100", "rule del pref 300 lookup 300"}) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(ip(change));
        EXPECT_FALSE(next_not_kernel(*watch).is_null());
        const std::map<std::string, double> expected =
            drift_series(rode_test::capture(tool + " metrics --against " + file));
        ASSERT_FALSE(expected.empty());
        std::map<std::string, double> ours;
        for (int wait = 0; wait < 100 && ours != expected; ++wait) {
            while (watch->line(std::chrono::milliseconds(100))) {}
            ours = drift_series(read_text(metrics));
        }
        EXPECT_EQ(ours, expected);
    }
}

// A link deleted and made again has other link-local addresses (another MAC
// address) and its kernel routes come back in another order: once its
// routes are back, nothing differs from FILE, as diff and metrics find.
TEST_F(RouteWatch, ALinkMadeAgainComesBackIntoAgreement)
{
    const std::string file = folder.path + "/base.snap", metrics = folder.path + "/watch.prom";
    const std::vector<std::string> make_link = {"link add v1 type veth peer name v1-peer", "link set v1 up",
                                                "link set v1-peer up", "address add 2001:db8:e::1/64 dev v1 nodad",
                                                "route add 2001:db8:f::/48 via 2001:db8:e::2 dev v1"};
    const auto link_routes = [] {
        size_t n = 0;
        for (const json& r : rode_test::ip_json("-6 route show table all"))
            if (r.value("dev", "") == "v1" || r.value("dev", "") == "v1-peer")
                ++n;
        return n;
    };
    ASSERT_TRUE(rode_test::ip_batch(make_link));
    for (int wait = 0; wait < 100 && !link_local_routes_made(4); ++wait)
        usleep(100000);
    const size_t routes = link_routes();
    ASSERT_EQ(rode_test::run(tool + " save " + file + " >/dev/null"), 0);
    auto watch = start({"--against", file, "--metrics", metrics});
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 0);
    ASSERT_TRUE(ip("link del v1"));
    EXPECT_GT(next_event(*watch, "drift").value("differing", -1), 0);
    ASSERT_TRUE(rode_test::ip_batch(make_link));
    for (int wait = 0; wait < 100 && link_routes() < routes; ++wait)
        usleep(100000);
    for (json j = next_event(*watch, "drift"); !j.is_null() && j.value("differing", -1) != 0;)
        j = next_event(*watch, "drift");
    EXPECT_EQ(rode_test::run(tool + " diff " + file + " >/dev/null 2>&1"), 0);
    expect_series_of_metrics(metrics, "--against " + file);
    EXPECT_EQ(watch->stop(), 0);
}

// A baseline saved with --table holds that table alone: the watch's drift
// is of that table, its objects and rules, as `metrics --against` counts
// it, and a change elsewhere leaves it as it is.
TEST_F(RouteWatch, ABaselineOfOneTableDriftsWithinItAlone)
{
    const std::string file = folder.path + "/t100.snap", metrics = folder.path + "/watch.prom";
    ASSERT_TRUE(rode_test::ip_batch({"nexthop add id 1 via 192.0.2.2 dev v0", "nexthop add id 2 via 192.0.2.3 dev v0",
                                     "route add 10.4.0.0/24 nhid 1 table 100", "route add 10.5.0.0/24 via 192.0.2.2",
                                     "route add 10.8.0.0/24 nhid 2", "rule add pref 100 lookup 100",
                                     "rule add pref 200 lookup 200"}));
    ASSERT_EQ(rode_test::run(tool + " save -4 --table 100 " + file + " >/dev/null"), 0);
    auto watch = start({"-4", "--against", file, "--metrics", metrics});
    EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), 0);
    // Outside table 100: a route of main, a rule of table 200, the object
    // only main uses. Inside: a route of table 100, the object it uses, its rule.
    const struct {
        const char* change;
        int differing;  // after it; 0 when the drift stays as it was
    } changes[] = {
        {"route add 10.6.0.0/24 via 192.0.2.2", 0},       {"rule add pref 201 lookup 200", 0},
        {"nexthop replace id 2 via 192.0.2.4 dev v0", 0}, {"route add 10.7.0.0/24 via 192.0.2.2 table 100", 1},
        {"nexthop replace id 1 via 192.0.2.5 dev v0", 2}, {"rule del pref 100 lookup 100", 3},
    };
    std::map<std::string, double> series;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        ASSERT_TRUE(ip(c.change));
        const json j = next_not_kernel(*watch);
        EXPECT_EQ(j.value("agreement", ""), c.differing == 0 ? "" : "out of") << j.dump();
        if (c.differing != 0) {
            EXPECT_EQ(next_event(*watch, "drift").value("differing", -1), c.differing);
        }
        series = expect_series_of_metrics(metrics, "-4 --against " + file);
    }
    double drift = 0;
    for (const auto& [name, value] : series)
        if (name.starts_with("route_snapshot_drift"))
            drift += value;
    EXPECT_EQ(drift, 3);
}

TEST_F(RouteWatch, ReapplyPutsTheFileBackUntilItsHoldDown)
{
    const std::string file = folder.path + "/base.snap";
    ASSERT_TRUE(ip("route add 10.6.0.0/24 via 192.0.2.2"));
    ASSERT_EQ(rode_test::run(tool + " save " + file + " >/dev/null"), 0);
    auto watch = start({"--against", file, "--reapply", "--settle", "0.2", "--hold-down", "2/3600"});
    // Another process undoes it, twice put back, then held down.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(ip("route del 10.6.0.0/24"));
        if (round < 2) {
            const json start = next_event(*watch, "reapply");
            EXPECT_NE(start.value("message", "").find("the drift was made by pid "), std::string::npos) << start.dump();
            for (json j = next(*watch); !j.is_null(); j = next(*watch)) {
                if (j.value("event", "") == "notified" && j.value("dst", "") == "10.6.0.0/24") {
                    EXPECT_EQ(j.value("change", ""), "+") << j.dump();
                    EXPECT_TRUE(rode_test::matches_whole(j.value("who", ""), "pid [0-9]+ \\((route_snapshot|gone)\\)"))
                        << j.dump();
                    EXPECT_EQ(j.value("agreement", ""), "into") << j.dump();
                    break;
                }
            }
            EXPECT_EQ(rode_test::ip_json("route show 10.6.0.0/24").size(), 1u);
        } else {
            const json held = next_event(*watch, "hold-down");
            EXPECT_NE(held.value("message", "").find("2 re-applies within 3600 s"), std::string::npos) << held.dump();
        }
    }
    EXPECT_EQ(rode_test::ip_json("route show 10.6.0.0/24").size(), 0u);
    EXPECT_EQ(watch->stop(), 0);
}

}  // namespace

// A reader that stops reading fills the pipe of the watch's output: a
// SIGTERM still ends the watch at once with its usual status, and the
// metrics file it leaves is whole.
TEST_F(RouteWatch, ASigtermEndsAWatchWhoseReaderStoppedReading)
{
    const std::string metrics = folder.path + "/watch.prom", batch = folder.path + "/routes.batch";
    auto watch = start({"--metrics", metrics});
    // Twice as many lines as the pipe holds.
    const int room = fcntl(watch->out, F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    {
        std::ofstream out(batch);
        for (int i = 0; i < room / 64; ++i)
            out << "route add 10.50." << i / 200 << '.' << i % 200 << "/32 dev v0\n";
    }
    ASSERT_TRUE(ip("-batch " + batch));
    int queued = 0;
    for (int wait = 0; wait < 600 && queued < room - 8192; ++wait) {
        usleep(10000);
        ASSERT_EQ(ioctl(watch->out, FIONREAD, &queued), 0);
    }
    ASSERT_GE(queued, room - 8192) << "the watch's output did not fill its pipe";
    usleep(200000);
    ASSERT_EQ(kill(watch->pid, SIGTERM), 0);
    int status = -1;
    pid_t ended = 0;
    for (int wait = 0; wait < 1000 && ended == 0; ++wait) {
        ended = waitpid(watch->pid, &status, WNOHANG);
        if (ended == 0)
            usleep(10000);
    }
    if (ended == 0) {
        kill(watch->pid, SIGKILL);
        waitpid(watch->pid, nullptr, 0);
    }
    watch->pid = -1;
    ASSERT_NE(ended, 0) << "the watch did not end within 10 s of its SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = read_text(metrics);
    EXPECT_TRUE(text.ends_with("\n") && text.find("\nroute_snapshot_watch_reapplies_total 0\n") != std::string::npos)
        << text;
}
