// Freeing a large file off the run's path.
#pragma once

#include <sys/types.h>

namespace posun {

/// True when the file behind fd, of `blocks` 512-byte units, takes long
/// enough to free that a child is worth making.
bool WorthFreeingLater(int fd, blkcnt_t blocks);

/// Leaves the last close of fd, a file that no name holds any more, to a
/// child process that waits for the run to end. Returns false, and the
/// run's own exit frees the file, when no child can be made.
bool FreeAfterRun(int fd);

}  // namespace posun
