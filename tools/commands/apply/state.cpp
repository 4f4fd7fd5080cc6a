// SPDX-License-Identifier: MIT
// The folder, lock, undo file and confirmation FIFO of an apply; see
// commands/apply/state.h.
#include "commands/apply/state.h"

#include "snapshot/file.h"
#include "snapshot/io.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace apply_state {

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
// A lock file swapped under us while we took it is tried again this often.
constexpr int LOCK_ATTEMPTS = 8;
// How long `confirm` waits for the apply to take its word.
constexpr auto CONFIRM_ANSWER = std::chrono::seconds(10);
constexpr std::string_view UNDO_MAGIC = "route_snapshot undo 2\n";
// The header lines of an undo file fit in this many bytes (a scope names
// at most a few hundred protocols and tables).
constexpr size_t MAX_UNDO_HEADER = size_t{64} * 1024;
constexpr const char* UNDO = "undo";
constexpr const char* UNDO_NEW = "undo.new";
constexpr const char* LOCK = "lock";
constexpr const char* CONFIRM = "confirm";

std::string system_error(const std::string& what, const std::string& path)
{
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

using snapshot_io::descriptor;

// True when `uid` is the owner a user namespace shows for a file whose
// owner it does not map (the overflow uid): inside `unshare -r`, the files
// of the host's root look so. In the first namespace every uid is mapped.
bool unmapped_owner(uid_t uid)
{
    std::FILE* overflow = std::fopen("/proc/sys/kernel/overflowuid", "re");
    unsigned long shown = 0;
    const bool known = overflow != nullptr && std::fscanf(overflow, "%lu", &shown) == 1;
    if (overflow != nullptr)
        std::fclose(overflow);
    if (!known || uid != shown)
        return false;
    std::FILE* map = std::fopen("/proc/self/uid_map", "re");
    if (map == nullptr)
        return false;
    bool mapped = false;
    unsigned long inside = 0, outside = 0, count = 0;
    while (std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3)
        mapped = mapped || (uid >= inside && uid - inside < count);
    std::fclose(map);
    return !mapped;
}

// "" when the folder open at `fd` may hold the run folder: owned by root or
// by us, and writable by no one else unless it is sticky (as /tmp is: then
// only the owner of a folder in it may replace that folder, and every
// folder below is checked in turn).
std::string trusted(int fd, const std::string& path)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return system_error("examine", path);
    if (st.st_uid != 0 && st.st_uid != geteuid() && !unmapped_owner(st.st_uid))
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " is writable by other users (mode " + mode + ")";
    }
    return "";
}

// The folder `name` below `parent`, made with mode 0700 when missing and
// `create`: a folder of ours (not a symbolic link), writable by no one
// else. A folder it finds keeps its mode. -1 and `why` on fault; -1 with
// `why` empty when it is missing and not to be made.
int own_folder(int parent, const std::string& name, const std::string& walked, bool create, std::string& why)
{
    bool made = false;
    if (create) {
        if (mkdirat(parent, name.c_str(), FOLDER_MODE) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            why = system_error("create", walked);
            return -1;
        }
    }
    descriptor fd{openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0) {
        if (errno == ENOENT && !create)
            return -1;
        why = errno == ELOOP || errno == ENOTDIR ? walked + " is a symbolic link or not a folder; refusing to use it"
                                                 : system_error("open", walked);
        return -1;
    }
    struct stat st {};
    if (fstat(fd.fd, &st) != 0 || st.st_uid != geteuid()) {
        why = walked + " belongs to another user (uid " + std::to_string(st.st_uid) + "); refusing to use it";
        return -1;
    }
    // Made by us, it gets its mode whatever the umask took away.
    if (made && (st.st_mode & 07777) != FOLDER_MODE && fchmod(fd.fd, FOLDER_MODE) != 0) {
        why = system_error("make mode 0700 of", walked);
        return -1;
    }
    if (!made && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = walked + " is writable by other users; refusing to use it";
        return -1;
    }
    return fd.release();
}

// The base folder, walked from / one folder at a time without following a
// link (a path through one is refused), each folder on the way checked with
// `trusted`; its last part made when missing and `create`. -1 with `why` empty when it is missing and not
// to be made.
int base_descriptor(const std::string& base, bool create, std::string& why)
{
    std::string absolute = base;
    if (absolute.empty() || absolute[0] != '/') {
        char* here = getcwd(nullptr, 0);
        if (here == nullptr) {
            why = system_error("find the current folder for", base);
            return -1;
        }
        absolute = std::string(here) + "/" + absolute;
        std::free(here);
    }
    const auto refuse = [&](const std::string& what) {
        why = "refusing the run folder " + base + ": " + what;
        return -1;
    };
    descriptor at{open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (at.fd < 0)
        return refuse(system_error("open", "/"));
    if (const std::string bad = trusted(at.fd, "/"); !bad.empty())
        return refuse(bad);
    std::string walked;
    for (size_t from = 1; from < absolute.size();) {
        const size_t to = std::min(absolute.find('/', from), absolute.size());
        const std::string part = absolute.substr(from, to - from);
        from = to + 1;
        if (part.empty() || part == ".")
            continue;
        walked += "/" + part;
        descriptor next{openat(at.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next.fd < 0 && errno == ENOENT && from >= absolute.size()) {
            // The last part alone may be missing: made when `create`.
            if (!create)
                return -1;
            const int made = own_folder(at.fd, part, walked, true, why);
            return made < 0 ? refuse(why) : made;
        }
        if (next.fd < 0)
            return refuse(errno == ELOOP || errno == ENOTDIR ? walked + " is a symbolic link or not a folder"
                                                             : system_error("open", walked));
        if (const std::string bad = trusted(next.fd, walked); !bad.empty())
            return refuse(bad);
        std::swap(at.fd, next.fd);
    }
    return at.release();
}

// This network namespace's identity: the inode of /proc/self/ns/net, which
// the kernel gives out again once the namespace is gone, and its cookie,
// which it never gives out again (0 where the kernel has none).
std::string namespace_identity(uint64_t& inode, uint64_t& cookie)
{
    struct stat ns {};
    if (stat("/proc/self/ns/net", &ns) != 0)
        return system_error("read", "/proc/self/ns/net");
    inode = ns.st_ino;
    cookie = 0;
    const descriptor s{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    socklen_t len = sizeof cookie;
    if (s.fd < 0 || getsockopt(s.fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0 || len != sizeof cookie)
        cookie = 0;
    return "";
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
    word(s.routes6, "inet6-routes");
    word(s.rules6, "inet6-rules");
    return words;
}

// The kinds of a sections line, exactly as section_words writes them.
std::optional<apply_plan::sections> sections_of(std::string_view words)
{
    apply_plan::sections s{false, false, false};
    for (const auto& [name, on] : {std::pair<std::string_view, bool*>{"routes", &s.routes},
                                   {"nexthops", &s.objects},
                                   {"rules", &s.rules},
                                   {"inet6-routes", &s.routes6},
                                   {"inet6-rules", &s.rules6}}) {
        if (words.starts_with(name) && (words.size() == name.size() || words[name.size()] == ' ')) {
            *on = true;
            words.remove_prefix(std::min(words.size(), name.size() + 1));
        }
    }
    if (!words.empty() || section_words(s).empty())
        return std::nullopt;
    return s;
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

bool read_all(int fd, std::string& text, size_t most)
{
    char chunk[65536];
    while (text.size() < most) {
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, most - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// The header of an undo file: the lines up to the empty one.
struct undo_header {
    apply_scope::scope scope;
    apply_plan::sections sections;
    uint64_t cookie = 0;
    size_t length = 0;  // the bytes of the header, the empty line included
    uint64_t size = 0;  // of the whole file
};

// Parses the header at the start of `text`; nullopt when it is none.
std::optional<undo_header> parse_header(std::string_view text)
{
    if (!text.starts_with(UNDO_MAGIC))
        return std::nullopt;
    size_t at = UNDO_MAGIC.size();
    const std::optional<std::string_view> scope_words = header_line(text, at, "scope: ");
    const std::optional<std::string_view> kinds = scope_words ? header_line(text, at, "sections: ") : std::nullopt;
    const std::optional<std::string_view> netns = kinds ? header_line(text, at, "netns cookie: ") : std::nullopt;
    if (!netns || text.substr(at, 1) != "\n")
        return std::nullopt;
    undo_header h;
    const std::optional<apply_scope::scope> scope = apply_scope::from_options(*scope_words);
    const std::optional<apply_plan::sections> sections = sections_of(*kinds);
    const std::string digits(*netns);
    char* stop = nullptr;
    errno = 0;
    h.cookie = std::strtoull(digits.c_str(), &stop, 10);
    if (!scope || !sections || digits.empty() || digits[0] == '-' || *stop != '\0' || errno != 0)
        return std::nullopt;
    h.scope = *scope;
    h.sections = *sections;
    h.length = at + 1;
    return h;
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
    if (base_fd >= 0)
        close(base_fd);
}

std::string open_folder(folder& out, bool create)
{
    std::string why;
    const std::string base = base_folder();
    const int base_fd = base_descriptor(base, create, why);
    if (base_fd < 0)
        return why;
    uint64_t inode = 0;
    if (std::string failed = namespace_identity(inode, out.cookie); !failed.empty()) {
        close(base_fd);
        return failed;
    }
    out.name = std::to_string(inode);
    if (out.cookie != 0)
        out.name += "." + std::to_string(out.cookie);
    out.path = base + "/" + out.name;
    out.base_fd = base_fd;
    out.fd = own_folder(base_fd, out.name, out.path, create, why);
    return why;
}

lock::~lock()
{
    if (fd < 0)
        return;
    unlinkat(folder_fd, LOCK, 0);  // while still held: the next apply makes a new one
    // Only an empty folder goes; one that holds an undo file stays.
    unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
    close(fd);
    close(folder_fd);
    close(base_fd);
}

lock_status take_lock(const folder& f, lock& out, std::string& why)
{
    out.path = f.lock_path();
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        const int fd = openat(f.fd, LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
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
        // file no longer at the path holds nothing. A folder removed the
        // same way has no links left.
        struct stat held {
        }, named{}, here{};
        if (fstat(fd, &held) == 0 && fstatat(f.fd, LOCK, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino && fstat(f.fd, &here) == 0 &&
            here.st_nlink > 0) {
            out.fd = fd;
            out.folder_fd = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
            out.base_fd = fcntl(f.base_fd, F_DUPFD_CLOEXEC, 0);
            out.name = f.name;
            note_holder(out);
            return lock_status::taken;
        }
        close(fd);
        if (fstat(f.fd, &here) == 0 && here.st_nlink == 0)
            return lock_status::gone;
    }
    why = "cannot lock " + out.path + ": it keeps being replaced";
    return lock_status::failed;
}

void lock::hand_over()
{
    for (int* owned : {&fd, &folder_fd, &base_fd}) {
        if (*owned >= 0)
            close(*owned);
        *owned = -1;
    }
}

void note_holder(const lock& l)
{
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(l.fd, 0) != 0 || pwrite(l.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The holder's id only helps a message; the lock holds without it.
    }
}

pid_t lock_holder(const folder& f)
{
    const int fd = openat(f.fd, LOCK, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
    return f.fd >= 0 && fstatat(f.fd, CONFIRM, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode);
}

std::string write_undo(const folder& f, const undo& u)
{
    std::string header(UNDO_MAGIC);
    header += "scope: " + apply_scope::to_options(u.scope) + "\n";
    header += "sections: " + section_words(u.sections) + "\n";
    header += "netns cookie: " + std::to_string(f.cookie) + "\n\n";
    const std::string path = f.path + "/" + UNDO_NEW;
    unlinkat(f.fd, UNDO_NEW, 0);  // one an apply that died left
    const descriptor out{openat(f.fd, UNDO_NEW, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
    if (out.fd < 0)
        return system_error("create", path);
    const auto put = [&](const void* data, size_t len) {
        return snapshot_io::write_all(out.fd, static_cast<const unsigned char*>(data), len);
    };
    if (!put(header.data(), header.size()) || !put(u.snapshot.data(), u.snapshot.size()) || fsync(out.fd) != 0) {
        std::string why = system_error("write", path);
        unlinkat(f.fd, UNDO_NEW, 0);
        return why;
    }
    if (renameat(f.fd, UNDO_NEW, f.fd, UNDO) != 0) {
        std::string why = system_error("rename " + path + " to", f.undo_path());
        unlinkat(f.fd, UNDO_NEW, 0);
        return why;
    }
    fsync(f.fd);
    return "";
}

namespace {

// At most the sections an undo file's snapshot holds: routes and rules of
// each family, nexthop objects, deadlines and a selection.
constexpr uint32_t MOST_UNDO_SECTIONS = 16;

// The size of the snapshot at `from` in the file open at `fd` (of `size`
// bytes) as its own headers give it: its header, each section's header
// and length, and the checksum, each header read where it stands and no
// record read. 0 when a header lies past the end. A snapshot of an older
// version (which apply never writes) is taken at the file's size: the
// check of its sections line against what it holds refuses it.
uint64_t declared_size(int fd, uint64_t from, uint64_t size)
{
    const auto little = [](const unsigned char* p, int bytes) {
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | p[i];
        return value;
    };
    const auto read_at = [&](unsigned char* into, size_t n, uint64_t at) {
        return at <= size && size - at >= n && pread(fd, into, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    };
    unsigned char head[snapshot_file::HEADER_SIZE];
    if (!read_at(head, sizeof head, from))
        return 0;
    if (little(head + 8, 4) < snapshot_file::FORMAT_VERSION)
        return size - from;
    if (little(head + 8, 4) != snapshot_file::FORMAT_VERSION || little(head + 12, 4) > MOST_UNDO_SECTIONS)
        return 0;
    const uint64_t sections = little(head + 12, 4);
    uint64_t at = from + sizeof head;
    for (uint64_t i = 0; i < sections; ++i) {
        unsigned char section[snapshot_file::SECTION_HEADER_SIZE];
        if (!read_at(section, sizeof section, at))
            return 0;
        at += sizeof section;
        const uint64_t length = little(section + 8, 8);
        if (length > size - at)
            return 0;
        at += length;
    }
    return at - from + snapshot_file::CHECKSUM_SIZE;
}

// The undo file opened, and its header read and checked, with `text` the
// bytes read so far (the header and what follows it, up to MAX_UNDO_HEADER
// in all): a file that is not an undo file, or another namespace's, is
// never read further.
undo_status open_undo(const folder& f, descriptor& fd, undo_header& h, std::string& text, std::string& why)
{
    const std::string path = f.undo_path();
    if (f.fd < 0)
        return undo_status::missing;
    fd.fd = openat(f.fd, UNDO, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd.fd < 0) {
        if (errno == ENOENT)
            return undo_status::missing;
        why = system_error("open", path);
        return undo_status::damaged;
    }
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) {
        why = system_error("examine", path);
        return undo_status::damaged;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return undo_status::damaged;
    }
    if (!read_all(fd.fd, text, MAX_UNDO_HEADER)) {
        why = system_error("read", path);
        return undo_status::damaged;
    }
    const std::optional<undo_header> read = parse_header(text);
    // The snapshot that follows starts as one, and the file's size has room
    // for its header and checksum at least.
    if (!read ||
        static_cast<uint64_t>(st.st_size) < read->length + snapshot_file::HEADER_SIZE + snapshot_file::CHECKSUM_SIZE ||
        text.compare(read->length, sizeof snapshot_file::MAGIC,
                     std::string_view(snapshot_file::MAGIC, sizeof snapshot_file::MAGIC)) != 0) {
        why = path + " is not an undo file of route_snapshot";
        return undo_status::damaged;
    }
    h = *read;
    if (h.cookie != f.cookie) {
        why = path + " is the undo file of another network namespace (cookie " + std::to_string(h.cookie) +
              "; this one's is " + std::to_string(f.cookie) + ")";
        return undo_status::foreign;
    }
    // Its snapshot's headers give the file's size before a byte more is
    // read: a file grown past them (a sparse one of gigabytes) is refused.
    const uint64_t body = static_cast<uint64_t>(st.st_size) - read->length;
    if (const uint64_t declared = declared_size(fd.fd, read->length, static_cast<uint64_t>(st.st_size));
        declared != body) {
        why = path + " is not an undo file of route_snapshot: it holds " + std::to_string(body) +
              " bytes after its header, where its snapshot's headers say " + std::to_string(declared);
        return undo_status::damaged;
    }
    h.size = static_cast<uint64_t>(st.st_size);
    return undo_status::read;
}

}  // namespace

undo_status read_undo(const folder& f, undo& out, std::string& why)
{
    descriptor fd{-1};
    undo_header h;
    std::string text;
    if (const undo_status s = open_undo(f, fd, h, text, why); s != undo_status::read)
        return s;
    out.scope = h.scope;
    out.sections = h.sections;
    out.snapshot.clear();
    out.snapshot.reserve(h.size - h.length);
    out.snapshot.assign(text.begin() + static_cast<std::ptrdiff_t>(h.length), text.end());
    text = {};
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = system_error("read", f.undo_path());
            return undo_status::damaged;
        }
        if (n == 0)
            break;
        out.snapshot.insert(out.snapshot.end(), chunk, chunk + n);
    }
    return undo_status::read;
}

undo_status read_undo_header(const folder& f, std::string& why)
{
    descriptor fd{-1};
    undo_header h;
    std::string text;
    return open_undo(f, fd, h, text, why);
}

std::string remove_undo(const folder& f)
{
    if (unlinkat(f.fd, UNDO, 0) != 0 && errno != ENOENT)
        return system_error("remove", f.undo_path());
    fsync(f.fd);
    return "";
}

bool undo_exists(const folder& f)
{
    std::string why;
    const undo_status s = read_undo_header(f, why);
    return s == undo_status::read || s == undo_status::damaged;
}

std::string other_namespace_undo(const folder& f)
{
    if (f.base_fd < 0)
        return "";
    const std::string inode = f.name.substr(0, f.name.find('.'));
    DIR* listing = fdopendir(fcntl(f.base_fd, F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr)
        return "";
    std::string found;
    while (const dirent* e = readdir(listing)) {
        const std::string name = e->d_name;
        if (name == f.name || (name != inode && !name.starts_with(inode + ".")))
            continue;
        struct stat st {};
        const std::string undo_file = name + "/" + UNDO;
        if (fstatat(f.base_fd, undo_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            found = base_folder() + "/" + undo_file;
            break;
        }
    }
    closedir(listing);
    if (found.empty() && f.fd >= 0) {
        std::string why;
        if (read_undo_header(f, why) == undo_status::foreign)
            found = f.undo_path();
    }
    return found;
}

std::optional<waiting_undo> undo_waiting()
{
    folder f;
    if (!open_folder(f, false).empty() || f.fd < 0)
        return std::nullopt;
    std::string why;
    struct stat st {};
    if (read_undo_header(f, why) == undo_status::foreign || fstatat(f.fd, UNDO, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    // An apply that runs holds the lock (and waits with its undo file).
    const int fd = openat(f.fd, LOCK, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
    unlinkat(folder_fd, CONFIRM, 0);
    close(fd);
    if (folder_fd >= 0)
        close(folder_fd);
}

void confirm_channel::hand_over()
{
    for (int* owned : {&fd, &folder_fd}) {
        if (*owned >= 0)
            close(*owned);
        *owned = -1;
    }
}

std::string open_confirm_channel(const folder& f, confirm_channel& out)
{
    out.path = f.confirm_path();
    unlinkat(f.fd, CONFIRM, 0);  // one a killed apply left
    if (mkfifoat(f.fd, CONFIRM, FILE_MODE) != 0)
        return system_error("create", out.path);
    out.fd = openat(f.fd, CONFIRM, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (out.fd < 0)
        return system_error("open", out.path);
    out.folder_fd = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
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
    const std::string name = "confirmed." + std::to_string(from);
    const int fd = openat(f.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (fd >= 0)
        close(fd);
}

std::string send_confirmation(const folder& f)
{
    const std::string path = f.confirm_path();
    const int fd = f.fd < 0 ? -1 : openat(f.fd, CONFIRM, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return f.fd < 0 || errno == ENOENT || errno == ENXIO ? "no apply is waiting" : system_error("open", path);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return "no apply is waiting";
    }
    const std::string answer = "confirmed." + std::to_string(getpid());
    unlinkat(f.fd, answer.c_str(), 0);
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
        if (unlinkat(f.fd, answer.c_str(), 0) == 0) {
            unlinkat(f.base_fd, f.name.c_str(), AT_REMOVEDIR);  // when the apply has let go already: it is empty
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
