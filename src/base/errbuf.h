// A caller's buffer for the one line that says why an operation failed
// (which file, which setting, the system's reason): the operations that
// take `char *err, size_t cap` fill it through here.
#pragma once

#include <cstddef>

// Writes the formatted line into err (cut to cap - 1 bytes, always
// terminated). A null err or a cap of 0 writes nothing.
void errbuf_set(char *err, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
