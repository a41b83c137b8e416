// The static file handler: GET and HEAD of files beneath a root directory,
// with media types (files/media_type.h), ETag and Last-Modified validators,
// the conditionals and single byte ranges of RFC 9110, index.html for a
// directory and a redirect to "/dir/" when the slash is missing; a file
// named with a slash behind it ("/a.txt/") is not found, and every other
// method, one the parser has no name for included, gets 405 with
// "Allow: GET, HEAD". Files are opened beneath the root so that no link or
// swapped component leads out of it (files/open.h); bodies up to
// FILES_SMALL_BODY leave in one write with their head, longer ones with
// sendfile through the engine. A file's precompressed siblings
// (files/siblings.h), or where it has none and the site compresses, its
// compressed forms (files/compressed.h), go to clients whose
// Accept-Encoding chooses their coding.
//
// Ownership: the caller owns the files_site_t, which must outlive the
// engine run; files_site_open opens the root's descriptor and
// files_site_close closes it. Threads: a site is read-only once open; each
// worker keeps its own cache of open files.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include "engine/handler.h"

#define FILES_SMALL_BODY 16384

struct files_compress_t;  // files/compressed.h

struct files_site_t {
    char root[PATH_MAX];      // canonical
    int root_fd;              // O_PATH descriptor of root
    dev_t root_dev;           // the root's identity, as opened
    ino_t root_ino;
    const char *cors_origin;  // Access-Control-Allow-Origin of file answers, or null
    // Compressed forms of the files that have no sibling, or null (none):
    // set by the owner after files_site_open, outliving the site.
    const files_compress_t *compress;
};

// Opens the site at root (which must be a directory). 0, or -1 (errno set).
int files_site_open(files_site_t *site, const char *root, const char *cors_origin);
void files_site_close(files_site_t *site);
// Why files_site_open refused a root (its errno), for "--root DIR: ...":
// "not a directory", with the system's reason when it is another one (in
// buf, which the result may point into).
const char *files_root_reason(int err, char *buf, size_t cap);

// The handler of a site: it takes every request offered to it.
engine_handler_t files_handler(files_site_t *site);
