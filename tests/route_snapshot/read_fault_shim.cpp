// SPDX-License-Identifier: MIT
// Preloaded into route_snapshot by its kernel tests: the C library's socket
// calls that the netlink layer makes, failed or altered on demand, and every
// route dump request written to a trace file, so that the tests see how the
// tool retries an interrupted dump and names a failed one.
//   RODE_SHIM_FAIL      "socket" or "bind": that call fails (EMFILE, EADDRINUSE);
//                       "thread": no thread can be started (EAGAIN);
//                       "interrupt": the first RTM_NEWROUTE message of a
//                       route dump's answer carries NLM_F_DUMP_INTR
//   RODE_SHIM_FAILURES  how many route dumps are interrupted before real ones
//   RODE_SHIM_INTERRUPT_DUMP  the route dump (from 1, the default) that is the
//                       first of them: those before it are left alone
//   RODE_SHIM_INTERRUPT_AT  the datagram of routes (from 1, the default) whose
//                       first message carries the mark
//   RODE_SHIM_TRACE     the file that gets "dump" for each route dump request
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {

bool fails(const char* what)
{
    const char* text = std::getenv("RODE_SHIM_FAIL");
    return text != nullptr && std::strcmp(text, what) == 0;
}

void trace(const char* event)
{
    if (const char* path = std::getenv("RODE_SHIM_TRACE")) {
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", event);
            std::fclose(f);
        }
    }
}

int number(const char* name, int otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : otherwise;
}

int failures()
{
    return number("RODE_SHIM_FAILURES", 0);
}

template <typename F>
F next_definition(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int dumps = 0;              // route dump requests sent
bool interrupting = false;  // the current dump's answer is to be marked
bool marked = false;
int datagrams = 0;  // of the current dump's answer that held routes

}  // namespace

extern "C" int socket(int domain, int type, int protocol)
{
    if (domain == AF_NETLINK && fails("socket")) {
        errno = EMFILE;
        return -1;
    }
    return next_definition<int (*)(int, int, int)>("socket")(domain, type, protocol);
}

extern "C" int bind(int fd, const sockaddr* address, socklen_t len)
{
    if (address != nullptr && address->sa_family == AF_NETLINK && fails("bind")) {
        errno = EADDRINUSE;
        return -1;
    }
    return next_definition<int (*)(int, const sockaddr*, socklen_t)>("bind")(fd, address, len);
}

extern "C" ssize_t send(int fd, const void* data, size_t len, int flags)
{
    nlmsghdr h;
    if (len >= sizeof h) {
        std::memcpy(&h, data, sizeof h);
        if (h.nlmsg_type == RTM_GETROUTE && (h.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
            trace("dump");
            ++dumps;
            const int first = number("RODE_SHIM_INTERRUPT_DUMP", 1);
            interrupting = fails("interrupt") && dumps >= first && dumps < first + failures();
            marked = false;
            datagrams = 0;
        }
    }
    return next_definition<ssize_t (*)(int, const void*, size_t, int)>("send")(fd, data, len, flags);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags)
{
    const ssize_t n = next_definition<ssize_t (*)(int, msghdr*, int)>("recvmsg")(fd, msg, flags);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || !interrupting || marked || (flags & MSG_PEEK) != 0 ||
        msg->msg_iovlen == 0 || msg->msg_iov[0].iov_len < sizeof(nlmsghdr))
        return n;
    auto* h = static_cast<nlmsghdr*>(msg->msg_iov[0].iov_base);
    if (h->nlmsg_type == RTM_NEWROUTE && ++datagrams >= number("RODE_SHIM_INTERRUPT_AT", 1)) {
        h->nlmsg_flags |= NLM_F_DUMP_INTR;
        marked = true;
    }
    return n;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (fails("thread"))
        return EAGAIN;
    return next_definition<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create")(
        thread, attr, start, arg);
}
