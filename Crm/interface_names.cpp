// SPDX-License-Identifier: MIT
// Interface names of the records. A table of a few thousand routes names a
// handful of links, so during a table read each index is resolved once, and
// with the read's socket, which is open already: if_indextoname opens and
// closes a socket of its own for every call.
#include "internal.h"

#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>

namespace {

// Indexes by their low bits: an index finds its slot at once, and one that
// shares a slot with another already there is asked again each time.
constexpr unsigned MEMO_SLOTS = 64;

struct interface_name {
    unsigned index;
    bool filled;
    char name[TEXT_SIZE];
};

constinit interface_name memo[MEMO_SLOTS] = {};
constinit int memo_socket = -1;  // the read's socket while a read runs

void clear_memo()
{
    for (interface_name& slot : memo)
        slot.filled = false;
}

}  // namespace

void begin_interface_name_memo(int sock)
{
    clear_memo();
    memo_socket = sock;
}

void end_interface_name_memo()
{
    memo_socket = -1;
    clear_memo();
}

void resolve_interface_name(unsigned index, char* out)
{
    const bool memo_active = memo_socket >= 0;
    interface_name& slot = memo[index % MEMO_SLOTS];
    if (memo_active && slot.filled && slot.index == index) {
        std::memcpy(out, slot.name, TEXT_SIZE);
        return;
    }

    // The same question that if_indextoname asks, and the same answer: the
    // name, or nothing for an index that names no interface.
    char name[IF_NAMESIZE] = {};
    if (memo_active) {
        ifreq request{};
        request.ifr_ifindex = static_cast<int>(index);
        if (ioctl(memo_socket, SIOCGIFNAME, &request) == 0)
            std::memcpy(name, request.ifr_name, IF_NAMESIZE);
    } else if (if_indextoname(index, name) == nullptr) {
        name[0] = '\0';
    }
    name[IF_NAMESIZE - 1] = '\0';
    std::strncpy(out, name, TEXT_SIZE);

    if (memo_active && !slot.filled) {
        slot.index = index;
        slot.filled = true;
        std::memcpy(slot.name, out, TEXT_SIZE);
    }
}
