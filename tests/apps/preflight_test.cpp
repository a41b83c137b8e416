// tarvel-gateway --check: one table row per backend, exit 0 only when every
// backend is usable, and nothing that listens.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "test_process.h"
#include "test_tls.h"

using namespace tarvel_test;

namespace {

std::string url(const char *scheme, uint16_t port, const char *options = "") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + options;
}

// The line of the table that begins with prefix.
std::string row(const std::string &table, const std::string &prefix) {
    // The newline in front ties the match to the start of a line, so the first line of the table,
    // its heading, can't match. The blank behind prefix keeps "/p/" from matching a longer route.
    size_t at = table.find("\n" + prefix + " ");
    if (at == std::string::npos) return "";
    at++;
    // When the last line has no newline, find gives npos; npos - at is still a huge count, which
    // substr cuts down to the end of the table.
    return table.substr(at, table.find('\n', at) - at);
}

RunResult check(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> argv = {program_path("tarvel-gateway"), "--check", "--connect-timeout",
                                     "1000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, 15000, env);
}

// An https backend that answers every request with status.
TlsServer https_backend(const TestPki::Leaf &leaf, int status) {
    // The handler takes status by value because it runs after this function has returned. A
    // connection that yields no request head gets no answer.
    return TlsServer(make_server_ctx(leaf), [status](SSL *ssl, int) {
        if (!ssl_read_head(ssl).empty()) ssl_write_all(ssl, http_answer(status, "x"));
    });
}

TEST(Preflight, EachBackendAloneOneRowSaysWhy) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    const auto good_leaf = pki.issue("localhost", "DNS:localhost,IP:127.0.0.1", 30 * 86400 + 3600);
    const auto old_leaf = pki.issue("localhost", "DNS:localhost,IP:127.0.0.1", -86400);
    ASSERT_FALSE(good_leaf.cert_file.empty());
    ASSERT_FALSE(old_leaf.cert_file.empty());
    RecordingBackend healthy([](const BackendRequest &) { return http_answer(200, "ok"); });
    RecordingBackend failing([](const BackendRequest &) { return http_answer(503, "down"); });
    TlsServer tls_good = https_backend(good_leaf, 200);
    TlsServer tls_expired = https_backend(old_leaf, 200);
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.ca_file(),
                                          "SSL_CERT_DIR=/nonexistent"};

    struct Case {
        std::string route;              // after PREFIX=
        int status;                     // exit status of --check
        std::vector<std::string> says;  // in the row
    };
    const Case cases[] = {
        {url("http", healthy.port(), ",check=/health"),
         0,
         {"127.0.0.1:" + std::to_string(healthy.port()), " ms", "200 (GET /health)"}},
        {url("https", tls_good.port(), ",check=/ready"),
         0,
         {"TLSv1.3", "30 days", "200 (GET /ready)"}},
        {url("http", closed_port()), 1, {"failed: Connection refused"}},
        {"http://nonexistent.invalid:9000", 1, {"does not resolve"}},
        {url("https", tls_expired.port()), 1, {"failed: certificate has expired", "expired"}},
        {url("http", failing.port(), ",check=/health"), 1, {"503 (GET /health)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        const RunResult r = check({"--route", "/p/=" + c.route}, env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string line = row(r.out, "/p/");
        ASSERT_FALSE(line.empty()) << r.out;
        for (const std::string &s : c.says) EXPECT_NE(line.find(s), std::string::npos) << line;
    }
    EXPECT_EQ(healthy.count(), 1u);  // the probe, as the checker sends it
    EXPECT_EQ(healthy.requests()[0].request_line(), "GET /health HTTP/1.1");
    EXPECT_EQ(healthy.requests()[0].header("user-agent"), "Tarvel-Healthcheck/1.0");

    // All at once: one table, a row each in the order of the routes; one bad
    // backend fails the check, and nothing listens.
    const RunResult all = check({"--listen", "127.0.0.1:0", "--route",
                                 "/a/=" + url("http", healthy.port(), ",check=/health"), "--route",
                                 "/a/=" + url("https", tls_good.port()), "--route",
                                 "/b/=" + url("http", failing.port(), ",check=/health")},
                                env);
    EXPECT_EQ(all.status, 1) << all.out << all.err;
    EXPECT_EQ(all.out.rfind("BACKEND ", 0), 0u) << all.out;
    const size_t a1 = all.out.find("/a/ http://"), a2 = all.out.find("/a/ https://"),
                 b = all.out.find("/b/ http://");
    EXPECT_TRUE(a1 < a2 && a2 < b && b != std::string::npos) << all.out;
    EXPECT_EQ(all.out.find("listening on"), std::string::npos) << all.out;

    // A rule that answers with a redirect never contacts its backend: not
    // checked, and no failure.
    const RunResult redirect =
        check({"--route", "/a/=" + url("http", healthy.port(), ",check=/health"), "--route",
               "/old/=" + url("http", closed_port(), ",redirect=301:/a/$path")},
              env);
    EXPECT_EQ(redirect.status, 0) << redirect.out << redirect.err;
    EXPECT_EQ(redirect.out.find("/old/"), std::string::npos) << redirect.out;
    EXPECT_NE(redirect.out.find("/a/ http://"), std::string::npos) << redirect.out;

    // Auth services (a route's auth=, a host's --auth) are reached as
    // backends are: a row each, and one that refuses fails the check.
    const std::string service = ",auth=" + url("http", healthy.port());
    const RunResult auth = check({"--route", "/a/=" + url("http", healthy.port(), service.c_str()),
                                  "--auth", "x.test=" + url("http", closed_port())},
                                 env);
    EXPECT_EQ(auth.status, 1) << auth.out << auth.err;
    const std::string route_auth = row(auth.out, "(auth of /a/)");
    const std::string host_auth = row(auth.out, "(auth of x.test)");
    EXPECT_NE(route_auth.find(" ms"), std::string::npos) << auth.out;
    EXPECT_NE(host_auth.find("failed: Connection refused"), std::string::npos) << auth.out;
}

TEST(Preflight, RefusesWhatStartUpRefuses) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--route", "/p/=ftp://127.0.0.1:1"},
             {"--workers", "none"},
             {"--root", "/nonexistent/tarvel-root"},
             {"--listen", "127.0.0.1:0,tls"},  // no certificate
         }) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = check(args, {});
        // Status 2 marks options that are refused, as opposed to status 1 for a backend that
        // fails; the heading must be absent because no backend is looked at.
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out.find("BACKEND"), std::string::npos);
    }
}

}  // namespace

namespace {

// A self-signed certificate and its key as NAME.pem and NAME.key in dir.
bool make_pair(const TempDir &dir, const std::string &name) {
    const std::string cnf = dir.write("req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    const RunResult r = run_command(
        {"openssl", "req", "-config", cnf, "-x509", "-nodes", "-days", "2", "-subj",
         "/CN=localhost", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
         dir.file(name + ".key"), "-out", dir.file(name + ".pem")},
        20000);
    if (r.status != 0) ADD_FAILURE() << "openssl req: " << r.err;
    return r.status == 0;
}

// The listener certificates: --check loads them as the start does, and
// refuses what the start refuses, with the same line, naming the file and
// (for a file that cannot be read) the system's reason.
TEST(Preflight, ListenerCertificatesAsTheStartLoadsThem) {
    TempDir dir;
    ASSERT_TRUE(make_pair(dir, "a"));
    ASSERT_TRUE(make_pair(dir, "b"));
    struct Case {
        const char *what;
        std::string cert, key;
        std::string message;  // "" when it is taken
    } cases[] = {
        {"matching pair", dir.file("a.pem"), dir.file("a.key"), ""},
        {"key of another certificate", dir.file("a.pem"), dir.file("b.key"),
         "TLS: key " + dir.file("b.key") + " does not belong to certificate " + dir.file("a.pem")},
        {"missing certificate file", dir.file("missing.pem"), dir.file("a.key"),
         "TLS: cannot read certificate " + dir.file("missing.pem") +
             ": No such file or directory"},
        {"missing key file", dir.file("a.pem"), dir.file("missing.key"),
         "TLS: cannot read key " + dir.file("missing.key") + ": No such file or directory"},
        {"certificate and key swapped", dir.file("a.key"), dir.file("a.pem"),
         "TLS: certificate " + dir.file("a.key") + ": no PEM certificate in it"},
        {"key file holds a certificate", dir.file("a.pem"), dir.file("b.pem"),
         "TLS: key " + dir.file("b.pem") + ": no PEM private key in it"},
        {"certificate is a directory", dir.path(), dir.file("a.key"),
         "TLS: cannot read certificate " + dir.path() + ": Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> args = {"--listen", "127.0.0.1:0,tls", "--tls-cert",
                                               c.cert + "," + c.key};
        const RunResult checked = check(args, {});
        if (c.message.empty()) {
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
            EXPECT_NE(checked.out.find("BACKEND"), std::string::npos) << checked.out;
            continue;
        }
        const std::string line = "tarvel-gateway: " + c.message + "\n";
        EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
        EXPECT_NE(checked.err.find(line), std::string::npos) << checked.err;
        EXPECT_EQ(checked.out.find("BACKEND"), std::string::npos) << checked.out;
        // The start says the same and listens on nothing.
        std::vector<std::string> argv = {program_path("tarvel-gateway")};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult started = run_command(argv, 15000);
        EXPECT_EQ(started.status, 2) << started.out << started.err;
        EXPECT_NE(started.err.find(line), std::string::npos) << started.err;
        EXPECT_EQ(started.out.find("listening on"), std::string::npos) << started.out;
    }
}

}  // namespace
