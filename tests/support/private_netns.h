// SPDX-License-Identifier: MIT
// Entering a fresh network namespace, for the tests and the benchmark alike.
// Nothing here depends on a test framework.
#ifndef RODE_PRIVATE_NETNS_H
#define RODE_PRIVATE_NETNS_H

#include <string>

namespace rode_test {

// Moves the calling thread (and the children it starts from now on) into a
// fresh network namespace. As root this is a plain unshare; as a normal user
// the first call also enters a user namespace that maps the user to root.
// Returns "" on success, or why no namespace could be made.
std::string unshare_network_namespace();

}  // namespace rode_test

#endif
