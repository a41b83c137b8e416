/*
 * Runs built programs as child processes and speaks raw HTTP/1.1 to them from both ends, as client
 * and as backend. A child writes its output to unlinked temporary files, which the test rereads
 * while it waits for a text or a port; the port printed there is what a client connects to.
 * HttpClient collects bytes in one buffer and cuts responses off its front, so what follows a
 * response stays for the next read. Backends record requests on their connections' threads under a
 * mutex, and tests read copies.
 */
#include "test_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char **environ;

namespace tarvel_test {

namespace {

// The name is removed at once, so the file lives just as long as it is held open and nothing stays
// behind when a test crashes.
int temp_fd() {
    char name[] = "/tmp/tarvel-e2e-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) unlink(name);
    return fd;
}

std::string read_fd_all(int fd) {
    std::string out;
    if (fd < 0) return out;
    char c[8192];
    off_t off = 0;
    for (;;) {
        // The child's stdout or stderr shares this descriptor's file offset through dup2. A plain
        // read would move the place where the child writes next, so pread is used with an offset
        // of its own.
        ssize_t n = pread(fd, c, sizeof c, off);
        if (n <= 0) break;
        out.append(c, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool eventually(const std::function<bool()> &pred, int timeout_ms) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // pred runs before the clock is looked at, so it is tried at least once even with a
        // time-out of 0.
        if (pred()) return true;
        if (monotonic_ms() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string program_path(const std::string &name) {
    return std::string(TARVEL_BUILD_DIR) + "/" + name;
}

// ---- Process ----

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
    out_fd_ = temp_fd();
    err_fd_ = temp_fd();
    if (argv.empty() || out_fd_ < 0 || err_fd_ < 0) return;

    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string_view entry(*e);
        // For "LANG=C" in env, the inherited entry whose text before '=' is LANG is dropped here,
        // and the new one is appended below.
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &x) {
            size_t eq = x.find('=');
            return entry.substr(0, entry.find('=')) == std::string_view(x).substr(0, eq);
        });
        if (!replaced) envs.emplace_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // These pointers go into the strings of argv and envs, so both vectors must be complete by
    // now: growing one could move its strings.
    std::vector<char *> cargv, cenv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd_, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd_, 2);
    // The child gets default signal dispositions even if a test ignores some.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A mask inherited from the test could keep SIGTERM pending in the child, so it starts with
    // nothing blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data())
                 : posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) pid_ = pid;
}

Process::~Process() {
    if (pid_ > 0 && running()) {
        kill(pid_, SIGKILL);
        wait(5000);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// Collects the child as soon as it has ended. waitpid hands out an exit status once, so it is kept
// in status_; a value of 0 or more stops further calls and signals to a pid that the system may
// have given to another process.
bool Process::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(st);
        return false;
    }
    return r == 0;
}

bool Process::signal(int sig) {
    return running() && kill(pid_, sig) == 0;
}

// Each poll goes through running(), which stores the status. On a time-out the child runs on,
// until the destructor kills it.
int Process::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    eventually([&] { return !running(); }, timeout_ms);
    return status_;
}

std::string Process::out() const {
    return read_fd_all(out_fd_);
}
std::string Process::err() const {
    return read_fd_all(err_fd_);
}

bool Process::wait_in(int fd, std::string_view needle, int timeout_ms) {
    return eventually([&] { return read_fd_all(fd).find(needle) != std::string::npos; },
                      timeout_ms);
}

bool Process::wait_out(std::string_view needle, int timeout_ms) {
    return wait_in(out_fd_, needle, timeout_ms);
}
bool Process::wait_err(std::string_view needle, int timeout_ms) {
    return wait_in(err_fd_, needle, timeout_ms);
}

std::vector<uint16_t> Process::listen_ports(size_t count, int timeout_ms) {
    std::vector<uint16_t> ports;
    auto scan = [&] {
        ports.clear();
        std::string text = out();
        static constexpr std::string_view kTag = "listening on ";
        size_t pos = 0;
        while ((pos = text.find(kTag, pos)) != std::string::npos) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string::npos) break;  // line not complete yet
            std::string line = text.substr(pos, eol - pos);
            // The last colon is the one before the port, also with an IPv6 address such as
            // [::1]:8080.
            size_t colon = line.rfind(':');
            if (colon != std::string::npos)
                ports.push_back(static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1)));
            pos = eol;
        }
        return ports.size() >= count;
    };
    // Stop early when the program has already died.
    eventually([&] { return scan() || !running(); }, timeout_ms);
    // The child may print its lines and exit between the scan and the running() check above, so
    // the finished output is read once more.
    scan();
    if (ports.size() < count) ports.clear();
    return ports;
}

uint16_t Process::port() {
    if (port_ == 0) {
        auto ports = listen_ports(1);
        if (!ports.empty()) port_ = ports[0];
    }
    return port_;
}

RunResult run_command(const std::vector<std::string> &argv, int timeout_ms,
                      const std::vector<std::string> &env) {
    Process p(argv, env);
    RunResult r;
    r.status = p.wait(timeout_ms);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// curl's limit is in whole seconds, at least 1, and the process gets 2 s more so that curl can
// report the time-out itself: 5000 ms gives --max-time 5 and a wait of 7000 ms.
RunResult run_curl(const std::vector<std::string> &args, int timeout_ms) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time",
                                     std::to_string(std::max(1, timeout_ms / 1000))};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, timeout_ms + 2000);
}

std::unique_ptr<Process> start_program(const std::string &name,
                                       const std::vector<std::string> &args,
                                       const std::vector<std::string> &env) {
    std::vector<std::string> argv = {program_path(name), "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(argv, env);
    // Waits until the program has printed its port, so a caller can connect at once. When none
    // comes the object is returned all the same, so the caller has to check port().
    p->port();
    return p;
}

void expect_clean_exit(Process &p, int timeout_ms) {
    if (!p.running()) return;
    p.signal(SIGTERM);
    int status = p.wait(timeout_ms);
    if (status != 0) {
        std::string err = p.err();
        if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
        ADD_FAILURE() << "program did not stop cleanly, status " << status << "\n" << err;
    }
}

// ---- HttpResponse / HttpClient ----

std::string HttpResponse::header(std::string_view name) const {
    // read() stores names in lower case and the comparison is exact, so name must be lower case.
    // An absent header and an empty one both give ""; has() tells them apart.
    for (auto &h : headers)
        if (h.first == name) return h.second;
    return "";
}

bool HttpResponse::has(std::string_view name) const {
    return count(name) > 0;
}

int HttpResponse::count(std::string_view name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto &h) { return h.first == name; }));
}

HttpClient::HttpClient(uint16_t port, bool ipv6, int rcvbuf) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Before connect, so that the window scale matches the small buffer.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) close(fd_);
}

bool HttpClient::send(const std::string &data) {
    return fd_ >= 0 && write_all(fd_, data);
}

// Adds the bytes of at most one recv to buf_. After a false, eof_ tells the end of the connection
// from a time-out; a recv error sets it as well.
bool HttpClient::fill(int64_t deadline_ms) {
    if (fd_ < 0 || eof_) return false;
    int left = static_cast<int>(deadline_ms - monotonic_ms());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char c[65536];
    ssize_t n = recv(fd_, c, sizeof c, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(c, static_cast<size_t>(n));
    return true;
}

// r.status is set only when the whole response is there, so a time-out or an early close leaves it
// at its default, even though the head, headers or part of a chunked body may be filled. The head
// is already gone from buf_ then, so a second call cannot resume.
HttpResponse HttpClient::read(bool head_request, int timeout_ms) {
    HttpResponse r;
    int64_t deadline = monotonic_ms() + timeout_ms;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return r;
    std::string head = buf_.substr(0, end + 4);
    size_t sp = head.find(' ');
    if (head.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos) return r;
    int status = std::atoi(head.c_str() + sp + 1);
    size_t line = head.find("\r\n") + 2;
    // The last header's CR LF starts at end, so end + 2 is the blank line, where the loop stops.
    // With "HTTP/1.1 200 OK" and one header "A: b", end is 21, and line goes from 17 to 23.
    while (line < end + 2) {
        size_t eol = head.find("\r\n", line);
        std::string_view l(head.data() + line, eol - line);
        size_t colon = l.find(':');
        if (colon != std::string_view::npos) {
            std::string_view v = l.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            r.headers.emplace_back(lower(l.substr(0, colon)), std::string(v));
        }
        line = eol + 2;
    }
    buf_.erase(0, end + 4);
    r.head = std::move(head);

    // These have no body whatever their headers say; waiting for Content-Length bytes after a HEAD
    // would run into the time-out. An interim 1xx comes back as a response of its own, and the
    // next read() gives the one after it.
    bool no_body = head_request || status / 100 == 1 || status == 204 || status == 304;
    if (no_body) {
        r.status = status;
        return r;
    }
    if (lower(r.header("transfer-encoding")).find("chunked") != std::string::npos) {
        for (;;) {
            size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (!fill(deadline)) return r;
            // strtoul stops at the CR or at the semicolon of a chunk extension. For "1a" eol is 2
            // and size 26, so the chunk is whole at 2 + 2 + 26 + 2 = 32 bytes.
            size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
            if (size == 0) {
                // The size line's CR LF and the blank line after any trailers.
                size_t tend;
                while ((tend = buf_.find("\r\n\r\n", eol)) == std::string::npos)
                    if (!fill(deadline)) return r;
                buf_.erase(0, tend + 4);
                break;
            }
            while (buf_.size() < eol + 2 + size + 2)
                if (!fill(deadline)) return r;
            r.body.append(buf_, eol + 2, size);
            buf_.erase(0, eol + 2 + size + 2);
        }
    } else if (r.has("content-length")) {
        size_t len = std::strtoull(r.header("content-length").c_str(), nullptr, 10);
        while (buf_.size() < len)
            if (!fill(deadline)) return r;
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
    } else {
        // With neither chunks nor a length, the close marks the end of the body.
        while (fill(deadline)) {
        }
        if (!eof_) return r;  // timed out before the close
        r.body = std::move(buf_);
        buf_.clear();
    }
    r.status = status;
    return r;
}

// True when the peer closes without sending another byte. Bytes already in buf_ before the call do
// not count against it, and a client that never connected counts as closed.
bool HttpClient::wait_closed(int timeout_ms) {
    if (fd_ < 0) return true;
    int64_t deadline = monotonic_ms() + timeout_ms;
    size_t before = buf_.size();
    while (fill(deadline)) {
    }
    return eof_ && buf_.size() == before;
}

std::string HttpClient::read_rest(int timeout_ms) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    while (fill(deadline)) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
}

// extra holds whole header lines, each with its own CR LF, since the blank line that ends the head
// follows straight after it.
std::string request_text(std::string_view method, std::string_view target, std::string_view extra,
                         std::string_view version) {
    std::string s;
    s.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
    s.append("Host: 127.0.0.1\r\n").append(extra).append("\r\n");
    return s;
}

HttpResponse http_exchange(uint16_t port, const std::string &raw, bool head_request,
                           int timeout_ms) {
    HttpClient c(port);
    if (!c.send(raw)) return {};
    return c.read(head_request, timeout_ms);
}

// ---- TempDir ----

TempDir::TempDir() {
    char name[] = "/tmp/tarvel-e2e-dir-XXXXXX";
    if (mkdtemp(name)) path_ = name;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form keeps a file system error from being thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view rel, std::string_view content) const {
    std::string full = file(rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
}

void TempDir::mkdir(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::create_directories(file(rel), ec);
}

// ---- backends ----

std::string BackendRequest::request_line() const {
    return head.substr(0, head.find("\r\n"));
}

// Names match in either case, and the first match wins. line stands on the CR LF that ends the
// line before, so line + 2 is the next header, and a CR LF found right there is the blank line.
std::string BackendRequest::header(std::string_view name) const {
    std::string want = lower(name);
    size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        line += 2;
        size_t eol = head.find("\r\n", line);
        if (eol == std::string::npos || eol == line) break;
        std::string_view l(head.data() + line, eol - line);
        size_t colon = l.find(':');
        if (colon != std::string_view::npos && lower(l.substr(0, colon)) == want) {
            std::string_view v = l.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            return std::string(v);
        }
        line = eol;
    }
    return "";
}

// Names come in order of arrival and repeats are kept, so a test can see doubled headers.
std::vector<std::string> BackendRequest::header_names() const {
    std::vector<std::string> names;
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        size_t eol = head.find("\r\n", line);
        if (eol == std::string::npos || eol == line) break;
        std::string_view l(head.data() + line, eol - line);
        names.push_back(lower(l.substr(0, l.find(':'))));
        line = eol;
    }
    return names;
}

std::string http_answer(int status, std::string_view body, std::string_view extra) {
    std::string s = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
    s.append(extra).append("\r\n").append(body);
    return s;
}

RecordingBackend::RecordingBackend(std::string name, bool ipv6)
    : RecordingBackend([name](const BackendRequest &) { return http_answer(200, name); }, ipv6) {}

RecordingBackend::RecordingBackend(Responder respond, bool ipv6)
    : respond_(std::move(respond)), server_([this](int fd) { serve(fd); }, ipv6) {}

// Handles one request per connection. Without a full head nothing is recorded or answered; a body
// cut short by the 5 s limit or by the peer is recorded as far as it came.
void RecordingBackend::serve(int fd) {
    BackendRequest req;
    req.head = read_head(fd, 5000);
    if (req.head.find("\r\n\r\n") == std::string::npos) return;
    std::string cl = req.header("content-length");
    size_t want = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
    int64_t deadline = monotonic_ms() + 5000;
    char c[65536];
    while (req.body.size() < want) {
        int left = static_cast<int>(deadline - monotonic_ms());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        ssize_t n = recv(fd, c, std::min(sizeof c, want - req.body.size()), 0);
        if (n <= 0) break;
        req.body.append(c, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the answer goes out, so a test that has the answer also finds the
        // request.
        requests_.push_back(req);
    }
    // Runs without the lock, so a slow responder does not hold up other connections and may itself
    // call requests() or count(). An empty answer means that the connection closes with nothing
    // sent.
    std::string answer = respond_(req);
    if (!answer.empty()) write_all(fd, answer);
}

std::vector<BackendRequest> RecordingBackend::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t RecordingBackend::count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

// Each '#' in pat stands for one or more digits: "port #," is found in "port 8080,". It takes the
// whole run of digits and gives none back, so a digit or a second '#' directly behind it cannot
// match.
bool contains_pattern(std::string_view text, std::string_view pat) {
    auto match_at = [&](size_t t) {
        for (size_t p = 0; p < pat.size(); ++p) {
            if (pat[p] != '#') {
                if (t >= text.size() || text[t] != pat[p]) return false;
                ++t;
                continue;
            }
            if (t >= text.size() || !isdigit(static_cast<unsigned char>(text[t]))) return false;
            while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) ++t;
        }
        return true;
    };
    for (size_t t = 0; t < text.size(); ++t)
        if (match_at(t)) return true;
    return false;
}

std::string combined_line(const std::string &log, const std::string &target) {
    const size_t at = log.find("\"GET " + target + " HTTP/1.1\"");
    if (at == std::string::npos) return "";
    // With no newline before the match rfind gives npos, and npos + 1 is 0, the start of the log.
    const size_t begin = log.rfind('\n', at) + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

long long combined_bytes(const std::string &line) {
    // The first quote followed by a space is taken as the end of the request; the status comes
    // next and the byte count after it. For "GET /a HTTP/1.1" 200 512 the result is 512.
    const size_t q = line.find("\" ");
    if (q == std::string::npos) return -1;
    const size_t b = line.find(' ', q + 2);
    return std::atoll(line.c_str() + b + 1);
}

}  // namespace tarvel_test
