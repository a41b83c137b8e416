// The walk files_open_beneath falls back to where the kernel has no openat2,
// open to tests so that it is checked on kernels that do have it.
// Same contract as files_open_beneath; safe from any thread.
#pragma once

#include <sys/stat.h>

// Resolves decoded one component at a time from root_fd, every step opened
// with O_NOFOLLOW and every symbolic link read and resolved here.
int files_open_walk(int root_fd, const char *decoded, struct stat *st);
