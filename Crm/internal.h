// SPDX-License-Identifier: MIT
// What the library's units share and hosts never see: the stored callback,
// the formatted-line helper, the socket-opening sequence, the exact-size
// receive and the interface-name memo of one table read.
#ifndef RODE_INTERNAL_H
#define RODE_INTERNAL_H

#include "rode_routing_table_utils.h"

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

// Creates a close-on-exec NETLINK_ROUTE socket, binds it and connects it to
// the kernel. Returns the descriptor, or logs the failure and returns
// FAILED_TO_CREATE_SOCKET or SOCKET_BIND_FAILED (bind or connect) with
// nothing left open.
[[nodiscard]] int open_route_socket();

// Closes a socket without disturbing errno.
void close_socket(int sock);

// Prepares `msg` to receive into one iovec with the sender's address in
// `sender`, as rtnl_recvmsg expects.
void prepare_receive(msghdr& msg, iovec& iov, sockaddr_nl& sender);

// Receives the next datagram whole into a buffer of exactly its size. Returns
// the byte count and stores the buffer (caller frees) in *answer, or returns a
// negative errno and leaves *answer untouched.
[[nodiscard]] int rtnl_recvmsg(int fd, msghdr* msg, char** answer);

// While a table read runs, interface names are resolved once per index, with
// one SIOCGIFNAME on the read's own socket `sock`; outside one, every
// conversion asks if_indextoname again.
void begin_interface_name_memo(int sock);
void end_interface_name_memo();

#endif
