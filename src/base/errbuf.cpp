// Failure lines into a caller's buffer: see errbuf.h.
#include "base/errbuf.h"

#include <cstdarg>
#include <cstdio>

void errbuf_set(char *err, size_t cap, const char *fmt, ...) {
    if (err == nullptr || cap == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, cap, fmt, ap);
    va_end(ap);
}
