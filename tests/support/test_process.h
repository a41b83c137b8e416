// Helpers for the end-to-end tests: running the built programs and other
// tools as child processes, a raw-socket HTTP client that reads responses by
// their framing, temporary directories, and recording backends.
//
// Every wait here is bounded. A Process that is still running when it goes
// out of scope is killed with SIGKILL and reaped, so a failed assertion never
// leaves a server behind. Output of a child goes to unlinked temp files, so
// a chatty child can never block on a full pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_backend.h"

namespace tarvel_test {

// Path of a program built next to the tests ("tarvel-http", "tarvel-gateway").
std::string program_path(const std::string &name);

class Process {
   public:
    // argv[0] is the program path (searched in PATH when it has no '/').
    // env holds extra "NAME=value" entries on top of this process's environment.
    explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running();
    bool signal(int sig);
    // Exit code (0-255), 128 + N when killed by signal N, -1 on time-out.
    int wait(int timeout_ms);

    std::string out() const;
    std::string err() const;
    bool wait_out(std::string_view needle, int timeout_ms);
    bool wait_err(std::string_view needle, int timeout_ms);

    // Ports of the first `count` "listening on HOST:PORT" lines of stdout,
    // waiting at most timeout_ms; empty when they did not appear.
    std::vector<uint16_t> listen_ports(size_t count = 1, int timeout_ms = 5000);
    // Port of the first listener, or 0.
    uint16_t port();

   private:
    bool wait_in(int fd, std::string_view needle, int timeout_ms);

    pid_t pid_ = -1;
    int status_ = -1;  // decoded exit status once reaped
    int out_fd_ = -1;
    int err_fd_ = -1;
    uint16_t port_ = 0;
};

struct RunResult {
    int status = -1;  // as Process::wait
    std::string out;
    std::string err;
};

// Runs a command to completion, killing it after timeout_ms.
RunResult run_command(const std::vector<std::string> &argv, int timeout_ms = 10000,
                      const std::vector<std::string> &env = {});
// curl -sS with a time limit; args follow the fixed ones.
RunResult run_curl(const std::vector<std::string> &args, int timeout_ms = 5000);

// Starts one of the built programs on 127.0.0.1:0 (plus args) and waits for
// its listener; port() is 0 when it did not come up.
std::unique_ptr<Process> start_program(const std::string &name,
                                       const std::vector<std::string> &args,
                                       const std::vector<std::string> &env = {});

// Stops a running program with SIGTERM and records a test failure unless it
// exits with status 0 within timeout_ms (in sanitizer builds, errors and
// leaks inside the program show up here). Does nothing once it has ended.
void expect_clean_exit(Process &p, int timeout_ms = 10000);

// ---- raw HTTP client ----

struct HttpResponse {
    int status = 0;    // 0: no complete response
    std::string head;  // status line and header lines, CR LF included
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // Value of the first header with that (lower-case) name; "" when absent.
    std::string header(std::string_view name) const;
    bool has(std::string_view name) const;
    int count(std::string_view name) const;
};

class HttpClient {
   public:
    // rcvbuf > 0 sets a small receive buffer (a client that reads slowly).
    explicit HttpClient(uint16_t port, bool ipv6 = false, int rcvbuf = 0);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &data);
    // Reads one response: no body for 1xx, 204, 304 and answers to HEAD;
    // else Content-Length, chunked, or up to the close.
    HttpResponse read(bool head_request = false, int timeout_ms = 5000);
    // True when the peer closes (EOF or reset) within timeout_ms without
    // sending anything more.
    bool wait_closed(int timeout_ms);
    // Everything up to the close (or the time-out), buffered bytes first.
    std::string read_rest(int timeout_ms);

   private:
    bool fill(int64_t deadline_ms);  // false on EOF, error or time-out

    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

// "GET path HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n" (extra lines end with CR LF).
std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra = "", std::string_view version = "HTTP/1.1");
// One request on a fresh connection.
HttpResponse http_exchange(uint16_t port, const std::string &raw, bool head_request = false,
                           int timeout_ms = 5000);

// ---- files ----

class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(std::string_view rel) const { return path_ + "/" + std::string(rel); }
    // Writes rel (parent directories made) and returns its full path.
    std::string write(std::string_view rel, std::string_view content) const;
    void mkdir(std::string_view rel) const;

   private:
    std::string path_;
};

int64_t monotonic_ms();
// Polls pred every 10 ms until it holds or timeout_ms passes.
bool eventually(const std::function<bool()> &pred, int timeout_ms);

// ---- backends ----

struct BackendRequest {
    std::string head;
    std::string body;

    std::string request_line() const;                 // without CR LF
    std::string header(std::string_view name) const;  // case-insensitive; "" when absent
    std::vector<std::string> header_names() const;    // lower-cased, in order
};

// "HTTP/1.1 <status> X\r\nContent-Length: n\r\nConnection: close\r\n" + extra + "\r\n" + body.
std::string http_answer(int status, std::string_view body, std::string_view extra = "");

// A backend on 127.0.0.1:0 (ipv6: [::1]:0) that reads one request per
// connection (head, then Content-Length bytes), records it, answers with
// respond(), and closes.
class RecordingBackend {
   public:
    using Responder = std::function<std::string(const BackendRequest &)>;
    // Answers 200 with the body `name`.
    explicit RecordingBackend(std::string name, bool ipv6 = false);
    explicit RecordingBackend(Responder respond, bool ipv6 = false);

    uint16_t port() const { return server_.port(); }
    std::vector<BackendRequest> requests() const;
    size_t count() const;
    void stop() { server_.stop(); }

   private:
    void serve(int fd);

    Responder respond_;
    mutable std::mutex mu_;
    std::vector<BackendRequest> requests_;
    TestServer server_;  // last: its threads use the members above
};

// Whether text holds pat somewhere, where '#' in pat stands for one or more
// digits and every other byte for itself. (std::regex trips a false
// maybe-uninitialized warning of GCC 12 in optimized sanitizer builds.)
bool contains_pattern(std::string_view text, std::string_view pat);

// The access line of a combined log that names "GET target HTTP/1.1", or "".
std::string combined_line(const std::string &log, const std::string &target);
// The body bytes of a combined line (-1 when there are none).
long long combined_bytes(const std::string &line);

}  // namespace tarvel_test
