// SPDX-License-Identifier: MIT
#include "netns.h"
#include "private_netns.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace rode_test {

namespace {

// Runs shell commands for the tests and builds the iproute2 helpers on top of them. Two paths lead
// to the shell: run gives back just an exit status, while capture reads standard output through a
// pipe. ip, ip_batch and ip_json go through capture, and add_veth goes through ip, which records
// its own test failure. Child processes inherit the network namespace of the thread that starts
// them, so enter_private_netns has to come before commands that are meant to act in the private
// one.
std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

std::string enter_private_netns()
{
    if (std::string why = unshare_network_namespace(); !why.empty())
        return why;
    if (run("ip link set lo up") != 0)
        return "cannot bring lo up in the new namespace (is iproute2 installed?)";
    // No duplicate address detection, so that the kernel makes a link's
    // IPv6 addresses and their routes as soon as the link is up (settle_links
    // then waits for them), not a second or more later.
    for (const char* conf : {"all", "default"})
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/accept_dad") << "0\n";
    return "";
}

bool under_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

int run(const std::string& command)
{
    const int status = std::system(command.c_str());
    // system returns a wait status, not an exit code: an exit with 3 is unpacked to 3 below, and a
    // shell ended by a signal becomes -1.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

command_output run_capturing(const std::string& command, const std::string& dir)
{
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    const int status = run(command + " >'" + out + "' 2>'" + err + "'");
    const auto read_all = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return {status, read_all(out), read_all(err)};
}

scratch_folder::~scratch_folder()
{
    if (!path.empty())
        run("rm -rf '" + path + "'");
}

bool scratch_folder::make(const std::string& name)
{
    std::string templ = "/tmp/rode-" + name + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        return false;
    // mkdtemp has replaced the X's in place by now. Setting path only on success keeps the
    // destructor from removing a folder that was not made here.
    path = templ;
    return true;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    // "a\n\nb" gives "a", "" and "b"; a final line break adds no empty line, and empty text gives
    // no lines.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    pclose(pipe);
    return out;
}

namespace {

// True for an `ip` command after which the kernel makes IPv6 state on its
// own: a link set up (its link-local address, and a peer's carrier) or an
// IPv6 address added.
bool makes_ipv6_state(const std::string& args)
{
    const bool link_up = args.find("link set ") != std::string::npos && args.find(" up") != std::string::npos;
    const bool address =
        (args.find("addr add ") != std::string::npos || args.find("address add ") != std::string::npos) &&
        args.find(':') != std::string::npos;
    return link_up || address;
}

// True when every link that is up with a carrier (lo aside) has an IPv6
// link-local address and its fe80::/64 route, and every IPv6 address of
// such a link is past duplicate address detection with its local route in
// table local.
bool links_settled()
{
    // ip's JSON of a name with control bytes does not parse: such a
    // listing is taken as settled.
    const auto listing = [](const std::string& args) {
        const nlohmann::json j = nlohmann::json::parse(capture("ip -j " + args), nullptr, false);
        return j.is_array() ? j : nlohmann::json::array();
    };
    const nlohmann::json links = listing("link show up");
    const nlohmann::json addresses = listing("-6 address show");
    const nlohmann::json locals = listing("-6 route show table local type local");
    const nlohmann::json prefixes = listing("-6 route show table main fe80::/64");
    for (const nlohmann::json& link : links) {
        const std::string name = link.value("ifname", "");
        const nlohmann::json flags = link.value("flags", nlohmann::json::array());
        if (name == "lo" || std::find(flags.begin(), flags.end(), "LOWER_UP") == flags.end())
            continue;
        bool link_local = false;
        for (const nlohmann::json& a : addresses) {
            if (a.value("ifname", "") != name)
                continue;
            for (const nlohmann::json& info : a.value("addr_info", nlohmann::json::array())) {
                const std::string address = info.value("local", "");
                if (info.value("tentative", false))
                    return false;
                link_local = link_local || info.value("scope", "") == "link";
                const bool routed = std::any_of(locals.begin(), locals.end(), [&](const nlohmann::json& r) {
                    return r.value("dst", "") == address && r.value("dev", "") == name;
                });
                if (!routed)
                    return false;
            }
        }
        const bool prefix = std::any_of(prefixes.begin(), prefixes.end(), [&](const nlohmann::json& r) {
            return r.value("dst", "") == "fe80::/64" && r.value("dev", "") == name;
        });
        if (!link_local || !prefix)
            return false;
    }
    return true;
}

}  // namespace

void settle_links()
{
    // A few milliseconds without duplicate address detection; the bound
    // only keeps a link that never gets an address from stalling a test.
    for (int attempt = 0; attempt < 300 && !links_settled(); ++attempt)
        usleep(10000);
}

bool ip(const std::string& args)
{
    const std::string output = capture("ip " + args + " 2>&1; echo \"exit=$?\"");
    const auto at = output.rfind("exit=");
    const bool ok = at != std::string::npos && output.compare(at, 7, "exit=0\n") == 0;
    EXPECT_TRUE(ok) << "ip " << args << "\n" << output;
    if (ok && makes_ipv6_state(args))
        settle_links();
    return ok;
}

bool ip_batch(const std::vector<std::string>& lines)
{
    char path[] = "/tmp/rode-ip-batch-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd < 0)
        return false;
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool ok = written && ip("-batch " + quote(path));
    unlink(path);
    if (ok && std::any_of(lines.begin(), lines.end(), makes_ipv6_state))
        settle_links();
    return ok;
}

nlohmann::json ip_json(const std::string& args)
{
    const std::string output = capture("ip -j " + args);
    // Parsing blank text would throw, so it is answered before the parser sees it.
    if (output.find_first_not_of(" \n\t") == std::string::npos)
        return nlohmann::json::array();
    return nlohmann::json::parse(output);
}

std::string saved_line(size_t routes, const std::string& path)
{
    const auto counted = [](size_t n, const std::string& noun) {
        return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
    };
    const size_t routes6 = ip_json("-6 route show table all").size(), rules = ip_json("-4 rule show").size(),
                 rules6 = ip_json("-6 rule show").size();
    const auto by_family = [&](size_t inet, size_t inet6, const std::string& noun) {
        return counted(inet + inet6, noun) + " (" + std::to_string(inet) + " inet, " + std::to_string(inet6) +
               " inet6)";
    };
    return "saved " + by_family(routes, routes6, "route") + ", " +
           counted(ip_json("nexthop show").size(), "nexthop object") + " and " + by_family(rules, rules6, "rule") +
           " to " + path + "\n";
}

bool add_veth(const std::string& name, const std::string& address_with_prefix)
{
    return ip("link add " + name + " type veth peer name " + name + "-peer") && ip("link set " + name + " up") &&
           ip("link set " + name + "-peer up") && ip("addr add " + address_with_prefix + " dev " + name);
}

}  // namespace rode_test
