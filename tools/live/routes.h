// SPDX-License-Identifier: MIT
// The live routing state, read through the project's netlink layer: the
// names of the interfaces from one RTM_GETLINK dump, and every route of an
// address family, of every table and type, from one RTM_GETROUTE dump, in
// the kernel's order. No record limit; nothing of the exported library.
#ifndef ROUTE_SNAPSHOT_LIVE_ROUTES_H
#define ROUTE_SNAPSHOT_LIVE_ROUTES_H

#include "kinds/interfaces.h"
#include "kinds/route/words.h"
#include "snapshot/file.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace live_routes {

// Where a read's diagnostics go (-v): one line each, without its end; null
// for none.
using diagnostics = void (*)(const std::string& line);

// One netlink socket for the reads of one command.
struct session {
    int fd = -1;
    diagnostics log = nullptr;
    std::string error;  // what failed, when a call returned false

    session() = default;
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session();

    // Opens the socket; false with `error` set when it cannot.
    bool open();
    // Closes the socket and opens another: the rest of an interrupted dump
    // stays queued on the old one, which takes no other dump meanwhile.
    bool open_again();
};

// Reads every link's name into `out`, which it clears first. False with
// s.error set on failure.
bool read_links(session& s, interfaces::name_table& out);

// Hands each route message's payload (rtmsg and attributes) of `family`, of
// every table and type, to `each`, in the kernel's order. `each` returns
// false to stop. Returns false with s.error set when the dump failed; an
// interrupted dump (the table changed while it was read) sets *interrupted
// and returns false.
bool dump_routes(session& s, uint8_t family, const std::function<bool(std::span<const unsigned char>)>& each,
                 bool* interrupted);

// The links into `links`, then every route of `family` to `each`, as
// dump_routes hands them out; `start` comes between the two, on every
// attempt, to set up what `each` fills. An interrupted dump is read again
// from the start, links included (live/retry.h), on a fresh socket. False with s.error set
// on failure (not when `each` stopped the dump).
bool walk_routes(session& s, uint8_t family, interfaces::name_table& links, const std::function<void()>& start,
                 const std::function<bool(std::span<const unsigned char>)>& each);

// Every route of `family` with the names of the interfaces it names, as a
// snapshot file holds them (see snapshot/file.h), read again from the start
// (links included) when the dump is interrupted, a few times. A route that
// names an interface with no name (one removed during the read) fails the
// read, naming the route. False with s.error set on failure.
bool read_routes(session& s, uint8_t family, snapshot_file::route_records& out);

// The names of the interfaces a route's payload names (each index once, as
// snapshot_file::interface_indexes gives them), from `links`.
struct route_names {
    std::vector<uint32_t> indexes;
    std::vector<snapshot_file::interface_name> names;
};
// Fills `out` for `payload`, route `number` (from 1) of its dump: "", or
// what to say of the route when one of its interfaces has no name (one
// removed during the read).
std::string name_interfaces(const interfaces::name_table& links, std::span<const unsigned char> payload, size_t number,
                            route_names& out);

// read_routes without keeping them: `start` before each attempt (again after
// an interruption), then each route with its names to `each`, which returns
// "" to go on or what is wrong with the route, which stops the read and
// comes back in *refused (s.error is left as it is).
bool stream_routes(session& s, uint8_t family, const std::function<void()>& start,
                   const std::function<std::string(std::span<const unsigned char> payload,
                                                   std::span<const snapshot_file::interface_name> names)>& each,
                   std::string* refused);

// One probe request that only a sender with CAP_NET_ADMIN gets past: true
// when the kernel answered it with anything but EPERM. Nothing is changed.
bool may_change_routes(int fd);

}  // namespace live_routes

#endif
