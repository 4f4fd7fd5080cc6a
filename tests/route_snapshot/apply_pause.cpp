// SPDX-License-Identifier: MIT
// Linked into the build of route_snapshot that the apply tests run: the
// moment between the changes and their verification. The apply creates the
// file ROUTE_SNAPSHOT_TEST_PAUSE names and goes on once it has been removed
// (or after 10 s). With ROUTE_SNAPSHOT_TEST_APART set, the live routes
// come as if each place came in pieces.
#include "commands/apply/command.h"
#include "commands/apply/items.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

void pause_for_test()
{
    static bool paused = false;
    const char* path = std::getenv("ROUTE_SNAPSHOT_TEST_PAUSE");
    if (path == nullptr || paused)
        return;
    paused = true;
    const int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    for (int i = 0; i < 1000 && access(path, F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ROUTE_SNAPSHOT_TEST_APART set: every live route comes as a place apart.
bool apart_for_test()
{
    return std::getenv("ROUTE_SNAPSHOT_TEST_APART") != nullptr;
}

// Set before main runs.
struct hook {
    hook()
    {
        apply_command::between_changes_and_verification = pause_for_test;
        apply_items::every_route_apart = apart_for_test;
    }
} const installed;

}  // namespace
