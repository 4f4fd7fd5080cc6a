// SPDX-License-Identifier: MIT
// What an apply keeps on disk while it runs: one folder per network
// namespace, /run/route_snapshot/<inode>.<cookie>/ (the inode of
// /proc/self/ns/net, which the kernel gives out again, and the namespace's
// cookie, which it never does), holding
//   lock     flock'ed by the apply that runs; the kernel drops the lock with
//            the process, so a crash never leaves it held
//   undo     the in-scope state before the first change, and the scope
//            (written atomically); left behind only by an apply that died
//   confirm  a FIFO that exists while an apply waits for its confirmation
//   confirmed.<pid>  the apply's answer to the `confirm` of that process:
//            the change is kept (its undo file is gone)
// The base folder and each folder above it belong to root or to the user
// who runs the apply and are writable by no one else (a sticky folder such
// as /tmp aside, whose folders only their owners may replace); the folders
// the tool makes have mode 0700, and one it finds keeps its mode. Every
// file is opened relative to the checked folder, never by its path.
//
// The undo file:
//   "route_snapshot undo 2\n"
//   "scope: <apply_scope::to_options>\n"
//   "sections: routes nexthops rules inet6-routes inet6-rules\n"
//                                         (the kinds the apply managed, in this order)
//   "netns cookie: <cookie>\n"            (0 where the kernel gives none)
//   "\n"
//   then a whole snapshot file of the state in scope
#ifndef ROUTE_SNAPSHOT_APPLY_STATE_H
#define ROUTE_SNAPSHOT_APPLY_STATE_H

#include "commands/apply/plan.h"
#include "commands/apply/scope.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace apply_state {

// The folder under which each namespace gets one of its own. The
// environment variable ROUTE_SNAPSHOT_RUN_DIR names another (for tests run
// without root, which cannot write /run).
std::string base_folder();

// The namespace's folder, opened and checked.
struct folder {
    std::string path;
    std::string name;  // below the base folder
    int fd = -1;
    int base_fd = -1;
    uint64_t cookie = 0;  // the namespace's, 0 where the kernel gives none

    folder() = default;
    ~folder();
    folder(const folder&) = delete;
    folder& operator=(const folder&) = delete;

    std::string undo_path() const { return path + "/undo"; }
    std::string lock_path() const { return path + "/lock"; }
    std::string confirm_path() const { return path + "/confirm"; }
};

// Opens this namespace's folder, creating it (and the base) with mode 0700
// where missing. `create` false: a missing folder is no error and leaves
// `out.fd` at -1. Returns "" or why it cannot be used.
std::string open_folder(folder& out, bool create);

// The lock of a folder, held for the owner's lifetime; the lock file goes
// with it, so that it exists only while an apply runs, and so does the
// folder when nothing else is left in it. The lock file holds the process
// id of its holder.
struct lock {
    int fd = -1;
    std::string path;
    int folder_fd = -1;
    int base_fd = -1;
    std::string name;

    lock() = default;
    ~lock();
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;
    // Lets go of this process's descriptor and leaves the file: a forked
    // process that shares the lock goes on holding it.
    void hand_over();
};

// gone: the folder was removed (by the holder before, as it let go) after
// it was opened; open it again.
enum class lock_status { taken, held_elsewhere, gone, failed };

// Takes the folder's lock without waiting. `why` says what failed.
lock_status take_lock(const folder& f, lock& out, std::string& why);

// The process that holds the folder's lock, 0 when unknown.
pid_t lock_holder(const folder& f);

// Writes this process's id into the lock file, as its holder now.
void note_holder(const lock& l);

// True while an apply of this folder waits for its confirmation.
bool waits_for_confirmation(const folder& f);

// The saved state of an apply.
struct undo {
    apply_scope::scope scope;
    apply_plan::sections sections;
    std::vector<unsigned char> snapshot;  // a whole snapshot file
};

// Writes the undo file atomically (mode 0600). Returns "" or what failed.
std::string write_undo(const folder& f, const undo& u);

// foreign: another namespace's (its cookie is not this one's): never used.
enum class undo_status { read, missing, damaged, foreign };

// Reads the undo file, its header and size checked before the rest is
// read; `why` names the fault of a damaged or foreign one.
undo_status read_undo(const folder& f, undo& out, std::string& why);

// The same for its header alone.
undo_status read_undo_header(const folder& f, std::string& why);

// The undo file of another namespace that had this one's inode (in a
// folder of the old name or of another cookie, or in this folder with
// another cookie), "" when there is none.
std::string other_namespace_undo(const folder& f);

// Removes the undo file. Returns "" or what failed.
std::string remove_undo(const folder& f);

// An undo file of this namespace, or one that is damaged (a foreign one
// is not).
bool undo_exists(const folder& f);

// An undo file that waits for `rollback`: left by an apply that no longer
// runs (killed, or the host lost power while it waited).
struct waiting_undo {
    std::string path;
    double written = 0;  // its modification time, in seconds since the epoch
};
// This namespace's waiting undo file, if any. Nothing is created; a folder
// that cannot be read counts as holding none.
std::optional<waiting_undo> undo_waiting();

// What a command says of it: "an earlier apply left its undo file PATH (it
// did not finish); run `route_snapshot rollback` to put back the state before
// it, or `route_snapshot rollback --discard` to keep the state as it is".
std::string undo_waiting_text(const std::string& path);

// The FIFO an apply listens on while it waits for its confirmation. It is
// opened for reading and writing, so that it always has a writer (no
// end-of-file when a `confirm` closes it) and a `confirm` can reach it
// exactly while the waiting apply lives.
struct confirm_channel {
    int fd = -1;
    int folder_fd = -1;
    std::string path;

    confirm_channel() = default;
    ~confirm_channel();
    confirm_channel(const confirm_channel&) = delete;
    confirm_channel& operator=(const confirm_channel&) = delete;
    // As lock::hand_over: the FIFO stays for the process that goes on waiting.
    void hand_over();
};

std::string open_confirm_channel(const folder& f, confirm_channel& out);

// The process a confirmation on the channel came from, or 0 when `text`
// (what was read from it) holds none.
pid_t confirmation_from(std::string_view text);

// Tells that process that the change is kept.
void answer_confirmation(const folder& f, pid_t from);

// Tells the waiting apply of this namespace to keep its change, and waits
// for its answer. Returns "" when the change is kept, "no apply is
// waiting" when none waits, or what failed (an apply that rolled back
// before it took the word).
std::string send_confirmation(const folder& f);

}  // namespace apply_state

#endif
