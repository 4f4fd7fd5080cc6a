// SPDX-License-Identifier: MIT
// The one retry of a dump the kernel marks as interrupted (the state changed
// while it was read): every read of the live state that must be whole goes
// through it.
#ifndef ROUTE_SNAPSHOT_LIVE_RETRY_H
#define ROUTE_SNAPSHOT_LIVE_RETRY_H

namespace live_retry {

// How many times in all an interrupted read is made.
inline constexpr int READ_ATTEMPTS = 5;

// Calls `read`, one read from the start that returns true when its dump came
// interrupted, until a read is not interrupted or READ_ATTEMPTS reads have
// been made. Returns true when the last read was interrupted too.
template <typename Read>
bool while_interrupted(Read&& read)
{
    bool interrupted = true;
    for (int attempt = 0; attempt < READ_ATTEMPTS && interrupted; ++attempt)
        interrupted = read();
    return interrupted;
}

}  // namespace live_retry

#endif
