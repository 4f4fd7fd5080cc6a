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

constexpr int MEMO_CAPACITY = 64;

struct interface_name {
    unsigned index;
    char name[TEXT_SIZE];
};

constinit interface_name memo[MEMO_CAPACITY] = {};
constinit int memo_count = 0;
constinit int memo_socket = -1;  // the read's socket while a read runs

}  // namespace

void begin_interface_name_memo(int sock)
{
    memo_count = 0;
    memo_socket = sock;
}

void end_interface_name_memo()
{
    memo_socket = -1;
    memo_count = 0;
}

void resolve_interface_name(unsigned index, char* out)
{
    const bool memo_active = memo_socket >= 0;
    if (memo_active) {
        for (int i = 0; i < memo_count; ++i) {
            if (memo[i].index == index) {
                std::memcpy(out, memo[i].name, TEXT_SIZE);
                return;
            }
        }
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

    if (memo_active && memo_count < MEMO_CAPACITY) {
        memo[memo_count].index = index;
        std::memcpy(memo[memo_count].name, out, TEXT_SIZE);
        ++memo_count;
    }
}
