// SPDX-License-Identifier: MIT
// What the library's units share and hosts never see: the stored callback,
// the formatted-line helper, the socket-opening sequence with its lines, the
// interface-name memo of one table read, the dotted-decimal writers, the
// table's payload area and the conversion of one route message.
#ifndef RODE_INTERNAL_H
#define RODE_INTERNAL_H

#include "rode_routing_table_utils.h"

#include <cstdint>
#include <sys/socket.h>
#include <linux/netlink.h>

inline constexpr int MAX_ROUTES = 2048;
inline constexpr int MAX_PAGES = 200;  // receives beyond the first; 201 in all
inline constexpr int MESSAGE_SIZE = 256;
inline constexpr int TEXT_SIZE = 16;

// The callback stored by the latest entry call; null until then.
extern log_message_callback log_message;
extern const char* const LOG_MESSAGE_PREFIX;

// Formats a line into `message` (cut at 255 characters) and logs it.
void log_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The guard of the entry calls. An entry call (get_routing_table_routes,
// add_route) runs between begin_entry_call and end_entry_call, and the
// socket it holds is registered with hold_socket. An exported function that
// would change the library's state asks refused_inside_callback first, with
// its own frame address: true (and one line logged) when it was called from
// inside a callback of a running entry call. A callback that left by
// longjmp or by an exception never returned; the next call of the library
// notices (it runs at or above that callback's frame), and the socket of
// that entry call is closed then.
void begin_entry_call();
void end_entry_call();
bool refused_inside_callback(uintptr_t here);
void callback_starting(uintptr_t here);
void callback_returned();
void hold_socket(int sock);
// Closes the registered socket (and ends the interface-name memo) if any.
void release_held_socket();

// The frame address of the calling function, for refused_inside_callback.
#define RODE_THIS_FRAME() reinterpret_cast<uintptr_t>(__builtin_frame_address(0))

// Marks one entry call for its scope.
struct entry_call {
    entry_call() { begin_entry_call(); }
    ~entry_call() { end_entry_call(); }
    entry_call(const entry_call&) = delete;
    entry_call& operator=(const entry_call&) = delete;
};

// Creates a close-on-exec NETLINK_ROUTE socket, binds it and connects it to
// the kernel. Returns the descriptor, or logs the failure and returns
// FAILED_TO_CREATE_SOCKET or SOCKET_BIND_FAILED (bind or connect) with
// nothing left open.
[[nodiscard]] int open_route_socket();

// While a table read runs, interface names are resolved once per index, with
// one SIOCGIFNAME on the read's own socket `sock`; outside one, every
// conversion asks if_indextoname again.
void begin_interface_name_memo(int sock);
void end_interface_name_memo();

// Writes the name of interface `index` into `out` (16 bytes, zero-filled
// beforehand), or leaves it empty when the index names no interface.
void resolve_interface_name(unsigned index, char* out);

// Writes the dotted-decimal text of four address bytes into a 16-byte field,
// zero-padded.
void write_ipv4_text(char* field, const unsigned char* bytes);

// The dotted-decimal text of the mask of `prefix_len` leading one bits,
// zero-padded to 16 bytes; lengths above 32 give all ones.
const char* mask_text(unsigned prefix_len);

// A block of exactly `len` bytes for a record's payload, carved from the
// table's area, or null when no room can be allocated. It stays valid until
// free_routes_table releases the area.
[[nodiscard]] char* new_payload(uint32_t len);

// The conversion of process_route_and_add_to_output, called by the table
// read without going through the exported name.
int store_route(const nlmsghdr* h);

#endif
