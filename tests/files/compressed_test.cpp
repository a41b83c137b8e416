// Files compressed once: the cache of forms on its own (made once, the
// bound, a form being made elsewhere) and through the handler (which files
// and requests get a form, its validators, what stays as it was).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/compressed.h"
#include "files/handler.h"
#include "handler_call.h"

namespace {

// gzip by zlib, written to the form's file.
bool gzip_encode(void *, http_coding_t c, const char *in, size_t n, int out_fd, size_t *out_len) {
    if (c != HTTP_CODING_GZIP) return false;
    z_stream z{};
    if (deflateInit2(&z, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::string out(deflateBound(&z, n), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    const size_t len = z.total_out;
    deflateEnd(&z);
    if (r != Z_STREAM_END) return false;
    *out_len = len;
    return ::write(out_fd, out.data(), len) == static_cast<ssize_t>(len);
}

std::string gunzip(const std::string &in) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return "<bad>";
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    inflateEnd(&z);
    return r == Z_STREAM_END ? out : "<bad>";
}

std::string read_fd(int fd, int64_t off, int64_t count) {
    std::string s(static_cast<size_t>(count), '\0');
    return ::pread(fd, s.data(), s.size(), off) == count ? s : "<short>";
}

// A text that compresses well, of n bytes, different for each seed.
std::string text(size_t n, int seed) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(s.size() * 7 + seed) + " of the bundle;\n";
    s.resize(n);
    return s;
}

class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/tarvel-forms-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        for (const std::string &f : files_) ::unlink((dir_ + "/" + f).c_str());
        ::rmdir(dir_.c_str());
    }
    void write(const std::string &rel, const std::string &body) {
        FILE *f = std::fopen((dir_ + "/" + rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        files_.push_back(rel);
    }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    const std::string &dir() const { return dir_; }

   private:
    std::string dir_;
    std::vector<std::string> files_;
};

// ---- the cache on its own ----

// An encoder that writes a fixed number of bytes, and can be held inside
// a call until released.
struct FixedEncoder {
    size_t bytes = 400;
    std::atomic<bool> hold{false}, inside{false};
    std::atomic<int> calls{0};
    static bool encode(void *ctx, http_coding_t, const char *, size_t, int out_fd, size_t *out_len) {
        FixedEncoder &e = *static_cast<FixedEncoder *>(ctx);
        e.calls++;
        e.inside = true;
        for (int i = 0; i < 5000 && e.hold; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        e.inside = false;
        const std::string out(e.bytes, 'z');
        *out_len = out.size();
        return ::write(out_fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }
    files_encoder_t hook() { return files_encoder_t{this, encode}; }
};

struct Opened {
    int fd;
    struct stat st;
};

Opened open_file(const std::string &path) {
    Opened o{::open(path.c_str(), O_RDONLY | O_CLOEXEC), {}};
    if (o.fd >= 0) ::fstat(o.fd, &o.st);
    return o;
}

// Whether the cache has the form now (a hit; the descriptor closed).
bool held(files_forms_t *c, const Opened &f, files_encoder_t enc) {
    files_forms_stats_t before, after;
    files_forms_stats(c, &before);
    files_form_t form;
    if (files_forms_get(c, f.st, HTTP_CODING_GZIP, f.fd, enc, false, &form) == 1) ::close(form.fd);
    files_forms_stats(c, &after);
    return after.hits == before.hits + 1;
}

TEST(FilesForms, MadeOnceBoundedLeastRecentlyUsedFirst) {
    TempDir d;
    for (const char *n : {"a", "b", "c", "big"}) d.write(n, text(2000, n[0]));
    FixedEncoder enc;
    std::unique_ptr<files_forms_t, void (*)(files_forms_t *)> c(files_forms_new(1000),
                                                                 files_forms_free);
    ASSERT_TRUE(c);
    const Opened a = open_file(d.path("a")), b = open_file(d.path("b")), cc = open_file(d.path("c"));
    files_form_t fa;
    ASSERT_EQ(files_forms_get(c.get(), a.st, HTTP_CODING_GZIP, a.fd, enc.hook(), false, &fa), 1);
    EXPECT_EQ(fa.length, 400);
    EXPECT_EQ(read_fd(fa.fd, 0, 400), std::string(400, 'z'));
    EXPECT_TRUE(held(c.get(), a, enc.hook()));  // made once, then found
    EXPECT_EQ(enc.calls, 1);
    files_form_t tmp;
    ASSERT_EQ(files_forms_get(c.get(), b.st, HTTP_CODING_GZIP, b.fd, enc.hook(), false, &tmp), 1);
    ::close(tmp.fd);
    EXPECT_TRUE(held(c.get(), a, enc.hook()));  // a used after b: b is the oldest now
    ASSERT_EQ(files_forms_get(c.get(), cc.st, HTTP_CODING_GZIP, cc.fd, enc.hook(), false, &tmp), 1);
    ::close(tmp.fd);
    files_forms_stats_t st;
    files_forms_stats(c.get(), &st);
    EXPECT_EQ(st.evictions, 1u);
    EXPECT_EQ(st.bytes, 800u);
    EXPECT_EQ(st.forms, 2u);
    EXPECT_TRUE(held(c.get(), a, enc.hook()));
    EXPECT_TRUE(held(c.get(), cc, enc.hook()));
    EXPECT_FALSE(held(c.get(), b, enc.hook()));  // b went (and is made again now)
    // A form handed out stays readable after the cache dropped it.
    EXPECT_EQ(read_fd(fa.fd, 0, 400), std::string(400, 'z'));
    ::close(fa.fd);

    // A form larger than the whole bound is sent, not kept.
    enc.bytes = 1500;
    const Opened big = open_file(d.path("big"));
    ASSERT_EQ(files_forms_get(c.get(), big.st, HTTP_CODING_GZIP, big.fd, enc.hook(), false, &tmp), 1);
    EXPECT_EQ(tmp.length, 1500);
    ::close(tmp.fd);
    files_forms_stats(c.get(), &st);
    EXPECT_LE(st.bytes, 1000u);
    for (const Opened &o : {a, b, cc, big}) ::close(o.fd);
}

TEST(FilesForms, AFormBeingMadeIsNotWaitedFor) {
    TempDir d;
    d.write("a", text(3000, 1));
    FixedEncoder enc;
    enc.hold = true;
    std::unique_ptr<files_forms_t, void (*)(files_forms_t *)> c(files_forms_new(1 << 20),
                                                                 files_forms_free);
    const Opened a = open_file(d.path("a"));
    int first = -1;
    std::thread maker([&] {
        files_form_t f;
        first = files_forms_get(c.get(), a.st, HTTP_CODING_GZIP, a.fd, enc.hook(), false, &f);
        if (first == 1) ::close(f.fd);
    });
    for (int i = 0; i < 5000 && !enc.inside; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(enc.inside);
    // Another worker asking meanwhile sends identity at once; one that must
    // have a form (identity refused) gets a private copy.
    files_form_t f;
    EXPECT_EQ(files_forms_get(c.get(), a.st, HTTP_CODING_GZIP, a.fd, enc.hook(), false, &f), 0);
    enc.hold = false;
    ASSERT_EQ(files_forms_get(c.get(), a.st, HTTP_CODING_GZIP, a.fd, enc.hook(), true, &f), 1);
    ::close(f.fd);
    maker.join();
    EXPECT_EQ(first, 1);
    files_forms_stats_t st;
    files_forms_stats(c.get(), &st);
    EXPECT_GE(st.busy, 2u);
    EXPECT_EQ(st.forms, 1u);
    EXPECT_TRUE(held(c.get(), a, enc.hook()));
    ::close(a.fd);
}

// ---- through the handler ----

class FilesCompressed : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(d_.dir().empty());
        d_.write("app.js", text(40000, 1));    // sent as a file range
        d_.write("page.html", text(3000, 2));  // its form leaves with the head
        d_.write("tiny.txt", text(100, 3));     // under the minimum
        d_.write("huge.json", text(300000, 4));  // over the maximum
        d_.write("logo.png", text(5000, 5));    // no compressible type
        d_.write("data.geo", text(5000, 6));    // compressible by the extra list
        d_.write("c.txt", text(5000, 7));       // has a sibling: that is used
        d_.write("c.txt.gz", "sibling bytes\n");
        ASSERT_EQ(files_site_open(&site_, d_.dir().c_str(), nullptr), 0);
        forms_ = files_forms_new(FILES_FORMS_DEFAULT_BYTES);
        files_compress_init(&fc_);
        fc_.codings = http_coding_bit(HTTP_CODING_GZIP);
        fc_.max_length = 200000;
        fc_.types = "application/octet-stream";  // .geo is not in the table
        fc_.encoder = files_encoder_t{nullptr, gzip_encode};
        fc_.forms = forms_;
        site_.compress = &fc_;
        handler_ = files_handler(&site_);
        state_ = handler_.worker_start(handler_.ctx);
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override {
        if (state_) handler_.worker_stop(handler_.ctx, state_);
        files_site_close(&site_);
        files_forms_free(forms_);
    }

    using Answer = FilesAnswer;
    // GET (or HEAD) of target with these Accept-Encoding lines (none when
    // empty) and the conditionals and range of info.
    Answer fetch(const char *target, std::initializer_list<const char *> accept,
                 http_request_info_t info = {}, http_method_t method = HTTP_GET) {
        const Answer a = files_call(handler_, state_, scratch_, sizeof scratch_, target, accept,
                                    info, method, true);
        EXPECT_NE(a.status, -1) << target;
        return a;
    }
    std::string file(const char *rel) {
        FILE *f = std::fopen(d_.path(rel).c_str(), "r");
        std::string s;
        char buf[65536];
        for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        if (f) std::fclose(f);
        return s;
    }
    files_forms_stats_t stats() {
        files_forms_stats_t st;
        files_forms_stats(forms_, &st);
        return st;
    }

    TempDir d_;
    files_site_t site_{};
    files_compress_t fc_{};
    files_forms_t *forms_ = nullptr;
    engine_handler_t handler_{};
    void *state_ = nullptr;
    char scratch_[65536];
};

TEST_F(FilesCompressed, CompressibleFilesGetTheirFormOnceWithItsOwnValidators) {
    for (const char *target : {"/app.js", "/page.html", "/data.geo"}) {
        SCOPED_TRACE(target);
        const std::string f = file(target + 1);
        const Answer id = fetch(target, {});
        EXPECT_EQ(id.status, 200);
        EXPECT_EQ(id.body, f);
        EXPECT_EQ(id.header("Vary"), "Accept-Encoding");  // identity depends on it too
        EXPECT_EQ(id.header("Content-Encoding"), "");
        const files_forms_stats_t before = stats();
        const Answer gz = fetch(target, {"br;q=0.5, gzip"});
        EXPECT_EQ(gz.status, 200);
        EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
        EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(gunzip(gz.body), f);
        EXPECT_LT(gz.body.size(), f.size());
        EXPECT_EQ(gz.header("Content-Length"), std::to_string(gz.body.size()));
        EXPECT_EQ(gz.header("Content-Type"), id.header("Content-Type"));
        EXPECT_EQ(gz.header("Last-Modified"), id.header("Last-Modified"));
        const std::string tag = id.header("ETag");
        EXPECT_EQ(gz.header("ETag"), tag.substr(0, tag.size() - 1) + "-gzip\"");
        EXPECT_EQ(stats().misses, before.misses + 1);
        // The second request is sent from the cache, byte for byte the same.
        const Answer again = fetch(target, {"gzip"});
        EXPECT_EQ(again.body, gz.body);
        EXPECT_EQ(stats().hits, before.hits + 1);
        EXPECT_EQ(stats().misses, before.misses + 1);
        // The compressed tag revalidates the compressed form only.
        http_request_info_t inm{};
        inm.has_if_none_match = true;
        const std::string ztag = gz.header("ETag");
        inm.if_none_match = ztag;
        const Answer not_modified = fetch(target, {"gzip"}, inm);
        EXPECT_EQ(not_modified.status, 304);
        EXPECT_EQ(not_modified.header("ETag"), ztag);
        EXPECT_EQ(not_modified.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(not_modified.body, "");
        const Answer other = fetch(target, {}, inm);
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.body, f);
    }
}

TEST_F(FilesCompressed, AChangedFileIsCompressedAgain) {
    const Answer first = fetch("/page.html", {"gzip"});
    ASSERT_EQ(first.header("Content-Encoding"), "gzip");
    const uint64_t misses = stats().misses;
    d_.write("page.html", text(3500, 9));  // rewritten in place: a new identity
    const Answer second = fetch("/page.html", {"gzip"});
    EXPECT_EQ(second.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(second.body), text(3500, 9));
    EXPECT_NE(second.header("ETag"), first.header("ETag"));
    EXPECT_EQ(stats().misses, misses + 1);
}

// Requests and files that are sent as they are: the identity bytes and
// head of the file, Vary only where a form could have been sent.
TEST_F(FilesCompressed, WhatIsSentAsItIs) {
    http_request_info_t range{};
    range.has_range = true;
    range.range = "bytes=10-19";
    const struct {
        const char *name, *target, *accept;
        http_request_info_t info;
        http_method_t method;
        bool compress;  // the site compresses
        int status;
        bool vary;
    } cases[] = {
        {"too small", "/tiny.txt", "gzip", {}, HTTP_GET, true, 200, false},
        {"too large", "/huge.json", "gzip", {}, HTTP_GET, true, 200, false},
        {"type not compressible", "/logo.png", "gzip", {}, HTTP_GET, true, 200, false},
        {"range", "/app.js", "gzip", range, HTTP_GET, true, 206, true},
        {"head", "/app.js", "gzip", {}, HTTP_HEAD, true, 200, true},
        {"coding not offered", "/app.js", "br, zstd", {}, HTTP_GET, true, 200, true},
        {"gzip refused", "/app.js", "gzip;q=0, *;q=0.1", {}, HTTP_GET, true, 200, true},
        {"compression off", "/app.js", "gzip", {}, HTTP_GET, false, 200, false},
        {"compression off, range", "/app.js", "gzip", range, HTTP_GET, false, 206, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site_.compress = c.compress ? &fc_ : nullptr;
        const std::string f = file(c.target + 1);
        const Answer a = fetch(c.target, {c.accept}, c.info, c.method);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Content-Encoding"), "");
        EXPECT_EQ(a.header("Vary"), c.vary ? "Accept-Encoding" : "");
        if (c.method == HTTP_HEAD) {
            EXPECT_EQ(a.body, "");
            EXPECT_EQ(a.header("Content-Length"), std::to_string(f.size()));
        } else {
            EXPECT_EQ(a.body, c.status == 206 ? f.substr(10, 10) : f);
        }
    }
    site_.compress = &fc_;
    // A file with a sibling sends the sibling, never a form.
    const Answer sib = fetch("/c.txt", {"gzip"});
    EXPECT_EQ(sib.body, "sibling bytes\n");
    EXPECT_EQ(stats().misses, 0u);
}

TEST_F(FilesCompressed, IdentityRefusedAndNoCodingPossibleIs406) {
    const struct {
        const char *target, *accept;
        int status;
    } cases[] = {
        {"/app.js", "identity;q=0, gzip;q=0", 406},
        {"/app.js", "identity;q=0, br", 406},  // br is not offered
        {"/logo.png", "identity;q=0, gzip", 406},
        {"/app.js", "identity;q=0, gzip", 200},  // the form
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.accept);
        const Answer a = fetch(c.target, {c.accept});
        EXPECT_EQ(a.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(gunzip(a.body), file(c.target + 1));
        }
    }
}

}  // namespace
