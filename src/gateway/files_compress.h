// Compressed forms of the gateway's files (files/compressed.h): the run's
// one cache of forms, made at the start and kept through reloads (forms are
// keyed by file identity, so they stay right whatever a reload changes but
// the levels: a form made at the old level is sent until it leaves), and
// the record each generation's sites read.
//
// Threads: start and end on the main thread, before and after the engine
// run; attach while a generation is built; the stats from any thread.
#pragma once

#include <cstddef>

#include "files/compressed.h"

struct gateway_generation_t;

// Makes the run's cache of at most cache_bytes bytes of forms (a second
// call keeps the first one). false when memory ran out.
bool gateway_files_compress_start(size_t cache_bytes);
// Frees it, once no worker can use it.
void gateway_files_compress_end(void);
// The run's cache, or null before the start.
files_forms_t *gateway_files_forms(void);
// Compresses the files of g's sites as cfg says (codings, order, lengths,
// types, encoder; its forms are the run's cache): cfg is copied into g,
// whose sites then point at the copy. Without the run's cache, or with no
// coding in cfg, g's sites stay uncompressed.
void gateway_files_compress_attach(gateway_generation_t *g, const files_compress_t &cfg);
