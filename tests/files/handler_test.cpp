// The file handler called as the engine calls it: methods, names with a
// slash behind them, media types.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "files/handler.h"
#include "files/media_type.h"

namespace {

// The fixture builds a small site in a temporary directory, opens it and starts one worker state;
// call() then hands the handler a request and returns the answer's status and head. The order
// matters: the site is opened before the handler is made from it, and the worker is stopped before
// the site is closed. One state serves all requests of a test, so an earlier request can affect a
// later one through the worker's cache. A separate table checks media types by path alone.
class FilesHandler : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvel-files-XXXXXX";
        // mkdtemp writes the real name into the array, so dir_ is set only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write("a.txt", "a\n");
        write("b.txt", "b\n");
        ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
        write("sub/index.html", "sub\n");
        ASSERT_EQ(files_site_open(&site_, dir_.c_str(), nullptr), 0);
        handler_ = files_handler(&site_);
        state_ = handler_.worker_start(handler_.ctx);
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override {
        // gtest runs TearDown even when an ASSERT ended SetUp early, and then there may be no
        // worker state to stop.
        if (state_) handler_.worker_stop(handler_.ctx, state_);
        files_site_close(&site_);
        // Files go first, then the inner directory: rmdir removes only empty ones.
        for (const char *f : {"a.txt", "b.txt", "sub/index.html"})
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
        // make_unique zeroes the request, so the fields not set here are zero.
        auto req = std::make_unique<http_request_t>();
        req->method = method;
        std::snprintf(req->path, sizeof req->path, "%s", target);
        req->content_length = -1;
        http_request_info_t info{};
        info.content_length = -1;
        engine_request_t r{};
        r.req = req.get();
        r.info = &info;
        // No connection is behind the call; the answer is read from a and not from a socket.
        r.client_fd = -1;
        r.keep = true;
        // Derived from the method so that the two can't disagree.
        r.head_only = method == HTTP_HEAD;
        engine_call_t c{handler_.ctx, state_, scratch_, sizeof scratch_, 1000};
        engine_answer_t a;
        engine_answer_init(&a);
        // An ASSERT can't be used in a function that returns a value, so a failure is recorded and
        // the call goes on.
        EXPECT_EQ(handler_.handle(&c, &r, &a), 1);
        // Copied by length into the caller's string, so the text outlives this call. A null head
        // becomes an empty string, as assign() must not get a null pointer.
        head->assign(a.head ? a.head : "", a.head_len);
        // Only an owned descriptor is closed here. Closing one that the handler still holds would
        // break later answers from it.
        if (a.file_fd >= 0 && a.file_owned) ::close(a.file_fd);
        return a.status;
    }

    std::string dir_;
    files_site_t site_{};
    engine_handler_t handler_{};
    void *state_ = nullptr;
    char scratch_[8192];
};

TEST_F(FilesHandler, MethodsAndNamesWithASlashBehind) {
    // The rows must keep their order: "/a.txt/" is asked for right after "/a.txt" so that a cached
    // file can't answer for the name with a slash. The last row gives 405 and not 404, so the
    // method is judged before the name is looked up.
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
        // Comparing the two as booleans checks both directions: a 405 must have the Allow line and
        // no other status may.
        EXPECT_EQ(head.find("Allow: GET, HEAD\r\n") != std::string::npos, c.status == 405) << head;
    }
}

TEST(FilesMediaType, OwnTableFirstThenTheMessageLayers) {
    // The extension is matched whole and in any letter case, so "B.MJS" is found but "webpx" and
    // "mj" are not. It is taken from the last part of the path, which is why "/x.mjs/readme"
    // counts as unknown.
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
