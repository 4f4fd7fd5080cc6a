// SPDX-License-Identifier: MIT
// Linked into the build of route_snapshot that the apply tests run: the
// moment between the changes and their verification. The apply creates the
// file ROUTE_SNAPSHOT_TEST_PAUSE names and goes on once it has been removed
// (or after 10 s).
#include "commands/apply/command.h"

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

// Set before main runs.
struct hook {
    hook() { apply_command::between_changes_and_verification = pause_for_test; }
} const installed;

}  // namespace
