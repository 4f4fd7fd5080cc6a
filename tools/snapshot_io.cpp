// SPDX-License-Identifier: MIT
// Snapshot files on disk; see snapshot_io.h.
#include "snapshot_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace snapshot_io {

namespace {

// Saves a snapshot by building a complete copy beside the target and renaming it over, and loads
// one by decoding straight from an open descriptor. The save must flush and close the copy before
// the rename, so that the name never points at contents that are not yet on disk. Descriptors
// close when their owner goes, and failures travel back as text, with an empty string for success.
std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// One write may take just part of the data: if it takes 4096 of 10000 bytes, the next starts at
// offset 4096 with 5904 left. A call interrupted by a signal is repeated, and a length of 0
// succeeds at once.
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

// A descriptor closed on every path.
struct descriptor {
    int fd;
    explicit descriptor(int from) : fd(from) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    // Closes now, for a caller that needs close's own verdict.
    int close_now()
    {
        const int result = close(fd);
        // Keeps the destructor from closing the number a second time, when it may already belong
        // to another file.
        fd = -1;
        return result;
    }
};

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

}  // namespace

std::string write_atomically(const std::string& path, const std::vector<unsigned char>& bytes,
                             std::optional<mode_t> mode)
{
    const size_t slash = path.rfind('/');
    // "a/b" gives "a" and "b", "b" gives "." and "b". "/b" needs its own case, as the part before
    // its slash is empty. "a/" leaves an empty base and is refused below.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return path + ": names a directory, not a file";

    // A replaced file keeps its mode; a new one has mkstemp's 0600.
    struct stat old;
    bool replacing = false;
    // lstat does not follow a symbolic link, so a link is seen as itself and refused. ENOENT just
    // means that the file is new.
    if (lstat(path.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode))
            return path + ": " + not_regular(old.st_mode) + "; nothing saved";
        replacing = true;
    } else if (errno != ENOENT) {
        return errno_text("cannot examine " + path);
    }

    // The same directory keeps both names on one file system, which rename requires. mkostemp
    // writes the name it chose over the X's, so later uses of temp name the real file.
    std::string temp = dir + "/." + base + ".XXXXXX";
    descriptor file{mkostemp(temp.data(), O_CLOEXEC)};
    if (file.fd < 0)
        return errno_text("cannot create a temporary file in " + dir);

    std::string error;
    // The first step that fails skips the rest. fchmod ignores the umask, and the mask drops the
    // file type from st_mode: 0100644 becomes 0644.
    if (mode && fchmod(file.fd, *mode) != 0)
        error = errno_text("cannot set the mode of " + temp);
    else if (!mode && replacing && fchmod(file.fd, old.st_mode & 07777) != 0)
        error = errno_text("cannot give " + temp + " the mode of " + path);
    else if (!write_all(file.fd, bytes.data(), bytes.size()))
        error = errno_text("cannot write " + temp);
    else if (fsync(file.fd) != 0)
        error = errno_text("cannot flush " + temp + " to disk");
    // close_now stands first so that it runs after an earlier failure too, whose message is then
    // kept.
    if (file.close_now() != 0 && error.empty())
        error = errno_text("cannot close " + temp);
    if (error.empty() && rename(temp.c_str(), path.c_str()) != 0)
        error = errno_text("cannot rename " + temp + " to " + path);
    if (!error.empty()) {
        unlink(temp.c_str());
        return error;
    }

    // The rename is an entry in the directory, so it needs a flush of its own to survive a crash.
    // A failure here is reported although the new contents are already in place.
    const descriptor dir_fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd.fd < 0 || fsync(dir_fd.fd) != 0)
        return errno_text(path + " is in place, but its directory could not be flushed to disk");
    return "";
}

snapshot_file::decoded read_snapshot(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0)
        return snapshot_file::decoded{errno_text("cannot open " + path), 0, {}};
    // Examining the descriptor rather than the path guarantees that the file checked is the file
    // read.
    struct stat st;
    if (fstat(file.fd, &st) != 0)
        return snapshot_file::decoded{errno_text("cannot examine " + path), 0, {}};
    if (!S_ISREG(st.st_mode))
        return snapshot_file::decoded{path + ": " + not_regular(st.st_mode), 0, {}};
    // O_NONBLOCK was for the open; it is cleared here and the other status flags stay.
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return snapshot_file::decoded{errno_text("cannot prepare " + path + " for reading"), 0, {}};

    snapshot_file::decoded result =
        snapshot_file::decode([&](unsigned char* out, size_t len) { return read(file.fd, out, len); });
    // The decoder does not know the path. An empty error must stay empty, since that marks
    // success.
    if (!result.error.empty())
        result.error = path + ": " + result.error;
    return result;
}

}  // namespace snapshot_io
