// Opening a request's file beneath the root directory so that no path
// component, however it changes meanwhile, can lead out of the root.
//
// Keeps no state but one process-wide flag (whether the kernel has openat2),
// owns no descriptor after it returns; safe from any thread. Failure is a
// negated status code to answer; nothing is logged.
#pragma once

#include <sys/stat.h>

// Opens decoded (a normalised path from files_decode_target: "/" or "/a/b",
// no "." or ".." segments) beneath the root directory root_fd (an O_PATH or
// O_RDONLY descriptor of the root directory) for reading:
// O_RDONLY | O_CLOEXEC | O_NONBLOCK (opening a FIFO must not hang).
// Symbolic links are followed only while every step stays beneath the root;
// an absolute link is followed when its target begins with the root's own
// path (as the kernel names root_fd now), the rest resolved beneath root_fd.
// At most 40 links are followed, as the kernel does.
// Returns the descriptor, which the caller closes (a regular file or a
// directory), with *st filled by fstat, or a negated status:
// -404 (does not exist, not a regular file or directory, a dangling link,
//       a loop or too many links, a name too long),
// -403 (access denied, or a link that leaves the root),
// -500 (other: out of descriptors or memory, I/O error).
int files_open_beneath(int root_fd, const char *decoded, struct stat *st);
