// SPDX-License-Identifier: MIT
// The scripted socket: see fake_netlink.h. One descriptor number, reserved by
// opening /dev/null once, stands for the routing socket.
#include "fake_netlink.h"

#include "datagram_script.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct state {
    int fd = -1;  // the reserved descriptor number
    bool open = false;
    int opened = 0;
    int closed = 0;
    fake_netlink::setup_failure failure = fake_netlink::setup_failure::none;
    size_t noop_answer_after = 0;
    std::vector<datagram_script::event> queue;
    size_t head = 0;  // the next event of the queue
    std::vector<uint8_t> last;
    bool have_last = false;
    bool last_from_kernel = false;
};

state& the()
{
    static state s;
    return s;
}

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "fake_netlink: %s\n", what);
    std::abort();
}

bool is_fake(int fd)
{
    return fd >= 0 && fd == the().fd;
}

void fill_sender(msghdr* msg, bool foreign)
{
    if (msg->msg_name == nullptr)
        return;
    if (msg->msg_namelen < sizeof(sockaddr_nl))
        broken("recvmsg: sender address too small");
    sockaddr_nl sender{};
    sender.nl_family = AF_NETLINK;
    sender.nl_pid = foreign ? datagram_script::FOREIGN_PORT_ID : 0;
    std::memcpy(msg->msg_name, &sender, sizeof sender);
    msg->msg_namelen = sizeof sender;
}

// Copies the datagram into the caller's iovecs as the kernel does: up to their
// total size, the rest cut off.
size_t scatter(const std::vector<uint8_t>& bytes, msghdr* msg)
{
    size_t copied = 0;
    for (size_t i = 0; i < msg->msg_iovlen && copied < bytes.size(); ++i) {
        const iovec& v = msg->msg_iov[i];
        const size_t n = std::min(v.iov_len, bytes.size() - copied);
        if (n != 0)
            std::memcpy(v.iov_base, bytes.data() + copied, n);
        copied += n;
    }
    return copied;
}

// What the kernel does with an acknowledged no-op: it queues an
// acknowledgement that echoes the request's header.
void answer_request(const void* buffer, size_t length)
{
    state& s = the();
    nlmsghdr request{};
    if (length < sizeof request || s.failure == fake_netlink::setup_failure::noop_unanswered)
        return;
    std::memcpy(&request, buffer, sizeof request);
    if (request.nlmsg_type != NLMSG_NOOP || (request.nlmsg_flags & NLM_F_ACK) == 0)
        return;
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_flags = NLM_F_CAPPED;
    header.nlmsg_seq = request.nlmsg_seq;
    nlmsgerr body{};
    body.msg = request;
    datagram_script::event answer;
    answer.bytes.resize(header.nlmsg_len);
    std::memcpy(answer.bytes.data(), &header, sizeof header);
    std::memcpy(answer.bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
    const size_t at = s.head + std::min(s.noop_answer_after, s.queue.size() - s.head);
    s.queue.insert(s.queue.begin() + static_cast<long>(at), std::move(answer));
}

}  // namespace

namespace fake_netlink {

void load(const uint8_t* script, size_t size, setup_failure failure, size_t noop_answer_after)
{
    state& s = the();
    if (s.fd < 0) {
        s.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (s.fd < 0)
            broken("cannot reserve a descriptor");
    }
    s.open = false;
    s.opened = 0;
    s.closed = 0;
    s.failure = failure;
    s.noop_answer_after = noop_answer_after;
    s.queue = datagram_script::decode(script, size);
    s.head = 0;
    s.last.clear();
    s.have_last = false;
}

void release()
{
    state& s = the();
    std::vector<datagram_script::event>().swap(s.queue);
    s.head = 0;
    std::vector<uint8_t>().swap(s.last);
    s.have_last = false;
}

void check_all_closed()
{
    const state& s = the();
    if (s.opened != s.closed || s.open)
        broken("a socket was left open");
}

const std::vector<uint8_t>* last_taken(bool* from_kernel)
{
    const state& s = the();
    *from_kernel = s.last_from_kernel;
    return s.have_last ? &s.last : nullptr;
}

}  // namespace fake_netlink

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (domain != AF_NETLINK)
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    state& s = the();
    if (s.fd < 0 || (type & ~SOCK_CLOEXEC) != SOCK_RAW || protocol != NETLINK_ROUTE)
        broken("socket: not the routing netlink socket the library opens");
    if (s.open)
        broken("socket: a second socket while the first is open");
    if (s.failure == fake_netlink::setup_failure::socket) {
        errno = EMFILE;
        return -1;
    }
    s.open = true;
    ++s.opened;
    return s.fd;
}

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) noexcept
{
    if (!is_fake(fd))
        return static_cast<int>(syscall(SYS_bind, fd, address, length));
    if (!the().open)
        broken("bind: socket not open");
    if (length != sizeof(sockaddr_nl) || address->sa_family != AF_NETLINK)
        broken("bind: not a netlink address");
    if (the().failure == fake_netlink::setup_failure::bind) {
        errno = EADDRINUSE;
        return -1;
    }
    return 0;
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    if (!is_fake(fd))
        return static_cast<int>(syscall(SYS_connect, fd, address, length));
    if (!the().open)
        broken("connect: socket not open");
    if (length != sizeof(sockaddr_nl) || address->sa_family != AF_NETLINK)
        broken("connect: not a netlink address");
    if (the().failure == fake_netlink::setup_failure::connect) {
        errno = ECONNREFUSED;
        return -1;
    }
    return 0;
}

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags)
{
    if (!is_fake(fd))
        return syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0);
    if (!the().open)
        broken("send: socket not open");
    if (the().failure == fake_netlink::setup_failure::send) {
        errno = ENOBUFS;
        return -1;
    }
    answer_request(buffer, length);
    return static_cast<ssize_t>(length);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags)
{
    if (!is_fake(fd))
        return syscall(SYS_sendmsg, fd, msg, flags);
    if (!the().open)
        broken("sendmsg: socket not open");
    if (the().failure == fake_netlink::setup_failure::send) {
        errno = ENOBUFS;
        return -1;
    }
    size_t length = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i)
        length += msg->msg_iov[i].iov_len;
    return static_cast<ssize_t>(length);
}

// Nothing was sent before the connect: a receive that does not wait finds
// nothing.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    if (!is_fake(fd))
        return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
    if ((flags & MSG_DONTWAIT) == 0)
        broken("recv: a receive that waits");
    errno = EAGAIN;
    return -1;
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags)
{
    if (!is_fake(fd))
        return syscall(SYS_recvmsg, fd, msg, flags);
    state& s = the();
    if (!s.open)
        broken("recvmsg: socket not open");
    if (s.head == s.queue.size()) {
        errno = ENOBUFS;
        return -1;
    }

    datagram_script::event& head = s.queue[s.head];
    if (head.receive_fails) {
        errno = head.error;
        ++s.head;
        return -1;
    }
    const bool peek = (flags & MSG_PEEK) != 0;
    if (!peek && head.take_fails_once) {
        head.take_fails_once = false;
        errno = head.error;
        return -1;
    }

    fill_sender(msg, head.foreign);
    const size_t copied = scatter(head.bytes, msg);
    const size_t full = head.bytes.size();
    msg->msg_flags = copied < full ? MSG_TRUNC : 0;
    const ssize_t result = static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? full : copied);
    if (!peek) {
        s.last = std::move(head.bytes);
        s.have_last = true;
        s.last_from_kernel = !head.foreign;
        ++s.head;
    }
    return result;
}

extern "C" int close(int fd)
{
    if (!is_fake(fd))
        return static_cast<int>(syscall(SYS_close, fd));
    state& s = the();
    if (!s.open)
        broken("close: socket closed twice");
    s.open = false;
    ++s.closed;
    return 0;
}
