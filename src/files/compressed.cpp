// Files compressed once: see compressed.h.
#include "files/compressed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// What a form is made from: the file's identity and the coding.
struct Key {
    dev_t dev;
    ino_t ino;
    int64_t size;
    int64_t mtime_sec;
    int64_t mtime_nsec;
    http_coding_t coding;
    bool operator==(const Key &) const = default;
};

struct KeyHash {
    size_t operator()(const Key &k) const {
        uint64_t h = 1469598103934665603ull;
        auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        mix(static_cast<uint64_t>(k.dev));
        mix(static_cast<uint64_t>(k.ino));
        mix(static_cast<uint64_t>(k.size));
        mix(static_cast<uint64_t>(k.mtime_sec));
        mix(static_cast<uint64_t>(k.mtime_nsec));
        mix(k.coding);
        return static_cast<size_t>(h);
    }
};

// A form held, or being made (fd -1) by the worker that missed first.
struct Form {
    Key key;
    int fd;
    int64_t length;
};

Key key_of(const struct stat &st, http_coding_t coding) {
    return Key{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
               coding};
}

// Reads the whole of a file of size bytes; false when it is not all there.
bool read_all(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool same_identity(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Makes the form of the file open as src_fd (state st) in a sealed memory
// file: its descriptor and length, or -1 when it cannot be made.
int make_form(int src_fd, const struct stat &st, http_coding_t coding, const files_encoder_t &enc,
              int64_t *length) {
    if (!enc.encode || st.st_size < 0) return -1;
    const size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> in(new (std::nothrow) char[size ? size : 1]);
    if (!in || !read_all(src_fd, in.get(), size)) return -1;
    // A file written while it was read would give a form of neither
    // version: the identity must be the same after as before.
    struct stat after;
    if (::fstat(src_fd, &after) != 0 || !same_identity(after, st)) return -1;
    const int fd = ::memfd_create("tarvel-form", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t out_len = 0;
    struct stat made;
    if (!enc.encode(enc.ctx, coding, in.get(), size, fd, &out_len) || ::fstat(fd, &made) != 0 ||
        static_cast<size_t>(made.st_size) != out_len) {
        ::close(fd);
        return -1;
    }
    // Sealed, a form cannot change under the answers that send it.
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    *length = static_cast<int64_t>(out_len);
    return fd;
}

}  // namespace

struct files_forms_t {
    size_t bound;
    std::mutex mu;
    // Most recently used first; the map finds a key's place in it. Both
    // guarded by mu.
    std::list<Form> lru;
    std::unordered_map<Key, std::list<Form>::iterator, KeyHash> by_key;
    size_t bytes = 0;  // guarded by mu; mirrored in held_bytes for the stats
    // Counters are read by the stats page as they are: relaxed.
    std::atomic<uint64_t> hits{0}, misses{0}, busy{0}, evictions{0}, failures{0};
    std::atomic<uint64_t> held_bytes{0}, held_forms{0};

    explicit files_forms_t(size_t b) : bound(b) {}
    ~files_forms_t() {
        for (Form &f : lru)
            if (f.fd >= 0) ::close(f.fd);
    }

    // Drops the least recently used forms that are made until the bytes
    // are within the bound, keep last. Holds mu.
    void evict_locked(const Form *keep) {
        for (auto it = lru.end(); bytes > bound && it != lru.begin();) {
            --it;
            if (&*it == keep || it->fd < 0) continue;
            bytes -= static_cast<size_t>(it->length);
            ::close(it->fd);
            by_key.erase(it->key);
            it = lru.erase(it);
            evictions.fetch_add(1, std::memory_order_relaxed);
        }
        held_bytes.store(bytes, std::memory_order_relaxed);
        held_forms.store(by_key.size(), std::memory_order_relaxed);
    }
};

files_forms_t *files_forms_new(size_t bound) { return new (std::nothrow) files_forms_t(bound); }

void files_forms_free(files_forms_t *c) { delete c; }

void files_forms_stats(const files_forms_t *c, files_forms_stats_t *out) {
    *out = files_forms_stats_t{};
    if (!c) return;
    out->hits = c->hits.load(std::memory_order_relaxed);
    out->misses = c->misses.load(std::memory_order_relaxed);
    out->busy = c->busy.load(std::memory_order_relaxed);
    out->evictions = c->evictions.load(std::memory_order_relaxed);
    out->failures = c->failures.load(std::memory_order_relaxed);
    out->bytes = c->held_bytes.load(std::memory_order_relaxed);
    out->forms = c->held_forms.load(std::memory_order_relaxed);
}

int files_forms_get(files_forms_t *cache, const struct stat &st, http_coding_t coding, int src_fd,
                    const files_encoder_t &enc, bool need, files_form_t *out) {
    if (!cache) return 0;
    const Key key = key_of(st, coding);
    std::list<Form>::iterator mine;
    bool filing = false;  // this worker makes the form and files it
    {
        std::lock_guard<std::mutex> lock(cache->mu);
        const auto found = cache->by_key.find(key);
        if (found != cache->by_key.end()) {
            Form &f = *found->second;
            if (f.fd >= 0) {
                // The answer's own descriptor: dropping the form later
                // leaves it readable.
                const int fd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
                if (fd < 0) return 0;
                cache->lru.splice(cache->lru.begin(), cache->lru, found->second);
                cache->hits.fetch_add(1, std::memory_order_relaxed);
                *out = files_form_t{fd, f.length};
                return 1;
            }
            cache->busy.fetch_add(1, std::memory_order_relaxed);
        } else {
            try {
                cache->lru.push_front(Form{key, -1, 0});
                mine = cache->lru.begin();
                cache->by_key.emplace(key, mine);
                filing = true;
            } catch (const std::bad_alloc &) {
                if (!cache->lru.empty() && cache->lru.begin()->fd < 0 &&
                    cache->lru.begin()->key == key)
                    cache->lru.pop_front();
                return 0;
            }
        }
    }
    if (!filing && !need) return 0;  // another worker makes it; identity this time

    int64_t length = 0;
    const int fd = make_form(src_fd, st, coding, enc, &length);
    if (!filing) {
        // A private copy for a client that takes no identity form.
        if (fd < 0) return 0;
        cache->misses.fetch_add(1, std::memory_order_relaxed);
        *out = files_form_t{fd, length};
        return 1;
    }
    std::lock_guard<std::mutex> lock(cache->mu);
    cache->misses.fetch_add(1, std::memory_order_relaxed);
    if (fd < 0) {
        cache->failures.fetch_add(1, std::memory_order_relaxed);
        cache->by_key.erase(key);
        cache->lru.erase(mine);
        return 0;
    }
    if (static_cast<uint64_t>(length) > cache->bound) {
        // Larger than the whole cache: sent this once, not kept.
        cache->by_key.erase(key);
        cache->lru.erase(mine);
        *out = files_form_t{fd, length};
        return 1;
    }
    const int answer_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    mine->fd = fd;
    mine->length = length;
    cache->bytes += static_cast<size_t>(length);
    cache->evict_locked(&*mine);
    if (answer_fd < 0) return 0;
    *out = files_form_t{answer_fd, length};
    return 1;
}

void files_compress_init(files_compress_t *fc) {
    *fc = files_compress_t{};
    fc->codings = 0;
    for (const http_coding_t c : kHttpCodingPrefs) fc->prefs[fc->nprefs++] = c;
    fc->min_length = FILES_COMPRESS_MIN_LENGTH;
    fc->max_length = FILES_COMPRESS_MAX_LENGTH;
}

bool files_compress_applies(const files_compress_t *fc, const char *media_type, int64_t size) {
    if (!fc || !fc->forms || fc->codings == 0 || size < fc->min_length || size > fc->max_length)
        return false;
    return http_coding_compressible(media_type ? media_type : "", fc->types ? fc->types : "");
}
