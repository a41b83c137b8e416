#include "test_handler.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_engine.h"

namespace tarvel_test {

namespace {

constexpr size_t kBig = kTestBig;
std::string g_pattern;  // kBig pattern bytes, read-only while the engine runs
int g_pattern_fd = -1;  // the same bytes in a memory file
std::atomic<int> g_tasks_live{0};

uint64_t fnv(const char *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

// The head of a 200 with a body of len bytes, in the call's scratch.
size_t head_200(const engine_call_t *call, size_t len, bool keep) {
    const int n = std::snprintf(call->scratch, call->scratch_cap,
                                "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n%s\r\n", len,
                                keep ? "" : "Connection: close\r\n");
    return static_cast<size_t>(n);
}

// A 200 with body (copied behind the head in scratch).
int answer_text(const engine_call_t *call, engine_answer_t *a, bool keep, bool head_only,
                std::string_view body) {
    const size_t h = head_200(call, body.size(), keep);
    std::memcpy(call->scratch + h, body.data(), body.size());
    a->status = 200;
    a->keep = keep;
    a->head = call->scratch;
    a->head_len = h;
    a->body = call->scratch + h;
    a->body_len = head_only ? 0 : body.size();
    return 1;
}

// A task that steps `steps` times, each step woken by its own eventfd, and
// answers "1,2,...,steps".
struct StepTask {
    engine_task_t base;  // first: the engine's view of it
    int efd;
    int steps, done;
    bool keep, head_only;
    char body[512];
    size_t body_len;
};

void step_task_free(StepTask *t) {
    ::close(t->efd);
    delete t;
    g_tasks_live.fetch_sub(1);
}

engine_wait_t step_wait(int efd, int64_t now, bool fresh, int64_t wait_ms = 5000,
                        bool client_input = false) {
    engine_wait_t w{};
    w.client_input = client_input;
    w.fd = efd;
    w.events = EPOLLIN;
    w.deadline = now + wait_ms;
    w.backend = true;
    w.fd_new = fresh;
    return w;
}

int step_task_step(const engine_call_t *call, engine_task_t *task, uint32_t events,
                   engine_answer_t *a) {
    StepTask *t = reinterpret_cast<StepTask *>(task);
    uint64_t v;
    if ((events & IO_EVENT_CLIENT) != 0) {
        // Input or a hang-up of the client: a held task answers at once.
        const bool keep = t->keep, head_only = t->head_only;
        step_task_free(t);
        a->task = nullptr;
        return answer_text(call, a, keep, head_only, "woken by the client");
    }
    if (events != 0 && ::read(t->efd, &v, sizeof v) != sizeof v) {
        // Another event of the descriptor (it is always writable): wait on.
        a->wait = step_wait(t->efd, call->now_ms, false, a->wait.deadline - call->now_ms,
                            a->wait.client_input);
        return 0;
    }
    if (events == 0) {
        // The deadline passed: the task failed.
        const bool keep = t->keep;
        step_task_free(t);
        a->task = nullptr;
        return engine_answer_simple(call, a, 500, keep, false);
    }
    t->done++;
    t->body_len += static_cast<size_t>(std::snprintf(t->body + t->body_len,
                                                     sizeof t->body - t->body_len, "%s%d",
                                                     t->done > 1 ? "," : "", t->done));
    if (t->done < t->steps) {
        const uint64_t one = 1;
        if (::write(t->efd, &one, sizeof one) != sizeof one) return 0;
        a->wait = step_wait(t->efd, call->now_ms, false);
        return 0;
    }
    const std::string body(t->body, t->body_len);
    const bool keep = t->keep, head_only = t->head_only;
    step_task_free(t);
    a->task = nullptr;
    return answer_text(call, a, keep, head_only, body);
}

void step_task_cancel(engine_task_t *task) { step_task_free(reinterpret_cast<StepTask *>(task)); }

const engine_task_ops_t kStepOps = {step_task_step, step_task_cancel, nullptr};

// What a request does is named by its path:
//   /n/TEXT    200 with the body TEXT
//   /echo      200 with "LENGTH:FNV-1a" of the request body
//   /mem/N     200 with N pattern bytes from memory
//   /file/N    200 with N pattern bytes from a file range
//   /task/N    a task of N steps
//   /hold      a task that waits for a minute on a descriptor nobody wakes,
//              or until the client sends more or hangs up
// Any other path is left to the engine (404).
int test_handle(const engine_call_t *call, const engine_request_t *r, engine_answer_t *a) {
    const std::string_view path = r->req->path;
    auto number = [&](std::string_view prefix) -> long {
        return std::strtol(std::string(path.substr(prefix.size())).c_str(), nullptr, 10);
    };
    if (path.rfind("/n/", 0) == 0) return answer_text(call, a, r->keep, r->head_only, path.substr(3));
    if (path == "/echo")
        return answer_text(call, a, r->keep, r->head_only,
                           echo_of(std::string(r->req->body ? r->req->body : "", r->req->body_len)));
    if (path.rfind("/mem/", 0) == 0 || path.rfind("/file/", 0) == 0) {
        const bool file = path[1] == 'f';
        const size_t n = std::min<size_t>(kBig, static_cast<size_t>(number(file ? "/file/" : "/mem/")));
        a->status = 200;
        a->keep = r->keep;
        a->head = call->scratch;
        a->head_len = head_200(call, n, r->keep);
        if (r->head_only) return 1;
        if (file) {
            a->file_fd = g_pattern_fd;
            a->file_offset = 0;
            a->file_count = static_cast<int64_t>(n);
        } else {
            a->body = g_pattern.data();
            a->body_len = n;
        }
        return 1;
    }
    const bool hold = path == "/hold";
    if (hold || path.rfind("/task/", 0) == 0) {
        const int efd = eventfd(hold ? 0 : 1, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0) return engine_answer_simple(call, a, 500, false, r->head_only);
        StepTask *t = new StepTask{};
        g_tasks_live.fetch_add(1);
        t->base.ops = &kStepOps;
        t->efd = efd;
        t->steps = hold ? 1 : std::max(1, static_cast<int>(number("/task/")));
        t->keep = r->keep;
        t->head_only = r->head_only;
        a->task = &t->base;
        a->wait = step_wait(efd, call->now_ms, true, hold ? 60000 : 5000, hold);
        a->keep = r->keep;
        return 1;
    }
    return 0;
}

const engine_handler_t g_handler = {"test", nullptr, nullptr, nullptr, nullptr, test_handle,
                                    nullptr};

}  // namespace

std::string echo_of(const std::string &body) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu:%016llx", body.size(),
                  static_cast<unsigned long long>(fnv(body.data(), body.size())));
    return buf;
}

bool test_handler_init() {
    g_pattern = pattern_bytes(kBig);
    g_pattern_fd = memfd_create("pattern", MFD_CLOEXEC);
    return g_pattern_fd >= 0 && ::write(g_pattern_fd, g_pattern.data(), g_pattern.size()) ==
                                    static_cast<ssize_t>(g_pattern.size());
}

void test_handler_release() {
    if (g_pattern_fd >= 0) ::close(g_pattern_fd);
    g_pattern_fd = -1;
}

const engine_handler_t *test_handler() { return &g_handler; }
const std::string &test_pattern() { return g_pattern; }
int test_tasks_live() { return g_tasks_live.load(); }

}  // namespace tarvel_test
