// The file handler called as the engine calls it: methods, names with a
// slash behind them, media types, precompressed siblings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "files/handler.h"
#include "files/media_type.h"
#include "handler_call.h"

namespace {

// Runs the files handler in process against a small site in a temporary directory and compares its
// answers with tables of requests. SetUp writes the tree, opens the site, takes the handler from
// it and starts one worker state; TearDown undoes this in reverse. Requests go through files_call
// with the same state and scratch buffer, so earlier rows of a test leave files in the worker's
// cache for later ones. The media type test needs no site and calls its function directly.
class FilesHandler : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvel-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write("a.txt", "a\n");
        write("b.txt", "b\n");
        ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
        write("sub/index.html", "sub\n");
        // A file with two precompressed siblings (their bytes need not be
        // compressed for the handler, only told apart).
        write("c.txt", "identity bytes\n");
        write("c.txt.gz", "gzip bytes\n");
        write("c.txt.br", "brotli bytes\n");
        ASSERT_EQ(files_site_open(&site_, dir_.c_str(), nullptr), 0);
        handler_ = files_handler(&site_);
        state_ = handler_.worker_start(handler_.ctx);
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a failed SetUp too, so state_ may still be null. The
        // worker stops before its site is closed.
        if (state_) handler_.worker_stop(handler_.ctx, state_);
        files_site_close(&site_);
        // rmdir removes empty directories only: a file added in SetUp must be listed here too, or
        // the temporary tree stays behind.
        for (const char *f : {"a.txt", "b.txt", "sub/index.html", "c.txt", "c.txt.gz", "c.txt.br"})
            ::unlink((dir_ + "/" + f).c_str());
        ::rmdir((dir_ + "/sub").c_str());
        ::rmdir(dir_.c_str());
    }
    void write(const char *rel, const char *text) {
        FILE *f = std::fopen((dir_ + "/" + rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }

    // The status and the head of the handler's answer to method target.
    int call(http_method_t method, const char *target, std::string *head) {
        const FilesAnswer a =
            files_call(handler_, state_, scratch_, sizeof scratch_, target, {}, {}, method, false);
        // files_call leaves the status at -1 when handle returns something other than 1, which is
        // no answer at all, unlike a 404.
        EXPECT_NE(a.status, -1) << target;
        *head = a.head;
        return a.status;
    }

    using Answer = FilesAnswer;
    // GET (or HEAD) of target with these Accept-Encoding lines (none when
    // empty) and the conditionals and range of info.
    Answer fetch(const char *target, std::initializer_list<const char *> accept,
                 http_request_info_t info = {}, http_method_t method = HTTP_GET) {
        // The false is read_file: a file range is not read, so body holds what the handler gave in
        // memory. Tables that compare bodies thus also expect these small files to come from
        // memory.
        const Answer a = files_call(handler_, state_, scratch_, sizeof scratch_, target, accept,
                                    info, method, false);
        EXPECT_NE(a.status, -1) << target;
        return a;
    }

    std::string dir_;
    files_site_t site_{};
    engine_handler_t handler_{};
    void *state_ = nullptr;
    // files_call copies head and body into strings, so an earlier answer stays valid when the next
    // call reuses this buffer.
    char scratch_[8192];
};

// Row order matters: /b.txt/ is asked for while b.txt is unopened, /a.txt/ after /a.txt was
// answered, so a cache that ignored the slash would give 200 there. The method takes precedence
// over the name: an unknown method on /missing gets 405, not 404.
TEST_F(FilesHandler, MethodsAndNamesWithASlashBehind) {
    struct Case {
        http_method_t method;
        const char *target;
        int status;
    } cases[] = {
        {HTTP_GET, "/b.txt/", 404},  // not opened before
        {HTTP_GET, "/a.txt", 200},
        {HTTP_GET, "/a.txt/", 404},  // now in the worker's cache
        {HTTP_HEAD, "/a.txt/", 404},
        {HTTP_GET, "/a.txt/.", 404},
        {HTTP_GET, "/a.txt%2F", 404},
        {HTTP_HEAD, "/a.txt", 200},
        {HTTP_GET, "/sub/", 200},
        {HTTP_GET, "/sub/index.html/", 404},
        {HTTP_POST, "/a.txt", 405},
        {HTTP_PUT, "/a.txt", 405},
        {HTTP_DELETE, "/a.txt", 405},
        {HTTP_OPTIONS, "/a.txt", 405},
        {HTTP_UNKNOWN, "/a.txt", 405},  // PATCH and other methods the parser has no name for
        {HTTP_UNKNOWN, "/missing", 405},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(http_method_str(c.method)) + " " + c.target);
        std::string head;
        EXPECT_EQ(call(c.method, c.target, &head), c.status) << head;
        EXPECT_EQ(head.find("Allow: GET, HEAD\r\n") != std::string::npos, c.status == 405) << head;
    }
}

// The highest q wins and a coding without q counts as 1, so "br;q=0.5, gzip" gives gzip. At equal
// q br goes before gzip, whatever their order in the header. Identity stays acceptable until
// identity;q=0 or *;q=0 refuses it; a 406 follows when no accepted coding has a sibling either. An
// entry of its own beats the wildcard, as in "*;q=0, gzip".
TEST_F(FilesHandler, SiblingChosenByAcceptEncoding) {
    struct Case {
        const char *target;
        // One element is one header line: "gzip, br" is a single line with two codings, "gzip",
        // "br" two lines that count as one list.
        std::initializer_list<const char *> accept;
        int status;
        const char *coding;  // Content-Encoding, "" for none
        const char *body;    // of a 200
    } cases[] = {
        // No sibling: identity whatever is accepted, unless it is refused.
        {"/a.txt", {}, 200, "", "a\n"},
        {"/a.txt", {"gzip, br"}, 200, "", "a\n"},
        {"/a.txt", {"identity;q=0"}, 406, "", nullptr},
        {"/a.txt", {"*;q=0"}, 406, "", nullptr},
        {"/a.txt", {"gzip", "identity;q=0"}, 406, "", nullptr},
        // Siblings .gz and .br.
        {"/c.txt", {}, 200, "", "identity bytes\n"},
        {"/c.txt", {"gzip"}, 200, "gzip", "gzip bytes\n"},
        {"/c.txt", {"GZIP"}, 200, "gzip", "gzip bytes\n"},
        {"/c.txt", {"x-gzip"}, 200, "gzip", "gzip bytes\n"},
        {"/c.txt", {"gzip, deflate, br"}, 200, "br", "brotli bytes\n"},
        {"/c.txt", {"gzip", "br"}, 200, "br", "brotli bytes\n"},
        {"/c.txt", {"*"}, 200, "br", "brotli bytes\n"},
        {"/c.txt", {"br;q=0.5, gzip"}, 200, "gzip", "gzip bytes\n"},
        {"/c.txt", {"br;q=0, gzip;q=0"}, 200, "", "identity bytes\n"},
        {"/c.txt", {"zstd"}, 200, "", "identity bytes\n"},
        {"/c.txt", {"*;q=0, gzip"}, 200, "gzip", "gzip bytes\n"},
        {"/c.txt", {"zstd, identity;q=0"}, 406, "", nullptr},
        {"/c.txt", {"identity;q=0"}, 406, "", nullptr},
        // A sibling is no file of its own here: asked for by name, it is plain.
        {"/c.txt.gz", {"gzip"}, 200, "", "gzip bytes\n"},
    };
    // The coding changes from row to row on the same path, so the choice has to be made per
    // request: one remembered with the cached file would fail here.
    for (int pass = 0; pass < 2; pass++) {  // opened, then from the worker's cache
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.accept.size()) + " " +
                         (c.accept.size() ? *c.accept.begin() : "") + " pass " +
                         std::to_string(pass));
            const Answer a = fetch(c.target, c.accept);
            ASSERT_EQ(a.status, c.status) << a.head;
            EXPECT_EQ(a.header("Content-Encoding"), c.coding) << a.head;
            // Every answer of a file with siblings varies, and so does a 406.
            const bool varies = std::string(c.target) == "/c.txt" || c.status == 406;
            // Identity answers of /c.txt vary too: a shared cache could otherwise hand a stored
            // one to clients that accept other codings.
            EXPECT_EQ(a.header("Vary"), varies ? "Accept-Encoding" : "") << a.head;
            if (c.body) {
                EXPECT_EQ(a.body, c.body);
                EXPECT_EQ(a.header("Content-Type"), files_media_type(c.target));
                EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
            }
        }
    }
}

// Conditionals and ranges apply to the representation chosen by Accept-Encoding, not to the file
// named in the target. So with gzip chosen the plain file's tag does not match: If-None-Match
// gives a full 200 and If-Match a 412.
TEST_F(FilesHandler, ValidatorsRangesAndConditionalsOfTheChosenSibling) {
    const Answer plain = fetch("/c.txt", {});
    const Answer gz = fetch("/c.txt", {"gzip"});
    const std::string tag = plain.header("ETag"), gz_tag = gz.header("ETag");
    ASSERT_GT(tag.size(), 2u) << plain.head;
    // The sibling's own tag with the coding's name behind.
    EXPECT_NE(gz_tag, tag);
    // The last six characters are -gzip and the closing quote: the coding's name goes inside the
    // quoted tag.
    EXPECT_EQ(gz_tag.substr(gz_tag.size() - 6), "-gzip\"") << gz_tag;

    struct Case {
        const char *name;
        std::initializer_list<const char *> accept;
        std::function<void(http_request_info_t &)> set;
        int status;
        const char *coding;
        // Empty means not compared, as for the br range, whose tag is not fetched beforehand, and
        // for the 416 and 412.
        std::string etag;
        const char *body;
        // Positions count in the sibling's bytes. "brotli bytes\n" has 13, so the last 6 start at
        // 13 - 6 = 7 and give 7-12/13. Empty stands for no such header.
        const char *content_range;
    } cases[] = {
        {"the sibling's tag", {"gzip"},
         [&](http_request_info_t &i) { i.has_if_none_match = true, i.if_none_match = gz_tag; },
         304, "gzip", gz_tag, "", ""},
        {"the sibling's tag, weakly", {"gzip"},
         [&](http_request_info_t &i) {
             // Static, so the text outlives the lambda: info is read later, in fetch.
             // If-None-Match compares weakly, so the W/ prefix still gives a 304.
             static std::string weak;
             weak = "W/" + gz_tag;
             i.has_if_none_match = true, i.if_none_match = weak;
         },
         304, "gzip", gz_tag, "", ""},
        {"the sibling's tag, identity chosen", {},
         [&](http_request_info_t &i) { i.has_if_none_match = true, i.if_none_match = gz_tag; },
         200, "", tag, "identity bytes\n", ""},
        {"the file's tag, gzip chosen", {"gzip"},
         [&](http_request_info_t &i) { i.has_if_none_match = true, i.if_none_match = tag; },
         200, "gzip", gz_tag, "gzip bytes\n", ""},
        {"a range of the sibling", {"gzip"},
         [&](http_request_info_t &i) { i.has_range = true, i.range = "bytes=0-3"; }, 206, "gzip",
         gz_tag, "gzip", "bytes 0-3/11"},
        {"a suffix range of the sibling", {"br"},
         [&](http_request_info_t &i) { i.has_range = true, i.range = "bytes=-6"; }, 206, "br", "",
         "bytes\n", "bytes 7-12/13"},
        {"If-Range with the sibling's tag", {"gzip"},
         [&](http_request_info_t &i) {
             i.has_range = true, i.range = "bytes=5-";
             i.has_if_range = true, i.if_range = gz_tag;
         },
         206, "gzip", gz_tag, "bytes\n", "bytes 5-10/11"},
        {"If-Range with the file's tag", {"gzip"},
         [&](http_request_info_t &i) {
             // A tag that is not the chosen sibling's makes the range void and the whole sibling
             // is sent. A client holding part of the plain file would otherwise append gzip bytes
             // to it.
             i.has_range = true, i.range = "bytes=5-";
             i.has_if_range = true, i.if_range = tag;
         },
         200, "gzip", gz_tag, "gzip bytes\n", ""},
        {"a range past the sibling's end", {"gzip"},
         [&](http_request_info_t &i) { i.has_range = true, i.range = "bytes=12-"; }, 416, "", "",
         nullptr, "bytes */11"},
        {"If-Match with the file's tag", {"gzip"},
         [&](http_request_info_t &i) { i.has_if_match = true, i.if_match = tag; }, 412, "", "",
         nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http_request_info_t info{};
        c.set(info);
        const Answer a = fetch("/c.txt", c.accept, info);
        ASSERT_EQ(a.status, c.status) << a.head;
        EXPECT_EQ(a.header("Vary"), "Accept-Encoding") << a.head;
        // The 304 and 206 answers name the sibling's coding; the 416 and 412 carry none, though
        // gzip was accepted there too.
        EXPECT_EQ(a.header("Content-Encoding"), c.coding) << a.head;
        if (!c.etag.empty()) {
            EXPECT_EQ(a.header("ETag"), c.etag) << a.head;
        }
        // Null skips the comparison, while "" requires an empty body, as for a 304.
        if (c.body) {
            EXPECT_EQ(a.body, c.body);
        }
        EXPECT_EQ(a.header("Content-Range"), c.content_range) << a.head;
    }
    // HEAD makes the same choice as GET: the length is the br sibling's 13 bytes, with no body
    // sent.
    const Answer head = fetch("/c.txt", {"br"}, {}, HTTP_HEAD);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Encoding"), "br");
    EXPECT_EQ(head.header("Content-Length"), "13");
    EXPECT_EQ(head.body, "");
}

// The type depends on the extension of the last path segment, compared whole and without regard to
// case: .webpx and .mj are unknown although they resemble table entries, and the .mjs of a
// directory in /x.mjs/readme does not count.
TEST(FilesMediaType, OwnTableFirstThenTheMessageLayers) {
    struct Case {
        const char *path;
        const char *type;
    } cases[] = {
        {"/app.mjs", "text/javascript"},
        {"/a/B.MJS", "text/javascript"},
        {"/p.webp", "image/webp"},
        {"/p.AVIF", "image/avif"},
        {"/p.apng", "image/apng"},
        {"/s.opus", "audio/ogg"},
        {"/s.flac", "audio/flac"},
        {"/s.wav", "audio/wav"},
        {"/s.m4a", "audio/mp4"},
        {"/f.otf", "font/otf"},
        {"/t.vtt", "text/vtt"},
        // The message layer's table.
        {"/site.webmanifest", "application/manifest+json"},
        {"/m.wasm", "application/wasm"},
        {"/f.woff2", "font/woff2"},
        {"/app.js", "application/javascript"},
        {"/i.HTML", "text/html; charset=utf-8"},
        // Unknown.
        {"/p.webpx", "application/octet-stream"},
        {"/p.mj", "application/octet-stream"},
        {"/x.mjs/readme", "application/octet-stream"},
        {"/README", "application/octet-stream"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(files_media_type(c.path), c.type);
    }
}

}  // namespace
