// Precompressed siblings end to end, in both programs: real clients (curl
// --compressed, Python's brotli and zstandard) decode what is sent, HTTP/2
// answers carry the same fields, and siblings made, changed or removed
// under a running server show at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

// Builds a small document root with a text and its compressed forms, starts the program under test
// on it and compares the status, fields and bytes of its answers with the files on disk. The
// Precompressed fixture gives each of its tests a fresh directory and process, and its tests run
// once per program; the HTTP/2 test starts its own gateway. Requests through get() show the raw
// answer, while the curl and Python runs show what a decoding client ends up with. Where the
// programs differ, the expected values are picked by is_gateway().
const std::string kPython = "/usr/bin/python3";

// Text that compresses well and is longer than one write, so that the
// identity answer goes out as a file range and the siblings from memory.
std::string script_text() {
    std::string s;
    // The size is tested before a line is added, so the text ends with a whole line at or just
    // past 40000 bytes.
    for (int i = 0; s.size() < 40000; i++)
        s += "export function f" + std::to_string(i) + "(x) { return x * " + std::to_string(i) +
             "; }\n";
    return s;
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison
// instead of stopping here.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Compresses src into src.gz, src.br and src.zst with Python's modules.
void make_siblings(const std::string &src) {
    const char *script =
        "import sys, gzip, brotli, zstandard\n"
        "src = sys.argv[1]; data = open(src, 'rb').read()\n"
        "open(src + '.gz', 'wb').write(gzip.compress(data))\n"
        "open(src + '.br', 'wb').write(brotli.compress(data))\n"
        "open(src + '.zst', 'wb').write(zstandard.ZstdCompressor().compress(data))\n";
    // The ASSERT below needs a function returning void, and on failure it leaves this function,
    // not its caller.
    RunResult r = run_command({kPython, "-c", script, src});
    ASSERT_EQ(r.status, 0) << r.err;
}

bool is_gateway(const std::string &program) { return program == "tarvel-gateway"; }

// The parameter is the name of the program to start. The root is the www directory inside dir_, so
// secret.gz, written beside it, lies outside what the server may send.
class Precompressed : public ::testing::TestWithParam<std::string> {
   protected:
    void SetUp() override {
        root_ = dir_.file("www");
        text_ = script_text();
        dir_.write("www/app.js", text_);
        // Runs after app.js is written: the siblings are made from its content, and one older than
        // its file is not sent.
        make_siblings(root_ + "/app.js");
        dir_.write("www/plain.txt", "no siblings\n");
        dir_.write("secret.gz", "secret outside\n");
        proc_ = start_program(GetParam(), {"--root", root_, "--workers", "1"});
        port_ = proc_->port();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use port_
        // unchecked.
        ASSERT_NE(port_, 0) << proc_->err();
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when proc_ may still be null.
        if (proc_) expect_clean_exit(*proc_);
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // An empty accept sends no Accept-Encoding field at all, which differs from sending one with
    // an empty value. The body comes back undecoded, so it can be compared with a sibling's bytes.
    HttpResponse get(const std::string &path, const std::string &accept) {
        return http_exchange(port_, request_text("GET", path,
                                                 accept.empty() ? std::string()
                                                                : "Accept-Encoding: " + accept +
                                                                      "\r\n"));
    }

    // Members are destroyed in reverse order, so proc_ goes before the directory its process
    // serves from.
    TempDir dir_;
    std::string root_, text_;
    std::unique_ptr<Process> proc_;
    uint16_t port_ = 0;
};

TEST_P(Precompressed, RealClientsDecodeEachSibling) {
    const bool gw = is_gateway(GetParam());
    struct Case {
        const char *accept;  // "" for what curl --compressed sends by itself
        // An empty string means identity. In the row "br;q=0.5, gzip" the client's weights decide:
        // gzip counts as 1, so it wins even at the gateway, which picks br when all weights are
        // equal.
        const char *gateway, *http;  // the Content-Encoding each program answers with
    } cases[] = {
        {"gzip", "gzip", "gzip"},
        {"br", "br", ""},  // the static server looks for no .br
        {"zstd", "zstd", "zstd"},
        {"br;q=0.5, gzip", "gzip", "gzip"},
        {"", "br", "zstd"},  // "deflate, gzip, br, zstd"
    };
    const std::string out = dir_.file("out");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.accept);
        std::vector<std::string> args = {"--compressed", "-o", out, "-w",
                                         "%{http_code} [%header{content-encoding}] "
                                         "[%header{vary}]"};
        // A header given with -H replaces the one curl would send, while --compressed still makes
        // it decode the answer.
        if (*c.accept) args.insert(args.end(), {"-H", std::string("Accept-Encoding: ") + c.accept});
        args.push_back(url("/app.js"));
        RunResult r = run_curl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Vary is expected on identity answers too, since another client could get a sibling. For
        // "br" the static server must give "200 [] [Accept-Encoding]".
        EXPECT_EQ(r.out, std::string("200 [") + (gw ? c.gateway : c.http) + "] [Accept-Encoding]");
        // EXPECT_TRUE keeps two bodies of 40 KB out of the failure message.
        EXPECT_TRUE(read_file(out) == text_) << "decoded body differs";
    }

    // Python decodes brotli and zstd answers with its own modules.
    const char *script =
        "import sys, http.client, brotli, zstandard\n"
        "port, want = int(sys.argv[1]), open(sys.argv[2], 'rb').read()\n"
        "for coding in ('br', 'zstd'):\n"
        "    c = http.client.HTTPConnection('127.0.0.1', port, timeout=5)\n"
        "    c.request('GET', '/app.js', headers={'Accept-Encoding': coding})\n"
        "    r = c.getresponse(); body = r.read()\n"
        "    enc = r.getheader('Content-Encoding') or ''\n"
        "    if enc == 'br': body = brotli.decompress(body)\n"
        "    elif enc == 'zstd': body = zstandard.ZstdDecompressor().decompressobj().decompress(body)\n"
        "    print(coding, enc or 'identity', 'same' if body == want else 'differs')\n";
    RunResult py = run_command({kPython, "-c", script, std::to_string(port_), root_ + "/app.js"});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, gw ? "br br same\nzstd zstd same\n" : "br identity same\nzstd zstd same\n");

    // Identity refused: 406 only where no sibling is acceptable.
    EXPECT_EQ(get("/plain.txt", "gzip, identity;q=0").status, 406);
    // No coding is listed, so the siblings do not help although they exist; adding gzip to the
    // same refusal below turns the 406 into a 200.
    EXPECT_EQ(get("/app.js", "identity;q=0").status, 406);
    HttpResponse gz = get("/app.js", "gzip, identity;q=0");
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_TRUE(gz.body == read_file(root_ + "/app.js.gz"));
    // Without siblings the answer cannot depend on Accept-Encoding, so Vary must be absent.
    HttpResponse plain = get("/plain.txt", "gzip");
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.has("vary")) << plain.head;
    EXPECT_FALSE(plain.has("content-encoding")) << plain.head;
}

TEST_P(Precompressed, ValidatorsAndRangesOfTheSentSibling) {
    const std::string gz = read_file(root_ + "/app.js.gz");
    HttpResponse first = get("/app.js", "gzip");
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.header("etag");
    // The two forms differ in bytes, so they need different tags; a shared one would let a cache
    // confirm the wrong form.
    EXPECT_NE(tag, get("/app.js", "").header("etag"));
    HttpResponse again = http_exchange(
        port_, request_text("GET", "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n"));
    EXPECT_EQ(again.status, 304) << again.head;
    EXPECT_EQ(again.header("etag"), tag);
    EXPECT_EQ(again.header("vary"), "Accept-Encoding");
    // Offsets count in the compressed bytes. Both ends are inclusive, so 10-29 is 20 bytes, and
    // the total after the slash is the size of the .gz, not of app.js.
    HttpResponse part = http_exchange(
        port_, request_text("GET", "/app.js", "Accept-Encoding: gzip\r\nRange: bytes=10-29\r\n"));
    EXPECT_EQ(part.status, 206) << part.head;
    EXPECT_EQ(part.header("content-encoding"), "gzip");
    EXPECT_EQ(part.header("content-range"), "bytes 10-29/" + std::to_string(gz.size()));
    EXPECT_TRUE(part.body == gz.substr(10, 20));
}

// One worker, so every request meets what it keeps open from the one before.
TEST_P(Precompressed, SiblingChangesShowAtOnce) {
    const bool gw = is_gateway(GetParam());
    const std::string f = root_ + "/f.txt";
    dir_.write("www/f.txt", "the file\n");
    auto set_mtime = [](const std::string &p, time_t t) {
        const timespec ts[2] = {{t, 0}, {t, 0}};
        // Sets both times, and on a link the link's own rather than its target's.
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    };
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // This is the file's own modification time, not the clock. The steps shift times by 10 or 20
    // whole seconds from it, so the dropped nanoseconds cannot change which file is newer.
    const time_t now = st.st_mtim.tv_sec;
    // The steps build on each other: each starts from the files the one before left, so they
    // cannot be reordered or dropped singly.
    struct Step {
        const char *name;
        std::function<void()> change;
        const char *coding;  // answered to "gzip, br"; "" identity
        // The siblings here hold plain text, not compressed data, so the body tells which file was
        // sent.
        const char *body;
        // After a link at a sibling's name the worker looks the names up
        // again on every use, and a sibling made shows once it reopens the
        // file, within a second; else at once.
        bool within_a_second = false;
    } steps[] = {
        {"none yet", [] {}, "", "the file\n"},
        {"a .gz made", [&] { dir_.write("www/f.txt.gz", "gz one\n"); }, "gzip", "gz one\n"},
        {"rewritten in place", [&] { dir_.write("www/f.txt.gz", "gz two, longer\n"); }, "gzip",
         "gz two, longer\n"},
        {"made older than the file", [&] { set_mtime(f + ".gz", now - 10); }, "", "the file\n"},
        {"made newer again", [&] { set_mtime(f + ".gz", now + 10); }, "gzip", "gz two, longer\n"},
        {"a .br made", [&] { dir_.write("www/f.txt.br", "br one\n"); }, gw ? "br" : "gzip",
         gw ? "br one\n" : "gz two, longer\n"},
        {"the .br removed", [&] { ASSERT_EQ(unlink((f + ".br").c_str()), 0); }, "gzip",
         "gz two, longer\n"},
        {"replaced by a link out of the root",
         [&] {
             // symlink() fails if the name exists, so the link is made under a spare name and
             // renamed over the .gz, which never goes missing in between. The rename also frees
             // the spare name for the next step.
             ASSERT_EQ(symlink(dir_.file("secret.gz").c_str(), (f + ".lnk").c_str()), 0);
             ASSERT_EQ(rename((f + ".lnk").c_str(), (f + ".gz").c_str()), 0);
         },
         "", "the file\n"},
        {"replaced by a link inside",
         [&] {
             dir_.write("www/other.gz", "gz by a link\n");
             // A relative target is resolved from the link's own directory, so this one stays
             // inside the root.
             ASSERT_EQ(symlink("other.gz", (f + ".lnk").c_str()), 0);
             ASSERT_EQ(rename((f + ".lnk").c_str(), (f + ".gz").c_str()), 0);
         },
         "gzip", "gz by a link\n", true},
        {"replaced by a directory",
         [&] {
             ASSERT_EQ(unlink((f + ".gz").c_str()), 0);
             ASSERT_EQ(mkdir((f + ".gz").c_str(), 0755), 0);
         },
         "", "the file\n"},
        {"a .gz moved into place",
         [&] {
             // A plain file cannot be renamed over a directory, so the directory has to go first.
             ASSERT_EQ(rmdir((f + ".gz").c_str()), 0);
             dir_.write("www/tmp.gz", "gz moved\n");
             ASSERT_EQ(rename((root_ + "/tmp.gz").c_str(), (f + ".gz").c_str()), 0);
         },
         "gzip", "gz moved\n"},
        {"the file edited after it", [&] { set_mtime(f, now + 20); }, "", "the file\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        if (s.within_a_second) {
            // Waits for the coding alone, with half a second to spare; the loop below then checks
            // the whole answer.
            EXPECT_TRUE(eventually(
                [&] { return get("/f.txt", "gzip, br").header("content-encoding") == s.coding; },
                1500));
        }
        for (int pass = 0; pass < 2; pass++) {  // the second from what the worker kept
            HttpResponse r = get("/f.txt", "gzip, br");
            ASSERT_EQ(r.status, 200) << r.head;
            EXPECT_EQ(r.header("content-encoding"), s.coding) << r.head;
            EXPECT_EQ(r.body, s.body);
            EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
            // Every sibling usable here is acceptable: Vary exactly when one is sent.
            EXPECT_EQ(r.header("vary"), *s.coding ? "Accept-Encoding" : "") << r.head;
            EXPECT_EQ(r.body.find("secret"), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Precompressed, ::testing::Values("tarvel-http", "tarvel-gateway"),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             // GoogleTest allows no hyphen in a test name, so the program names
                             // cannot serve as they are.
                             return p.param == "tarvel-http" ? std::string("Http")
                                                             : std::string("Gateway");
                         });

// HTTP/2 clients get the same answers: the coding, Vary, the sibling's bytes.
TEST(PrecompressedHttp2, AnswersCarryContentEncodingAndVary) {
    TempDir dir;
    const std::string text = script_text();
    dir.write("www/app.js", text);
    make_siblings(dir.file("www/app.js"));
    auto gw = start_program("tarvel-gateway", {"--listen", "127.0.0.1:0,h2c", "--root",
                                               dir.file("www")});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    // The second port is that of the h2c listener added with --listen; the first is not used here.
    const std::string url = "http://127.0.0.1:" + std::to_string(ports[1]) + "/app.js";
    const std::string out = dir.file("out");
    for (const char *coding : {"gzip", "br", "zstd"}) {
        SCOPED_TRACE(coding);
        RunResult r = run_curl({"--http2-prior-knowledge", "--compressed", "-H",
                                std::string("Accept-Encoding: ") + coding, "-o", out, "-w",
                                "%{http_version} [%header{content-encoding}] [%header{vary}]",
                                url});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("2 [") + coding + "] [Accept-Encoding]");
        EXPECT_TRUE(read_file(out) == text) << "decoded body differs";
    }
    // A range of the sibling, as sent (not decoded).
    const std::string br = read_file(dir.file("www/app.js.br"));
    // Without --compressed curl leaves the body encoded, and without -o it goes to standard
    // output, followed by the -w text. The result is the first 10 bytes of the .br, then " 206".
    RunResult part = run_curl({"--http2-prior-knowledge", "-H", "Accept-Encoding: br", "-r", "0-9",
                               "-w", " %{http_code}", url});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_TRUE(part.out == br.substr(0, 10) + " 206");
    expect_clean_exit(*gw);
}

}  // namespace
