// Internals of the platform layer that the tests reach directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// How long tarvel_file_send waits on a full destination without progress.
constexpr int kTarvelFileSendStallMs = 30000;

// The read/write copy that tarvel_file_send falls back to when the kernel
// copy refuses the pair of descriptors, giving up (errno ETIMEDOUT) after
// stall_ms without progress on a full destination. The bytes of a chunk that
// went out before a write failed are counted too, so a caller resuming at
// offset + result never sends a byte twice.
ssize_t tarvel_file_send_copy(int out_fd, int in_fd, int64_t offset, size_t count,
                              int stall_ms = kTarvelFileSendStallMs);
