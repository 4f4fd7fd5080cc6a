// SPDX-License-Identifier: MIT
// The folder, lock, undo file and confirmation FIFO of an apply; see
// commands/apply/state.h.
#include "commands/apply/state.h"

#include "snapshot/io.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace apply_state {

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
// A lock file swapped under us while we took it is tried again this often.
constexpr int LOCK_ATTEMPTS = 8;
// How long `confirm` waits for the apply to take its word.
constexpr auto CONFIRM_ANSWER = std::chrono::seconds(10);
constexpr std::string_view UNDO_MAGIC = "route_snapshot undo 1\n";

std::string system_error(const std::string& what, const std::string& path)
{
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Opens (and with `create`, makes) the folder `name` below `parent` (or
// the path `name` itself for parent -1) and checks that it is a folder of
// ours, not a symbolic link; its mode is made 0700. -1 and `why` on fault;
// -1 with `why` empty when it is missing and not to be made.
int checked_folder(int parent, const std::string& name, const std::string& path, bool create, std::string& why)
{
    if (create && mkdirat(parent < 0 ? AT_FDCWD : parent, name.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
        why = system_error("create", path);
        return -1;
    }
    const int fd =
        openat(parent < 0 ? AT_FDCWD : parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !create)
            return -1;
        why = errno == ELOOP || errno == ENOTDIR ? path + " is a symbolic link or not a folder; refusing to use it"
                                                 : system_error("open", path);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + "); refusing to use it";
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != FOLDER_MODE && fchmod(fd, FOLDER_MODE) != 0) {
        why = system_error("make mode 0700 of", path);
        close(fd);
        return -1;
    }
    return fd;
}

bool same_file(int fd, const std::string& path)
{
    struct stat open_one {
    }, named{};
    return fstat(fd, &open_one) == 0 && lstat(path.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
           open_one.st_ino == named.st_ino;
}

std::string section_words(const apply_plan::sections& s)
{
    std::string words;
    const auto word = [&](bool on, const char* w) {
        if (!on)
            return;
        if (!words.empty())
            words += ' ';
        words += w;
    };
    word(s.routes, "routes");
    word(s.objects, "nexthops");
    word(s.rules, "rules");
    return words;
}

// The line after `label` at `at`, moving `at` past it; empty on mismatch.
std::optional<std::string_view> header_line(std::string_view text, size_t& at, std::string_view label)
{
    if (text.substr(at, label.size()) != label)
        return std::nullopt;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view value = text.substr(at + label.size(), end - at - label.size());
    at = end + 1;
    return value;
}

}  // namespace

std::string base_folder()
{
    const char* override_dir = std::getenv("ROUTE_SNAPSHOT_RUN_DIR");
    return override_dir != nullptr && override_dir[0] != '\0' ? override_dir : "/run/route_snapshot";
}

folder::~folder()
{
    if (fd >= 0)
        close(fd);
}

std::string open_folder(folder& out, bool create)
{
    std::string why;
    const std::string base = base_folder();
    const int base_fd = checked_folder(-1, base, base, create, why);
    if (base_fd < 0)
        return why;
    struct stat ns {};
    if (stat("/proc/self/ns/net", &ns) != 0) {
        close(base_fd);
        return system_error("read", "/proc/self/ns/net");
    }
    const std::string name = std::to_string(ns.st_ino);
    out.path = base + "/" + name;
    out.fd = checked_folder(base_fd, name, out.path, create, why);
    close(base_fd);
    return why;
}

lock::~lock()
{
    if (fd < 0)
        return;
    unlink(path.c_str());  // while still held: the next apply makes a new one
    // Only an empty folder goes; one that holds an undo file stays.
    if (!folder_path.empty())
        rmdir(folder_path.c_str());
    close(fd);
}

lock_status take_lock(const folder& f, lock& out, std::string& why)
{
    out.path = f.lock_path();
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        const int fd = open(out.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
        if (fd < 0) {
            why = system_error("open", out.path);
            return errno == ENOENT ? lock_status::gone : lock_status::failed;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK)
                return lock_status::held_elsewhere;
            errno = error;
            why = system_error("lock", out.path);
            return lock_status::failed;
        }
        // The holder before us removes the file as it lets go: a lock on a
        // file no longer at the path holds nothing.
        if (same_file(fd, out.path)) {
            out.fd = fd;
            out.folder_path = f.path;
            const std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
                // The holder's id only helps a message; the lock holds without it.
            }
            return lock_status::taken;
        }
        close(fd);
    }
    why = "cannot lock " + out.path + ": it keeps being replaced";
    return lock_status::failed;
}

pid_t lock_holder(const folder& f)
{
    const int fd = open(f.lock_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && *end == '\n' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool waits_for_confirmation(const folder& f)
{
    struct stat st {};
    return lstat(f.confirm_path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::string write_undo(const folder& f, const undo& u)
{
    std::string header(UNDO_MAGIC);
    header += "scope: " + apply_scope::to_options(u.scope) + "\n";
    header += "sections: " + section_words(u.sections) + "\n\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), u.snapshot.begin(), u.snapshot.end());
    return snapshot_io::write_atomically(f.undo_path(), bytes, FILE_MODE);
}

undo_status read_undo(const folder& f, undo& out, std::string& why)
{
    const std::string path = f.undo_path();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return undo_status::missing;
        why = system_error("open", path);
        return undo_status::damaged;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                why = system_error("read", path);
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (!why.empty())
        return undo_status::damaged;
    size_t at = UNDO_MAGIC.size();
    const std::optional<std::string_view> scope_words =
        text.starts_with(UNDO_MAGIC) ? header_line(text, at, "scope: ") : std::nullopt;
    const std::optional<std::string_view> sections = scope_words ? header_line(text, at, "sections: ") : std::nullopt;
    const std::optional<apply_scope::scope> scope =
        scope_words ? apply_scope::from_options(*scope_words) : std::nullopt;
    if (!scope || !sections || text.substr(at, 1) != "\n") {
        why = path + " is not an undo file of route_snapshot";
        return undo_status::damaged;
    }
    out.scope = *scope;
    const std::string_view kinds = *sections;
    out.sections = {kinds.find("routes") != std::string_view::npos, kinds.find("nexthops") != std::string_view::npos,
                    kinds.find("rules") != std::string_view::npos};
    out.snapshot.assign(text.begin() + static_cast<std::ptrdiff_t>(at + 1), text.end());
    return undo_status::read;
}

std::string remove_undo(const folder& f)
{
    if (unlink(f.undo_path().c_str()) != 0 && errno != ENOENT)
        return system_error("remove", f.undo_path());
    fsync(f.fd);
    return "";
}

bool undo_exists(const folder& f)
{
    struct stat st {};
    return lstat(f.undo_path().c_str(), &st) == 0;
}

std::optional<waiting_undo> undo_waiting()
{
    folder f;
    if (!open_folder(f, false).empty() || f.fd < 0)
        return std::nullopt;
    struct stat st {};
    if (lstat(f.undo_path().c_str(), &st) != 0)
        return std::nullopt;
    // An apply that runs holds the lock (and waits with its undo file).
    const int fd = open(f.lock_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        if (held)
            return std::nullopt;
    }
    return waiting_undo{f.undo_path(),
                        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

std::string undo_waiting_text(const std::string& path)
{
    return "an earlier apply left its undo file " + path +
           " (it did not finish); run `route_snapshot rollback` to put back the state before it, or "
           "`route_snapshot rollback --discard` to keep the state as it is";
}

confirm_channel::~confirm_channel()
{
    if (fd < 0)
        return;
    unlink(path.c_str());
    close(fd);
}

std::string open_confirm_channel(const folder& f, confirm_channel& out)
{
    out.path = f.confirm_path();
    unlink(out.path.c_str());  // one a killed apply left
    if (mkfifo(out.path.c_str(), FILE_MODE) != 0)
        return system_error("create", out.path);
    out.fd = open(out.path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (out.fd < 0)
        return system_error("open", out.path);
    return "";
}

pid_t confirmation_from(std::string_view text)
{
    constexpr std::string_view word = "confirm ";
    const size_t at = text.find(word);
    const size_t end = text.find('\n', at);
    if (at == std::string_view::npos || end == std::string_view::npos)
        return 0;
    const std::string digits(text.substr(at + word.size(), end - at - word.size()));
    char* stop = nullptr;
    const long pid = std::strtol(digits.c_str(), &stop, 10);
    return stop != digits.c_str() && *stop == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

void answer_confirmation(const folder& f, pid_t from)
{
    const std::string path = f.path + "/confirmed." + std::to_string(from);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (fd >= 0)
        close(fd);
}

std::string send_confirmation(const folder& f)
{
    const std::string path = f.confirm_path();
    const int fd = f.fd < 0 ? -1 : open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return f.fd < 0 || errno == ENOENT || errno == ENXIO ? "no apply is waiting" : system_error("open", path);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return "no apply is waiting";
    }
    const std::string answer = f.path + "/confirmed." + std::to_string(getpid());
    unlink(answer.c_str());
    const std::string word = "confirm " + std::to_string(getpid()) + "\n";
    const ssize_t n = write(fd, word.data(), word.size());
    close(fd);
    if (n != static_cast<ssize_t>(word.size()))
        return system_error("write to", path);
    // The apply removes its undo file, then answers; an undo file gone
    // without an answer is an apply that rolled back instead.
    const auto deadline = std::chrono::steady_clock::now() + CONFIRM_ANSWER;
    auto gone = std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (unlink(answer.c_str()) == 0) {
            rmdir(f.path.c_str());  // when the apply has let go already: the folder is empty
            return "";
        }
        const auto now = std::chrono::steady_clock::now();
        if (gone == std::chrono::steady_clock::time_point::max() && !undo_exists(f))
            gone = now;
        if (now > deadline || now - gone > std::chrono::seconds(1))
            return now > deadline ? "the waiting apply did not answer within 10 s"
                                  : "the apply did not keep its change: it was rolled back";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace apply_state
