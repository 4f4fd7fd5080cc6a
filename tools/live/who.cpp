// SPDX-License-Identifier: MIT
// The process behind a port; see live/who.h.
#include "live/who.h"

#include "netlink/netlink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink_diag.h>
#include <linux/sock_diag.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace live_who {

namespace {

// How long an answer is kept: a port is reused only once its socket is
// closed, and a process's name rarely changes.
constexpr auto KEEP = std::chrono::seconds(30);
// The longest search among every process for one port.
constexpr auto SEARCH = std::chrono::milliseconds(20);
// Process ids stay below this (the kernel's PID_MAX_LIMIT); an automatically
// bound port that could not take the process id is numbered from -4096 down.
constexpr uint32_t PID_LIMIT = 4194304;

std::string link_target(const std::string& path)
{
    char target[64];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// True when process `pid` holds the socket of `inode`.
bool holds(const std::string& pid, const std::string& socket_link)
{
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (link_target(folder + "/" + e->d_name) == socket_link) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

std::string process_name(const std::string& pid)
{
    const int fd = open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char name[64];
    const ssize_t n = read(fd, name, sizeof name);
    close(fd);
    std::string text(name, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The process that holds the socket, "" when none was found in time.
std::string holder(uint32_t port, uint64_t inode)
{
    const std::string socket_link = "socket:[" + std::to_string(inode) + "]";
    if (port < PID_LIMIT && holds(std::to_string(port), socket_link))
        return std::to_string(port);
    const auto deadline = std::chrono::steady_clock::now() + SEARCH;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return "";
    std::string found;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        if (holds(e->d_name, socket_link)) {
            found = e->d_name;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
    }
    closedir(d);
    return found;
}

std::string gone(uint32_t port)
{
    return (port < PID_LIMIT ? "pid " : "port ") + std::to_string(port) + " (gone)";
}

}  // namespace

uint64_t socket_inode(uint32_t port)
{
    rtnl::socket_owner s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (s.fd < 0)
        return 0;
    struct {
        nlmsghdr header;
        netlink_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.body.sdiag_family = AF_NETLINK;
    request.body.sdiag_protocol = NETLINK_ROUTE;
    rtnl::dump_options options;
    options.prime = false;
    uint64_t inode = 0;
    const rtnl::dump_result r = rtnl::dump(s.fd, &request.header, sizeof request, options, [&](const nlmsghdr* h) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(netlink_diag_msg)))
            return 0;
        netlink_diag_msg m;
        std::memcpy(&m, NLMSG_DATA(h), sizeof m);
        if (m.ndiag_portid != port)
            return 0;
        inode = m.ndiag_ino;
        return 1;
    });
    return r.status == rtnl::dump_status::done || r.status == rtnl::dump_status::stopped ? inode : 0;
}

std::string resolver::who(uint32_t port)
{
    if (port == 0)
        return "the kernel";
    const auto now = std::chrono::steady_clock::now();
    if (const auto it = known_.find(port); it != known_.end() && now - it->second.when < KEEP)
        return it->second.text;
    std::string text;
    const uint64_t inode = socket_inode(port);
    const std::string pid = inode != 0 ? holder(port, inode) : std::string();
    if (!pid.empty()) {
        const std::string name = process_name(pid);
        text = "pid " + pid + " (" + (name.empty() ? "gone" : name) + ")";
    } else {
        text = gone(port);
    }
    // A table of ports no longer in use is let go of all at once.
    if (known_.size() > 4096)
        known_.clear();
    known_[port] = {text, now};
    return text;
}

}  // namespace live_who
