// Files compressed once: the compressed forms of files that have no
// precompressed sibling, made on a worker the first time a client asks for
// one and kept in a bounded cache, so that a popular file is compressed
// once and not on every request.
//
// A form is keyed by the identity of the file it was made from (device,
// inode, size and modification time, to the nanosecond) and its coding, so
// a file that is rewritten gets new forms and the old ones are no longer
// found (they leave with the least recently used). Each form is held in a
// sealed memory file (memfd): an answer is a plain range of it that the
// engine sends like any file, on its own duplicate of the descriptor, so
// that dropping a form never cuts an answer in flight.
//
// The compressor is the owner's (files_encoder_t): files/ links no
// compression library. The cache is bounded by the bytes of the forms it
// holds; beyond the bound the least recently used go. A form larger than
// the whole bound is sent once and not kept.
//
// Threads: one cache serves every worker. Its lock is held only to look a
// form up or to file one, never while a form is made: the worker that
// misses first marks the form as being made and makes it; another that asks
// for it meanwhile is told so and sends the identity form (or makes a
// private copy when the client refuses identity). Ownership: the owner
// makes and frees the cache, after the engine run; the descriptors
// files_forms_get hands out are the caller's.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "http/coding.h"

#define FILES_FORMS_DEFAULT_BYTES (64u << 20)  // the cache's default bound
#define FILES_COMPRESS_MIN_LENGTH 1024          // smaller files go as they are
#define FILES_COMPRESS_MAX_LENGTH (8 << 20)     // and so do larger ones

// The compressor: writes the form of in[0..n) in coding c to out_fd (an
// empty memory file, at offset 0) and its length to *out_len; false when it
// could not. Called on a worker, from any worker at once.
struct files_encoder_t {
    void *ctx;
    bool (*encode)(void *ctx, http_coding_t c, const char *in, size_t n, int out_fd,
                   size_t *out_len);
};

struct files_forms_t;

// What the cache did so far, and what it holds now.
struct files_forms_stats_t {
    uint64_t hits;       // forms sent from the cache
    uint64_t misses;     // forms made (kept or not)
    uint64_t busy;       // asked for while another worker made them
    uint64_t evictions;  // forms dropped for the bound
    uint64_t failures;   // forms the encoder (or reading the file) could not make
    uint64_t bytes;      // bytes of the forms held
    uint64_t forms;      // forms held
};

// A cache of at most bound bytes of forms; null when memory ran out.
files_forms_t *files_forms_new(size_t bound);
// Closes every form it holds and frees it; null is fine.
void files_forms_free(files_forms_t *c);
void files_forms_stats(const files_forms_t *c, files_forms_stats_t *out);

// A form handed out: a descriptor of its memory file (the caller's, to
// close or to give the engine as its own) and its length.
struct files_form_t {
    int fd;
    int64_t length;
};

// The form in coding coding of the file open as src_fd whose state is st: from
// the cache, or made now with enc from the file's bytes and kept. 1 with
// *out set; 0 when there is none to send this time: another worker is
// making it (unless need: the client takes no identity form, and a private
// copy is made then), or it could not be made (the file changed while it
// was read, the encoder failed, no memory file).
int files_forms_get(files_forms_t *cache, const struct stat &st, http_coding_t coding, int src_fd,
                    const files_encoder_t &enc, bool need, files_form_t *out);

// How a site's files are compressed: the owner fills it (files_compress_init
// for the defaults), points the site at it, and keeps it for the site's
// life. Read-only once the site serves.
struct files_compress_t {
    uint32_t codings;                   // http_coding_bit of each coding offered
    http_coding_t prefs[HTTP_CODINGS];  // the server's order, most preferred first
    int nprefs;
    int64_t min_length;  // smaller files are sent as they are
    int64_t max_length;  // and so are larger ones
    const char *types;   // compressible types beyond the usual (http_coding_compressible), or null
    files_encoder_t encoder;
    files_forms_t *forms;  // the cache (shared by every site that compresses)
};

// No coding offered, the server's default order, the default lengths.
void files_compress_init(files_compress_t *fc);
// Whether a file of this media type and size gets compressed forms.
bool files_compress_applies(const files_compress_t *fc, const char *media_type, int64_t size);
