// SPDX-License-Identifier: MIT
// Snapshot files on disk, handled so that a shared directory, a special file
// or a crash cannot make save or restore do the wrong thing.
#ifndef ROUTE_SNAPSHOT_SNAPSHOT_IO_H
#define ROUTE_SNAPSHOT_SNAPSHOT_IO_H

#include "snapshot_file.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace snapshot_io {

// Replaces `path` with `bytes` so that it is never seen half-written: a new
// file beside it under an unpredictable name (as mkstemp makes it), flushed
// to disk, renamed over it, and the directory flushed. An existing path that
// is not a regular file (a device, a FIFO, a symbolic link, a directory) is
// refused and left as it is. A new file gets mode 0600; a replaced one keeps
// its mode; with `mode` given, the file gets that mode either way, before it
// is renamed into place. Returns "" or what failed; the temporary file never
// outlives a failure.
std::string write_atomically(const std::string& path, const std::vector<unsigned char>& bytes,
                             std::optional<mode_t> mode = std::nullopt);

// Opens `path` without blocking (a FIFO or a device is refused at once as
// not a regular file) and decodes it as it reads, so that a bad header or
// length stops the read there. `error` names the path and what is wrong.
snapshot_file::decoded read_snapshot(const std::string& path);

}  // namespace snapshot_io

#endif
