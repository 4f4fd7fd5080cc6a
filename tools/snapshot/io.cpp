// SPDX-License-Identifier: MIT
// Snapshot files on disk; see snapshot/io.h.
#include "snapshot/io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <iterator>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace snapshot_io {

bool write_all(int fd, const unsigned char* data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

descriptor::~descriptor()
{
    if (fd >= 0)
        close(fd);
}

int descriptor::close_now()
{
    const int result = close(fd);
    fd = -1;
    return result;
}

int descriptor::release()
{
    return std::exchange(fd, -1);
}

namespace {

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string not_regular(mode_t mode)
{
    const char* kind = S_ISLNK(mode)                    ? " (a symbolic link)"
                       : S_ISDIR(mode)                  ? " (a directory)"
                       : S_ISFIFO(mode)                 ? " (a FIFO)"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? " (a device)"
                       : S_ISSOCK(mode)                 ? " (a socket)"
                                                        : "";
    return std::string("not a regular file") + kind;
}

// The signals that end a save from a terminal or a service manager.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : ENDING_SIGNALS)
        sigaddset(&set, signo);
    return set;
}

// Holds the ending signals back while it lives; one that came meanwhile
// takes effect when it ends.
struct signals_held {
    sigset_t before{};
    signals_held()
    {
        const sigset_t set = ending_signals();
        sigprocmask(SIG_BLOCK, &set, &before);
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    ~signals_held() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

// The name of the temporary file while one exists under a name, for the
// signal handler. Written only with the ending signals held.
char named_temporary[PATH_MAX];
volatile sig_atomic_t has_named_temporary = 0;

extern "C" void remove_temporary_then_end(int signo)
{
    if (has_named_temporary != 0)
        unlink(named_temporary);
    signal(signo, SIG_DFL);
    raise(signo);  // held until the handler returns, then ends the process
}

// While it lives, an ending signal that would end the process anyway first
// removes the named temporary file. A signal the process ignores or handles
// itself is left as it is.
struct removal_on_signals {
    struct sigaction before[std::size(ENDING_SIGNALS)]{};
    bool installed[std::size(ENDING_SIGNALS)]{};
    removal_on_signals()
    {
        struct sigaction handler {};
        handler.sa_handler = remove_temporary_then_end;
        handler.sa_mask = ending_signals();
        for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
            installed[i] = sigaction(ENDING_SIGNALS[i], nullptr, &before[i]) == 0 &&
                           (before[i].sa_flags & SA_SIGINFO) == 0 && before[i].sa_handler == SIG_DFL &&
                           sigaction(ENDING_SIGNALS[i], &handler, nullptr) == 0;
    }
    removal_on_signals(const removal_on_signals&) = delete;
    removal_on_signals& operator=(const removal_on_signals&) = delete;
    ~removal_on_signals()
    {
        for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
            if (installed[i])
                sigaction(ENDING_SIGNALS[i], &before[i], nullptr);
    }
};

// While it lives, a write past the file size limit fails with EFBIG, to be
// reported as any other failed write, instead of ending the process with
// SIGXFSZ. A handler of the process's own is left as it is.
struct size_limit_as_error {
    struct sigaction before {};
    bool installed = false;
    size_limit_as_error()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        installed = sigaction(SIGXFSZ, nullptr, &before) == 0 && (before.sa_flags & SA_SIGINFO) == 0 &&
                    before.sa_handler == SIG_DFL && sigaction(SIGXFSZ, &ignore, nullptr) == 0;
    }
    size_limit_as_error(const size_limit_as_error&) = delete;
    size_limit_as_error& operator=(const size_limit_as_error&) = delete;
    ~size_limit_as_error()
    {
        if (installed)
            sigaction(SIGXFSZ, &before, nullptr);
    }
};

// The name the temporary file has, removed again unless it was renamed
// into place. Only called with the ending signals held.
struct temporary_name {
    std::string path;
    temporary_name() = default;
    temporary_name(const temporary_name&) = delete;
    temporary_name& operator=(const temporary_name&) = delete;
    void name(std::string named)
    {
        path = std::move(named);
        if (path.size() < sizeof named_temporary) {
            std::memcpy(named_temporary, path.c_str(), path.size() + 1);
            has_named_temporary = 1;
        }
    }
    void forget()
    {
        path.clear();
        has_named_temporary = 0;
    }
    ~temporary_name()
    {
        if (path.empty())
            return;
        const signals_held held;
        unlink(path.c_str());
        forget();
    }
};

// ".BASE.XXXXXX" beside `path` with six unpredictable characters.
std::string random_name(const std::string& dir, const std::string& base)
{
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[6] = {};
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
        for (unsigned char& c : noise)
            c = static_cast<unsigned char>(std::rand());
    std::string name = dir + "/." + base + ".";
    for (const unsigned char c : noise)
        name += letters[c % (sizeof letters - 1)];
    return name;
}

// Gives the unnamed file `fd` a free name beside `path`: through /proc, as
// any user may, else through AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH.
bool link_unnamed(int fd, const std::string& dir, const std::string& base, temporary_name& temp)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = random_name(dir, base);
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
            temp.name(std::move(name));
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The mode the new file gets: see write_atomically.
mode_t new_mode(std::optional<mode_t> mode, const struct stat* replaced)
{
    if (mode)
        return *mode;
    if (replaced != nullptr && replaced->st_uid == geteuid())
        return replaced->st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
    return 0600;
}

// Writes at least this long start the disk's writeback at once.
constexpr size_t STREAM_WRITEBACK = size_t{1} << 19;
// The most bytes stream::insert moves at a time.
constexpr size_t STREAM_MOVE = size_t{1} << 20;

}  // namespace

bool stream::write(const unsigned char* data, size_t len)
{
    if (error != 0)
        return false;
    if (!write_all(fd, data, len)) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    // The disk starts on what was written while the rest is being made, so
    // that the fsync at the end waits for little more than the last part. A
    // failure here is fsync's to report.
    if (len >= STREAM_WRITEBACK)
        (void)sync_file_range(fd, static_cast<off_t>(length), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
    length += len;
    return true;
}

bool stream::write_at(uint64_t offset, const unsigned char* data, size_t len)
{
    if (error != 0)
        return false;
    while (len > 0) {
        const ssize_t n = pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool stream::insert(uint64_t offset, uint64_t len)
{
    if (error != 0)
        return false;
    // From the end back, so that nothing is written over before it moved.
    std::vector<unsigned char> buffer(std::min<uint64_t>(length - offset, STREAM_MOVE));
    for (uint64_t end = length; end > offset;) {
        const size_t n = std::min<uint64_t>(buffer.size(), end - offset);
        end -= n;
        for (size_t got = 0; got < n;) {
            const ssize_t r = pread(fd, buffer.data() + got, n - got, static_cast<off_t>(end + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                error = r < 0 ? errno : EIO;
                return false;
            }
            got += static_cast<size_t>(r);
        }
        if (!write_at(end + len, buffer.data(), n))
            return false;
    }
    length += len;
    if (lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) {
        error = errno;
        return false;
    }
    return true;
}

bool stream::cut(uint64_t offset)
{
    if (error != 0)
        return false;
    if (ftruncate(fd, static_cast<off_t>(offset)) != 0 || lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error = errno;
        return false;
    }
    length = offset;
    return true;
}

bool stream::restart()
{
    return cut(0);
}

std::string write_atomically(const std::string& path, const std::vector<unsigned char>& bytes,
                             std::optional<mode_t> mode, temporary kind)
{
    return write_streamed(
        path, [&bytes](stream& out) { return out.write(bytes.data(), bytes.size()) ? "" : "-"; }, mode, kind);
}

std::string write_streamed(const std::string& path, const std::function<std::string(stream&)>& fill,
                           std::optional<mode_t> mode, temporary kind)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return path + ": names a directory, not a file; nothing saved";
    const std::string failed = "cannot save " + path + ": ";
    const auto failure = [&](const std::string& what) {
        return failed + what + ": " + std::strerror(errno) + "; nothing saved";
    };

    struct stat old;
    bool replacing = false;
    if (lstat(path.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode))
            return path + ": " + not_regular(old.st_mode) + "; nothing saved";
        replacing = true;
    } else if (errno != ENOENT) {
        return failure("cannot examine it");
    }
    if (replacing && old.st_uid != geteuid()) {
        struct stat folder;
        if (stat(dir.c_str(), &folder) != 0)
            return failure("cannot examine " + dir);
        if ((folder.st_mode & S_ISVTX) != 0)
            return path + ": belongs to another user (uid " + std::to_string(old.st_uid) +
                   ") in a sticky directory, who could replace it; nothing saved";
    }

    const removal_on_signals removal;
    const size_limit_as_error size_limit;
    temporary_name temp;
    descriptor file{-1};
    if (kind == temporary::unnamed) {
        file.fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // Filesystems without unnamed files say so in one of these ways.
        if (file.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return failure("cannot create a temporary file in " + dir);
    }
    if (file.fd < 0) {
        kind = temporary::named;
        std::string name = dir + "/." + base + ".XXXXXX";
        const signals_held held;
        file.fd = mkostemp(name.data(), O_CLOEXEC);
        if (file.fd < 0)
            return failure("cannot create a temporary file in " + dir);
        temp.name(std::move(name));
    }

    if (fchmod(file.fd, new_mode(mode, replacing ? &old : nullptr)) != 0)
        return failure("cannot set the temporary file's mode");
    stream out{file.fd};
    std::string filled = fill(out);
    if (out.error != 0) {
        errno = out.error;
        return failure("cannot write the temporary file");
    }
    if (!filled.empty())
        return filled;
    if (fsync(file.fd) != 0)
        return failure("cannot flush the temporary file to disk");

    {
        const signals_held held;
        if (kind == temporary::unnamed && !link_unnamed(file.fd, dir, base, temp))
            return failure("cannot give the temporary file a name in " + dir);
        if (file.close_now() != 0)
            return failure("cannot close the temporary file");
        if (rename(temp.path.c_str(), path.c_str()) != 0)
            return failure("cannot rename the temporary file over it");
        temp.forget();
    }

    const descriptor dir_fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd.fd < 0 || fsync(dir_fd.fd) != 0)
        return errno_text(path + " is in place, but its directory could not be flushed to disk");
    return "";
}

namespace {

// A file that was not read, and why.
snapshot_file::decoded refused(std::string why)
{
    snapshot_file::decoded result;
    result.error = std::move(why);
    return result;
}

}  // namespace

snapshot_file::decoded read_snapshot(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0)
        return refused(errno_text("cannot open " + path));
    struct stat st;
    if (fstat(file.fd, &st) != 0)
        return refused(errno_text("cannot examine " + path));
    if (!S_ISREG(st.st_mode))
        return refused(path + ": " + not_regular(st.st_mode));
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refused(errno_text("cannot prepare " + path + " for reading"));

    // The file's size reserves the buffer at once: a file that large
    // exists, so no header can claim memory beyond it.
    snapshot_file::decoded result = snapshot_file::decode(
        [&](unsigned char* out, size_t len) { return read(file.fd, out, len); }, static_cast<size_t>(st.st_size));
    if (!result.error.empty())
        result.error = path + ": " + result.error;
    return result;
}

}  // namespace snapshot_io
