// The static file handler: see handler.h.
#include "files/handler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/platform.h"
#include "files/cache.h"
#include "files/compressed.h"
#include "files/conditional.h"
#include "files/media_type.h"
#include "files/open.h"
#include "files/path.h"
#include "files/siblings.h"
#include "http/answer.h"
#include "http/coding.h"
#include "http/date.h"

namespace {

// Answers GET and HEAD requests for files beneath a site's root. A request's target is decoded
// into the worker's buffer, turned into a descriptor by the cache or a fresh open, checked against
// the conditional headers, and answered with a head in the call's scratch space plus a body or
// file range. A descriptor belongs either to the cache or to the request; each way out of
// files_handle closes an uncached one or passes it on with the answer. The buffers in the worker's
// state are overwritten by later requests of the same worker, so nothing in them may be kept
// across requests.
constexpr int kAnswered = -1;  // no status: negated statuses are 403 and more

struct FilesWorker {
    files_cache_t cache;
    int64_t last_expire;
    int64_t watch_retry;  // when to ask for an inotify instance again, after one was refused
    char body[FILES_SMALL_BODY];
    char decoded[PATH_MAX];
    char extra[1200];  // header lines the formatter has no field for
    files_siblings_t fresh;  // the siblings of a file the cache could not keep
};

// The file a request names, as found: its descriptor and state, and its
// siblings. cached: the cache owns every descriptor, else the handler does.
struct Found {
    int fd;
    bool cached;
    struct stat st;
    files_siblings_t *sib;
};

// Closes the descriptors of a file the cache does not keep, but keep (the
// one answered from, or -1).
void release(Found &f, int keep) {
    if (f.cached) return;
    if (f.fd >= 0 && f.fd != keep) ::close(f.fd);
    f.fd = -1;
    for (files_sibling_t &x : f.sib->of) {
        if (x.fd >= 0 && x.fd != keep) ::close(x.fd);
        x.fd = -1;
    }
    f.sib->offered = 0;
}

// The path relative to the root, as the *at calls take it.
const char *relative(const char *decoded) {
    // "/a/b" becomes "a/b" and "/" becomes ".". With its leading slash the path would be absolute,
    // and fstatat would ignore root_fd.
    return decoded[0] == '/' && decoded[1] ? decoded + 1 : ".";
}

// Percent-encodes a normalised path for a Location line.
bool encode_path(std::string_view path, char *out, size_t cap) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (char ch : path) {
        const unsigned char u = static_cast<unsigned char>(ch);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                           (u >= '0' && u <= '9') ||
                           std::strchr("/-._~!$&'()*+,;=:@", u) != nullptr;
        // Room for the longest step, a three-byte escape such as %20, and the terminator.
        if (o + 4 >= cap) return false;
        // strchr also finds the terminating NUL of its string, so a zero byte would pass as plain
        // without the second test.
        if (plain && u != 0) {
            out[o++] = static_cast<char>(u);
        } else {
            out[o++] = '%';
            out[o++] = kHex[u >> 4];
            out[o++] = kHex[u & 15];
        }
    }
    out[o] = '\0';
    return true;
}

// Relative links in a directory's index need the slash: 301 to "/dir/".
int redirect_to_dir(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a,
                    const char *decoded) {
    char loc[16384];
    std::memcpy(loc, "Location: ", 10);
    // The path may not fill the buffer: what is held back leaves room for the slash, a query and
    // the line end. A query too long for the rest gets 414 below.
    if (!encode_path(decoded, loc + 10, sizeof loc - 400))
        return engine_answer_simple(call, a, 414, false, r->head_only);
    size_t l = std::strlen(loc);
    loc[l++] = '/';
    // The query is copied as the client sent it, still encoded: /docs?x=1 leads to /docs/?x=1.
    const char *q = std::strchr(r->req->path, '?');
    const size_t ql = q ? std::strlen(q) : 0;
    if (l + ql + 3 > sizeof loc) return engine_answer_simple(call, a, 414, false, r->head_only);
    if (q) std::memcpy(loc + l, q, ql);
    l += ql;
    std::memcpy(loc + l, "\r\n", 3);
    return engine_answer_simple(call, a, 301, r->keep, r->head_only, loc);
}

// Changes to the files the cache keeps are learnt of as they happen where
// the worker can watch an inotify instance; else (and for up to a second
// after a refusal) every use checks the path. The instance lives while the
// cache holds files.
void watch_begin(const engine_call_t *call, FilesWorker &w) {
    if (w.cache.notify_fd >= 0 || call->now_ms < w.watch_retry) return;
    const int fd = files_cache_watch_begin(&w.cache);
    if (fd >= 0 && engine_worker_watch(call, fd)) return;
    files_cache_watch_end(&w.cache);
    w.watch_retry = call->now_ms + FILES_CACHE_VALID_MS;
}

// Finds the file of w.decoded and its siblings: from the cache while the
// path and the siblings' names still name them, else opened beneath the
// root (a directory's index.html when the target ended with a slash; a file
// named with a slash behind it is not found); w.decoded is then the file's
// path. Returns the descriptor (in *f too), a negated status, or kAnswered
// when a redirect was answered.
int find_file(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a,
              const files_site_t &site, FilesWorker &w, bool slash, Found *f) {
    struct stat *st = &f->st;
    f->fd = -1;
    f->cached = false;
    f->sib = &w.fresh;
    files_siblings_init(&w.fresh);
    // A target with a slash behind is looked for as its directory's index,
    // under which the cache keeps it.
    const size_t dl = std::strlen(w.decoded);
    if (slash) std::strcpy(w.decoded + dl, dl > 1 ? "/index.html" : "index.html");
    const std::string_view key(w.decoded);
    const files_cache_root_t root{site.root_fd, site.root_dev, site.root_ino};
    if (files_cache_entry_t *e = files_cache_find(&w.cache, key, root, call->now_ms)) {
        // The cache holds files only, never directories. A watched entry is
        // as the file and its siblings are now: any change would have
        // dropped it.
        if (e->watched) *st = e->st;
        const char *rel = relative(w.decoded);
        if (e->watched || (files_cache_still_names(e, site.root_fd, rel, st) &&
                           files_siblings_still_named(&e->sib, site.root_fd, rel, *st))) {
            f->cached = true;
            f->sib = &e->sib;
            return f->fd = e->fd;
        }
        files_cache_drop(&w.cache, e);
    }
    w.decoded[dl] = '\0';
    int fd = files_open_beneath(site.root_fd, w.decoded, st);
    if (fd >= 0 && S_ISDIR(st->st_mode)) {
        ::close(fd);
        if (!slash) {
            redirect_to_dir(call, r, a, w.decoded);
            return kAnswered;
        }
        std::strcpy(w.decoded + dl, dl > 1 ? "/index.html" : "index.html");
        fd = files_open_beneath(site.root_fd, w.decoded, st);
        if (fd >= 0 && !S_ISREG(st->st_mode)) {
            ::close(fd);
            return -404;
        }
    } else if (fd >= 0 && slash) {
        ::close(fd);
        return -404;
    }
    if (fd >= 0) {
        files_siblings_open(site.root_fd, w.decoded, *st, &w.fresh);
        watch_begin(call, w);
        if (files_cache_entry_t *e =
                files_cache_put(&w.cache, w.decoded, fd, *st, w.fresh, root, call->now_ms)) {
            f->cached = true;
            f->sib = &e->sib;
            if (e->watched) *st = e->st;
            files_siblings_init(&w.fresh);
        }
    }
    return f->fd = fd;
}

// The validators of a representation's current state (the file's, or its
// sibling's): an ETag from its modification time (to the nanosecond) and
// size, with the coding's name behind for a sibling ("...-br"), so that it
// never equals the file's own and changes when the sibling does; and its
// Last-Modified date.
struct Validators {
    char etag[64];
    char modified[32];
    Validators(const struct stat &st, http_coding_t coding) {
        const std::string_view name = http_coding_name(coding);
        std::snprintf(etag, sizeof etag, "\"%llx-%llx%s%.*s\"",
                      static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                      static_cast<unsigned long long>(st.st_size), name.empty() ? "" : "-",
                      static_cast<int>(name.size()), name.data());
        http_format_date(st.st_mtim.tv_sec, modified);
    }
};

constexpr std::string_view kVary = "Vary: Accept-Encoding\r\n";

// The lines of a file answer the formatter has no field for: the Vary line
// of a file with siblings (its answers depend on Accept-Encoding), and the
// site's Access-Control-Allow-Origin line; or "".
std::string_view extra_lines(const files_site_t &site, FilesWorker &w, bool varies) {
    size_t n = 0;
    if (varies) {
        std::memcpy(w.extra, kVary.data(), kVary.size());
        n = kVary.size();
    }
    if (site.cors_origin && *site.cors_origin) {
        const int c = std::snprintf(w.extra + n, sizeof w.extra - n,
                                    "Access-Control-Allow-Origin: %s\r\n", site.cors_origin);
        if (c > 0 && static_cast<size_t>(c) < sizeof w.extra - n) n += static_cast<size_t>(c);
    }
    return {w.extra, n};
}

// count bytes of the file from first: a small body leaves with its head in
// one write, a longer one goes as a file range.
void attach_body(engine_answer_t *a, FilesWorker &w, int ffd, bool cached, int64_t first,
                 int64_t count) {
    // A short or failed read, say because the file has just shrunk, leaves count as it was and
    // falls through to the file range.
    if (count > 0 && count <= FILES_SMALL_BODY &&
        ::pread(ffd, w.body, static_cast<size_t>(count), first) == count) {
        a->body = w.body;
        a->body_len = static_cast<size_t>(count);
        count = 0;
    }
    if (count > 0) {
        a->file_fd = ffd;
        a->file_offset = first;
        a->file_count = count;
        // A cached descriptor stays with the cache; an uncached one goes along with the answer.
        a->file_owned = !cached;
    } else if (!cached) {
        ::close(ffd);
    }
}

// What a request's Accept-Encoding lines say (every line the client sent).
void accepted_codings(const engine_request_t *r, http_accept_codings_t *acc) {
    if (r->fields && r->fields->fields.items)
        http_accept_codings_of_fields(acc, &r->fields->fields);
    else
        http_accept_codings_of_request(acc, r->req);
}

int files_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const files_site_t &site = *static_cast<const files_site_t *>(call->ctx);
    FilesWorker &w = *static_cast<FilesWorker *>(call->state);
    const http_request_t &req = *r->req;
    if (req.method != HTTP_GET && req.method != HTTP_HEAD)
        return engine_answer_simple(call, a, 405, r->keep, r->head_only, "Allow: GET, HEAD\r\n");
    bool slash = false;
    if (const int s = files_decode_target(req.path, w.decoded, sizeof w.decoded - 16, &slash))
        return engine_answer_simple(call, a, s, r->keep, r->head_only);
    Found f;
    const int found = find_file(call, r, a, site, w, slash, &f);
    if (found == kAnswered) return 1;
    if (found < 0) return engine_answer_simple(call, a, -found, r->keep, r->head_only);

    // The representation: the file, or the sibling whose coding the
    // request's Accept-Encoding chooses; none when identity is refused and
    // no sibling is acceptable. A file without siblings whose type and size
    // compress (when the site compresses) has compressed forms instead,
    // except for HEAD and requests with a Range, which get the file itself;
    // the answers of such a file depend on Accept-Encoding all the same.
    http_accept_codings_t acc;
    accepted_codings(r, &acc);
    const files_compress_t *fc = site.compress;
    const char *type = files_media_type(w.decoded);
    const bool formable =
        fc && f.sib->offered == 0 && files_compress_applies(fc, type, f.st.st_size);
    const bool forms = formable && !r->head_only && !(r->info && r->info->has_range);
    const bool varies = f.sib->offered != 0 || formable;
    const int chosen =
        forms ? http_coding_choose(&acc, fc->codings, fc->prefs, fc->nprefs)
              : http_coding_choose(
                    &acc, f.sib->offered, kHttpCodingPrefs,
                    static_cast<int>(sizeof kHttpCodingPrefs / sizeof kHttpCodingPrefs[0]));
    if (chosen < 0) {
        release(f, -1);
        return engine_answer_simple(call, a, 406, r->keep, r->head_only, kVary);
    }
    http_coding_t coding = static_cast<http_coding_t>(chosen);
    int ffd;
    struct stat st;
    bool cached;
    int64_t size;  // the representation's length
    files_form_t form{-1, 0};
    if (forms && coding != HTTP_CODING_IDENTITY) {
        // The validators are the file's, with the coding's name behind the
        // tag; the length is the form's.
        const bool need = http_accept_codings_q(&acc, HTTP_CODING_IDENTITY) == 0;
        if (files_forms_get(fc->forms, f.st, coding, f.fd, fc->encoder, need, &form) != 1) {
            if (need) {
                release(f, -1);
                return engine_answer_simple(call, a, 406, r->keep, r->head_only, kVary);
            }
            coding = HTTP_CODING_IDENTITY;  // being made elsewhere, or it cannot be
        }
    }
    if (form.fd >= 0) {
        ffd = form.fd;
        st = f.st;
        cached = false;
        size = form.length;
    } else {
        const bool identity = coding == HTTP_CODING_IDENTITY;
        ffd = identity ? f.fd : f.sib->of[coding].fd;
        st = identity ? f.st : f.sib->of[coding].st;
        cached = f.cached;
        size = st.st_size;
    }
    release(f, ffd);

    const Validators v(st, coding);
    int64_t first = 0, last = size - 1;
    const int status = files_evaluate(r->info, req.method == HTTP_GET, v.etag, st.st_mtim.tv_sec,
                                      size, &first, &last);
    if (status == 412 || status == 416) {
        if (!cached) ::close(ffd);
        char cr[128] = "";
        int n = 0;
        if (status == 416)
            n = std::snprintf(cr, sizeof cr, "Content-Range: bytes */%lld\r\n",
                              static_cast<long long>(size));
        if (varies) std::snprintf(cr + n, sizeof cr - n, "%s", kVary.data());
        return engine_answer_simple(call, a, status, r->keep, r->head_only, cr);
    }
    http_response_t resp{};
    resp.status_code = status;
    resp.status_text = http_reason(status);
    resp.content_type = type;
    resp.keep_alive = r->keep;
    resp.etag = v.etag;
    resp.last_modified = v.modified;
    resp.content_encoding = http_coding_name(coding).data();  // "" for identity: no line
    int64_t count;
    if (status == 206) {
        resp.has_range = true;
        resp.range_start = first;
        resp.range_end = last;
        resp.total_length = size;
        count = last - first + 1;
        resp.content_length = count;
    } else {
        resp.content_length = size;
        count = status == 304 ? 0 : size;
    }
    const int n =
        http_answer_head(call->scratch, call->scratch_cap, resp, extra_lines(site, w, varies));
    if (n < 0) {
        if (!cached) ::close(ffd);
        return engine_answer_simple(call, a, 500, false, r->head_only);
    }
    a->status = status;
    a->keep = r->keep;
    a->head = call->scratch;
    a->head_len = static_cast<size_t>(n);
    attach_body(a, w, ffd, cached, first, r->head_only ? 0 : count);
    return 1;
}

void *files_worker_start(void *) {
    FilesWorker *w = new (std::nothrow) FilesWorker;
    if (!w) return nullptr;
    files_cache_init(&w->cache);
    files_siblings_init(&w->fresh);
    w->last_expire = 0;
    w->watch_retry = 0;
    return w;
}

void files_worker_stop(void *, void *state) {
    FilesWorker *w = static_cast<FilesWorker *>(state);
    if (!w) return;
    files_cache_clear(&w->cache);
    delete w;
}

void files_worker_tick(const engine_call_t *call, bool) {
    FilesWorker *w = static_cast<FilesWorker *>(call->state);
    if (!w || call->now_ms - w->last_expire < FILES_CACHE_VALID_MS) return;
    files_cache_expire(&w->cache, call->now_ms);
    // An idle worker keeps no instance either.
    if (files_cache_empty(&w->cache)) files_cache_watch_end(&w->cache);
    w->last_expire = call->now_ms;
}

void files_worker_event(const engine_call_t *call, int fd) {
    FilesWorker *w = static_cast<FilesWorker *>(call->state);
    if (w && fd == w->cache.notify_fd) files_cache_changes(&w->cache);
}

int files_handle_checked(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    if (!call->state)
        return engine_answer_simple(call, a, 500, false,
                                    r->head_only);  // the worker's state ran out of memory
    return files_handle(call, r, a);
}

}  // namespace

int files_site_open(files_site_t *site, const char *root, const char *cors_origin) {
    *site = files_site_t{};
    site->root_fd = -1;
    site->cors_origin = cors_origin;
    struct stat st;
    if (!tarvel_realpath(root, site->root, sizeof site->root) || stat(site->root, &st) != 0)
        return -1;  // errno says why
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    site->root_fd = ::open(site->root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (site->root_fd < 0 || fstat(site->root_fd, &st) != 0) return -1;
    site->root_dev = st.st_dev;
    site->root_ino = st.st_ino;
    return 0;
}

const char *files_root_reason(int err, char *buf, size_t cap) {
    if (err == ENOTDIR || err == 0) return "not a directory";
    std::snprintf(buf, cap, "not a directory (%s)", strerror(err));
    return buf;
}

void files_site_close(files_site_t *site) {
    if (site->root_fd >= 0) ::close(site->root_fd);
    site->root_fd = -1;
}

engine_handler_t files_handler(files_site_t *site) {
    engine_handler_t h{};
    h.name = "files";
    h.ctx = site;
    h.worker_start = files_worker_start;
    h.worker_stop = files_worker_stop;
    h.worker_tick = files_worker_tick;
    h.worker_event = files_worker_event;
    h.handle = files_handle_checked;
    return h;
}
