// SPDX-License-Identifier: MIT
// Snapshot files on disk, handled so that a shared directory, a special file
// or a crash cannot make save or restore do the wrong thing.
#ifndef ROUTE_SNAPSHOT_SNAPSHOT_IO_H
#define ROUTE_SNAPSHOT_SNAPSHOT_IO_H

#include "snapshot/file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace snapshot_io {

// A descriptor closed on every path.
struct descriptor {
    int fd;
    explicit descriptor(int from) : fd(from) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor();
    // Closes now, for a caller that needs close's own verdict.
    int close_now();
    // Hands the descriptor over; it is then not closed here.
    int release();
};

// Writes all `len` bytes (again after EINTR); false with errno set.
bool write_all(int fd, const unsigned char* data, size_t len);

// The temporary file that write_atomically writes before it renames it
// into place. An unnamed one (O_TMPFILE) is given a name only for the
// moment of the rename, with SIGINT, SIGTERM and SIGHUP held back, so no
// signal can leave it behind; where the filesystem has no unnamed files,
// the named one is removed by those signals before they take effect.
enum class temporary { unnamed, named };

// Replaces `path` with `bytes` so that it is never seen half-written: a new
// file beside it, flushed to disk, renamed over it, and the directory
// flushed. An existing path that is a symbolic link or not a regular file
// (a device, a FIFO, a directory) is refused and left as it is, and so is a
// file that another user owns in a sticky directory (such as /tmp), where
// that user could otherwise swap a file of theirs in. The file gets its mode
// explicitly, whatever the umask: `mode` when given; else, replacing a file
// of the caller's own, that file's permission bits less setuid, setgid,
// sticky and world-write; else 0600. Returns "" or what failed, naming
// `path` and ending in "; nothing saved" when `path` is unchanged; the
// temporary file never outlives a failure or one of those signals.
std::string write_atomically(const std::string& path, const std::vector<unsigned char>& bytes,
                             std::optional<mode_t> mode = std::nullopt, temporary kind = temporary::unnamed);

// The temporary file of write_streamed while it is being written. A failed
// write is kept (its errno) and every later one does nothing; the file is
// then not saved.
struct stream {
    int fd = -1;
    int error = 0;  // errno of the first failed write, 0 while none failed
    uint64_t length = 0;

    // Appends `len` bytes.
    bool write(const unsigned char* data, size_t len);
    // Writes `len` bytes at `offset`, within what was written already.
    bool write_at(uint64_t offset, const unsigned char* data, size_t len);
    // Moves the bytes from `offset` on `len` later, leaving room there for
    // write_at; what follows is appended after them.
    bool insert(uint64_t offset, uint64_t len);
    // Drops the bytes from `offset` on; what follows is appended there.
    bool cut(uint64_t offset);
    // Empties the file and starts again at its beginning.
    bool restart();
};

// write_atomically of a file written as it is made: `fill` writes it into
// the stream and returns "" or, to save nothing, any other text, which is
// returned as it is (the caller reports it). A failed write of the stream
// fails the save as write_atomically's own would.
std::string write_streamed(const std::string& path, const std::function<std::string(stream&)>& fill,
                           std::optional<mode_t> mode = std::nullopt, temporary kind = temporary::unnamed);

// Opens `path` without blocking (a FIFO or a device is refused at once as
// not a regular file) and decodes it as it reads, so that a bad header or
// length stops the read there. `error` names the path and what is wrong.
snapshot_file::decoded read_snapshot(const std::string& path);

}  // namespace snapshot_io

#endif
