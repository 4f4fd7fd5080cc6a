// SPDX-License-Identifier: MIT
// Walks over a run of netlink messages or route attributes as NLMSG_OK and
// NLMSG_NEXT, RTA_OK and RTA_NEXT do, without the macros' mixing of int and
// unsigned arithmetic. `len` is the number of bytes left from the current
// item on. The last item of a run may lack its padding: stepping past it takes
// `len` below zero, which ends the walk. Not part of the installed header; the
// tests and the benchmark walk the kernel's answers with it too.
#ifndef RODE_NETLINK_WALK_H
#define RODE_NETLINK_WALK_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <type_traits>

namespace netlink_walk {

// `p` moved on by `bytes`, const-ness kept.
template <typename T>
T* advanced(T* p, unsigned bytes)
{
    using byte = std::conditional_t<std::is_const_v<T>, const unsigned char, unsigned char>;
    return reinterpret_cast<T*>(reinterpret_cast<byte*>(p) + bytes);
}

// NLMSG_OK: a whole header, and a message length within what is left.
template <typename Header>
bool message_ok(Header* h, int len)
{
    return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(len);
}

// NLMSG_NEXT, for a message that passed message_ok.
template <typename Header>
Header* next_message(Header* h, int& len)
{
    const unsigned step = NLMSG_ALIGN(h->nlmsg_len);
    len -= static_cast<int>(step);
    return advanced(h, step);
}

// RTA_OK: a whole attribute header, and an attribute length within what is left.
template <typename Attribute>
bool attribute_ok(Attribute* rta, int len)
{
    return len >= static_cast<int>(sizeof(rtattr)) && rta->rta_len >= sizeof(rtattr) && rta->rta_len <= len;
}

// RTA_NEXT, for an attribute that passed attribute_ok.
template <typename Attribute>
Attribute* next_attribute(Attribute* rta, int& len)
{
    const unsigned step = RTA_ALIGN(static_cast<unsigned>(rta->rta_len));
    len -= static_cast<int>(step);
    return advanced(rta, step);
}

}  // namespace netlink_walk

#endif
