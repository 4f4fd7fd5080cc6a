// SPDX-License-Identifier: MIT
// The entry calls' guard: which entry call runs, which of its log callbacks
// run, the socket it holds, and what becomes of a library call made from
// inside such a callback, or of a callback that never returned.
#include "internal.h"
#include "netlink/netlink.h"

namespace {

// The entry call running now, and the callbacks it has running: a call of
// the library made from inside one of them runs deeper in the stack than
// `callback_frame`, the frame from which the outermost one was called.
constinit bool entry_running = false;
constinit int callback_depth = 0;
constinit uintptr_t callback_frame = 0;
// The socket of the running entry call, or of one whose callback never
// returned.
constinit int held_socket = -1;

// A callback that left by longjmp or by an exception never returned: its
// marks are still set, but the call now made runs at or above its frame.
// Forgets them then, and releases what that entry call held.
void forget_abandoned_callbacks(uintptr_t here)
{
    if (callback_depth > 0 && here >= callback_frame) {
        callback_depth = 0;
        entry_running = false;
        release_held_socket();
    }
}

}  // namespace

void callback_starting(uintptr_t here)
{
    forget_abandoned_callbacks(here);
    if (entry_running && callback_depth++ == 0)
        callback_frame = here;
}

void callback_returned()
{
    if (entry_running && callback_depth > 0)
        --callback_depth;
}

bool refused_inside_callback(uintptr_t here)
{
    forget_abandoned_callbacks(here);
    if (callback_depth == 0 || here >= callback_frame)
        return false;
    // One line, in the constant form so that `message` keeps the line the
    // callback is reading; none for a call from the callback of that line.
    if (callback_depth == 1)
        log_message_with_prefix("Calling the library from its log callback is not supported");
    return true;
}

void begin_entry_call()
{
    release_held_socket();  // left by an entry call whose callback never returned
    entry_running = true;
    callback_depth = 0;
}

void end_entry_call()
{
    entry_running = false;
    callback_depth = 0;
}

void hold_socket(int sock)
{
    held_socket = sock;
}

void release_held_socket()
{
    if (held_socket < 0)
        return;
    end_interface_name_memo();
    rtnl::close_socket(held_socket);
    held_socket = -1;
}
