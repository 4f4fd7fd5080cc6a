// SPDX-License-Identifier: MIT
// Private network namespaces for tests against the live kernel, and iproute2's
// `ip` as the independent oracle that sets routes up and reads them back.
#ifndef RODE_TEST_NETNS_H
#define RODE_TEST_NETNS_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace rode_test {

// Moves the calling thread (and the children it starts from now on) into a
// fresh network namespace with `lo` up and no IPv6 duplicate address
// detection on its links. As root this is a plain unshare; as
// a normal user the first call also enters a user namespace that maps the
// user to root. Returns "" on success, or why no namespace could be made.
std::string enter_private_netns();

// True when running under CI (CI=true): a kernel test must then run, not skip.
bool under_ci();

// Runs a shell command; returns its exit status (-1 if it could not run).
int run(const std::string& command);

// Runs a shell command and returns what it printed on standard output.
std::string capture(const std::string& command);

// What a shell command did: its exit status (as run gives it) and what it
// printed on standard output and on standard error.
struct command_output {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell command with its two outputs in the files DIR/stdout and
// DIR/stderr, then reads them back.
command_output run_capturing(const std::string& command, const std::string& dir);

// A folder of one test's own under /tmp (for the files a tool writes and the
// outputs run_capturing keeps), removed with all it holds when its owner goes.
struct scratch_folder {
    std::string path;  // "" until make succeeds

    scratch_folder() = default;
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    ~scratch_folder();

    // Makes /tmp/rode-NAME-XXXXXX; returns false when it cannot.
    bool make(const std::string& name);
};

// TEXT cut into its lines, without their line breaks.
std::vector<std::string> split_lines(const std::string& text);

// Runs `ip ARGS`; records a test failure (naming the command and what it
// printed) when it fails. Returns whether it succeeded. A command that sets
// a link up or adds an IPv6 address returns once settle_links has.
bool ip(const std::string& args);

// Feeds the lines to `ip -batch -` (for large tables). Same failure rule,
// and the same wait.
bool ip_batch(const std::vector<std::string>& lines);

// Waits until the kernel has made the IPv6 state it makes on its own for
// the links that are up: each link's link-local address and fe80::/64
// route, and each address's local route. The kernel makes them after the
// command that asks (after duplicate address detection, which a test
// namespace goes without), so a listing of both families read before and
// after could differ without it.
void settle_links();

// `ip -j ARGS`, parsed. An empty array when `ip` prints nothing.
nlohmann::json ip_json(const std::string& args);

// What `route_snapshot save PATH` prints on a host of `routes` IPv4 routes,
// with the IPv6 routes, the nexthop objects and the rules counted by `ip`:
// "saved 4 routes (3 inet, 1 inet6), 1 nexthop object and 5 rules (3 inet,
// 2 inet6) to PATH\n".
std::string saved_line(size_t routes, const std::string& path);

// Creates a veth pair NAME / NAME-peer (both up) with ADDRESS/PREFIX on NAME.
bool add_veth(const std::string& name, const std::string& address_with_prefix);

}  // namespace rode_test

// In a test body or SetUp: enters a private namespace, or skips (fails under
// CI) with the reason.
#define RODE_ENTER_PRIVATE_NETNS()                                                                                     \
    do {                                                                                                               \
        const std::string rode_why = rode_test::enter_private_netns();                                                 \
        if (!rode_why.empty()) {                                                                                       \
            if (rode_test::under_ci())                                                                                 \
                FAIL() << rode_why;                                                                                    \
            GTEST_SKIP() << rode_why;                                                                                  \
        }                                                                                                              \
    } while (0)

// A fixture whose every test runs in its own fresh namespace. Fixtures built
// on it put their own set-up in SetUpInNamespace, which runs only once the
// namespace is entered (not when the test was skipped or failed there).
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RODE_ENTER_PRIVATE_NETNS();
        SetUpInNamespace();
    }
    virtual void SetUpInNamespace() {}
};

#endif
