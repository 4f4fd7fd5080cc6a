// SPDX-License-Identifier: MIT
#include "private_netns.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace rode_test {

namespace {

// Moves the calling thread into a new network namespace, inside a new user namespace if it is not
// root, and turns a failure into text.
bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Set once the maps are written, so later calls unshare the network alone.
bool in_user_namespace = false;

}  // namespace

std::string unshare_network_namespace()
{
    if (geteuid() != 0 && !in_user_namespace) {
        // Read before unshare: until the maps are written, the new namespace shows the overflow
        // ids instead.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("cannot create a user and network namespace: ") + std::strerror(errno);
        // An unprivileged process may write gid_map only after setgroups is denied. "0 1000 1"
        // maps one id, 1000 outside, to 0 inside.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("cannot map the user into the new user namespace: ") + std::strerror(errno);
        in_user_namespace = true;
    } else if (unshare(CLONE_NEWNET) != 0) {
        return std::string("cannot create a network namespace: ") + std::strerror(errno);
    }
    return "";
}

}  // namespace rode_test
