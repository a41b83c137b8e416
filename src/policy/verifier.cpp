// Password checks off the worker threads: see verifier.h.
#include "policy/verifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "policy/htpasswd.h"

// Runs password checks on a pool of threads and remembers recent successes for a while. A
// submitted job passes through a bounded queue to a pool thread, which checks it, stores the
// result and signals the job's eventfd; the submitter then reads the result and releases the job.
// Two references keep the job alive until both sides have let go. A success may also leave a keyed
// digest of the credentials in a process-wide table, which a caller can ask before it submits
// again. Jobs are accepted only between start and stop, and stop finishes the queued ones as
// failures.
struct policy_verify_job_t {
    int fd = -1;
    std::atomic<int> refs{2};  // the submitter's and the pool's
    // -1 while the check is pending, then 1 for a match and 0 for anything else.
    std::atomic<int> result{-1};
    char hash[POLICY_HASH_MAX];
    char password[1024];
    size_t password_len = 0;
    bool remember = false;
    policy_credentials_t key{};
};

namespace {

void job_unref(policy_verify_job_t *j) {
    // Acquire-release order makes the last holder see all that the other side wrote before it
    // frees the job.
    if (j->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // finish wipes the password too; this covers a job that never got into the queue.
    OPENSSL_cleanse(j->password, sizeof j->password);
    if (j->fd >= 0) close(j->fd);
    delete j;
}

struct Pool {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<policy_verify_job_t *> queue;
    std::vector<std::thread> threads;
    bool stopping = false;
    bool running = false;
    // A program that returns without policy_verifier_stop still ends them.
    ~Pool() { policy_verifier_stop(); }
};
Pool g_pool;

void finish(policy_verify_job_t *j, bool ok) {
    OPENSSL_cleanse(j->password, sizeof j->password);
    // Stored before the write, so that whoever the eventfd wakes finds the result there. The
    // pool's reference goes last, since it keeps the descriptor open for that write.
    j->result.store(ok ? 1 : 0, std::memory_order_release);
    const uint64_t one = 1;
    if (write(j->fd, &one, sizeof one) < 0) {
        // An eventfd's counter does not overflow at one write; nothing to do.
    }
    job_unref(j);
}

void run() {
    for (;;) {
        policy_verify_job_t *j;
        {
            std::unique_lock<std::mutex> l(g_pool.lock);
            g_pool.ready.wait(l, [] { return g_pool.stopping || !g_pool.queue.empty(); });
            // Tests the queue and not the flag: the wait ends with an empty queue only when the
            // pool is stopping.
            if (g_pool.queue.empty()) return;
            j = g_pool.queue.front();
            g_pool.queue.pop_front();
        }
        // Nobody waits for it any more: no need to check.
        const bool wanted = j->refs.load(std::memory_order_acquire) > 1;
        const bool ok = wanted && policy_password_matches(
                                      j->hash, std::string_view(j->password, j->password_len));
        // Done before finish, so that the credentials are already known when the submitter is
        // woken.
        if (ok && j->remember) policy_credentials_remember(&j->key, clock_now_ms());
        finish(j, ok);
    }
}

// ---- remembered successes ----

struct Slot {
    unsigned char digest[32];
    int64_t at_ms;  // 0: empty
};
// Slot s is guarded by lock s % 16, so slots 3 and 19 share one.
constexpr size_t kStripes = 16;
struct Remembered {
    std::mutex locks[kStripes];
    Slot slots[POLICY_REMEMBER_SLOTS];
};
Remembered g_known;
unsigned char g_key[32];
std::once_flag g_key_once;

const unsigned char *process_key() {
    // All threads must use the same key, or a digest made on one would not be found by another.
    std::call_once(g_key_once, [] {
        if (RAND_bytes(g_key, sizeof g_key) != 1) {
            // Without the system's randomness the key still differs per
            // process and start, which is what the cache needs of it.
            const int64_t t = clock_now_ms();
            const pid_t pid = getpid();
            std::memcpy(g_key, &t, sizeof t);
            std::memcpy(g_key + sizeof t, &pid, sizeof pid);
        }
    });
    return g_key;
}

// The calling thread's HMAC-SHA256 under the process key, made once: a
// one-shot HMAC would look the digest up and allocate on every request.
struct MacContext {
    EVP_MAC_CTX *ctx = nullptr;
    ~MacContext() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC_CTX *mac_context() {
    thread_local MacContext t;
    // Only a success is kept in t: after a failure the next call on this thread tries again from
    // the start.
    if (t.ctx != nullptr) return t.ctx;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_init(ctx, process_key(), 32, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    t.ctx = ctx;
    return ctx;
}

// Two places a digest may live in: it replaces the older one there.
size_t slot_of(const policy_credentials_t *c, int i) {
    uint32_t h;
    // Place 0 comes from digest bytes 0 to 3, place 1 from bytes 4 to 7. Both may fall on the same
    // slot.
    std::memcpy(&h, c->digest + 4 * i, sizeof h);
    return h % POLICY_REMEMBER_SLOTS;
}

}  // namespace

bool policy_verifier_start(void) {
    std::lock_guard<std::mutex> l(g_pool.lock);
    if (g_pool.running) return true;
    g_pool.stopping = false;
    // The checkers take no signal: the program's signals (SIGHUP the
    // reload, SIGTERM) go to the threads that wait for them.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so everything is blocked while the pool is made
    // and the caller's mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        // A thread that starts at once waits for g_pool.lock, which is held here until the return.
        // If creating one throws, the pool runs with those already made; start fails only when
        // there are none.
        for (int i = 0; i < POLICY_VERIFY_THREADS; i++) g_pool.threads.emplace_back(run);
    } catch (const std::exception &) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (g_pool.threads.empty()) return false;
    g_pool.running = true;
    return true;
}

void policy_verifier_stop(void) {
    std::vector<std::thread> threads;
    std::deque<policy_verify_job_t *> left;
    {
        std::lock_guard<std::mutex> l(g_pool.lock);
        // A second stop, such as the destructor's after an explicit one, ends here.
        if (!g_pool.running) return;
        g_pool.stopping = true;
        g_pool.running = false;
        // Threads and queue are taken out under the lock but joined outside it: a waiting thread
        // needs the lock to wake and leave, so joining while holding it would deadlock.
        threads.swap(g_pool.threads);
        left.swap(g_pool.queue);
    }
    g_pool.ready.notify_all();
    for (auto &t : threads) t.join();
    // Signals the submitters of jobs no thread took, which would otherwise wait for ever.
    for (policy_verify_job_t *j : left) finish(j, false);
}

policy_verify_job_t *policy_verify_submit(const char *hash, std::string_view password,
                                          const policy_credentials_t *remember) {
    // Leaves room for the terminator policy_password_matches adds, so 1023 bytes is the limit here
    // too.
    if (password.size() >= sizeof policy_verify_job_t::password) return nullptr;
    policy_verify_job_t *j = new (std::nothrow) policy_verify_job_t{};
    if (j == nullptr) return nullptr;
    j->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (j->fd < 0) {
        delete j;
        return nullptr;
    }
    std::snprintf(j->hash, sizeof j->hash, "%s", hash);
    if (!password.empty()) std::memcpy(j->password, password.data(), password.size());
    j->password_len = password.size();
    if (remember != nullptr) {
        j->remember = true;
        j->key = *remember;
    }
    {
        std::lock_guard<std::mutex> l(g_pool.lock);
        if (!g_pool.running || g_pool.queue.size() >= POLICY_VERIFY_QUEUE) {
            // The pool never got the job, so its reference is struck off and the one unref wipes
            // and frees everything.
            j->refs.store(1, std::memory_order_relaxed);
            job_unref(j);
            return nullptr;
        }
        try {
            g_pool.queue.push_back(j);
        } catch (const std::bad_alloc &) {
            j->refs.store(1, std::memory_order_relaxed);
            job_unref(j);
            return nullptr;
        }
    }
    g_pool.ready.notify_one();
    return j;
}

int policy_verify_fd(const policy_verify_job_t *job) {
    return job ? job->fd : -1;
}

int policy_verify_result(const policy_verify_job_t *job) {
    // No job reads as 0, a refusal, and not as pending.
    return job ? job->result.load(std::memory_order_acquire) : 0;
}

void policy_verify_release(policy_verify_job_t *job) {
    // May be called before the result is in: the pool's own reference keeps the job until finish.
    if (job != nullptr) job_unref(job);
}

void policy_credentials_of(uint64_t scope, std::string_view user, std::string_view password,
                           policy_credentials_t *out) {
    // Holds the longest message: 8 bytes of scope, 256 of user, the separator and 1024 of
    // password. Scope 7 with "bob" and "pw" makes 8 + 3 + 1 + 2 = 14 bytes.
    unsigned char msg[8 + POLICY_USER_MAX + 1 + 1024];
    size_t n = 0;
    std::memcpy(msg, &scope, 8);
    n = 8;
    user = user.substr(0, POLICY_USER_MAX);
    password = password.substr(0, 1024);
    if (!user.empty()) std::memcpy(msg + n, user.data(), user.size());
    n += user.size();
    msg[n++] = 0;  // a user name has no NUL: the split is unambiguous
    if (!password.empty()) std::memcpy(msg + n, password.data(), password.size());
    n += password.size();
    size_t len = 0;
    EVP_MAC_CTX *ctx = mac_context();
    // A null key starts again with the key the context was made with.
    if (ctx == nullptr || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx, msg, n) != 1 ||
        EVP_MAC_final(ctx, out->digest, &len, sizeof out->digest) != 1 ||
        len != sizeof out->digest)
        std::memset(out->digest, 0, sizeof out->digest);
    OPENSSL_cleanse(msg, n);
}

bool policy_credentials_known(const policy_credentials_t *c, int64_t now_ms) {
    for (int i = 0; i < 2; i++) {
        const size_t s = slot_of(c, i);
        std::lock_guard<std::mutex> l(g_known.locks[s % kStripes]);
        const Slot &slot = g_known.slots[s];
        // A hit does not renew the time, so an entry lapses POLICY_REMEMBER_MS after it was last
        // remembered, however often it is used.
        if (slot.at_ms != 0 && now_ms - slot.at_ms < POLICY_REMEMBER_MS &&
            CRYPTO_memcmp(slot.digest, c->digest, sizeof slot.digest) == 0)
            return true;
    }
    return false;
}

void policy_credentials_remember(const policy_credentials_t *c, int64_t now_ms) {
    // The locks are taken one after the other, never two at once: both places may share a stripe,
    // and locking that twice would hang. Another thread may change a slot in between, which costs
    // at most a lost or doubled entry.
    const size_t a = slot_of(c, 0), b = slot_of(c, 1);
    // Where it is already, else the emptier or older of its two places.
    size_t pick = a;
    int64_t at_a, at_b;
    bool in_b = false;
    {
        std::lock_guard<std::mutex> l(g_known.locks[a % kStripes]);
        at_a = g_known.slots[a].at_ms;
        // -1 marks the digest as already in place a; stored times are at least 1, and 0 is an
        // empty slot.
        if (std::memcmp(g_known.slots[a].digest, c->digest, 32) == 0) at_a = -1;
    }
    {
        std::lock_guard<std::mutex> l(g_known.locks[b % kStripes]);
        at_b = g_known.slots[b].at_ms;
        in_b = std::memcmp(g_known.slots[b].digest, c->digest, 32) == 0;
    }
    // With times 5000 in a and 0 in b, the empty b is taken; with 5000 and 7000 the older a is.
    // Equal times keep a.
    if (in_b)
        pick = b;
    else if (at_a != -1 && at_b < at_a)
        pick = b;
    std::lock_guard<std::mutex> l(g_known.locks[pick % kStripes]);
    std::memcpy(g_known.slots[pick].digest, c->digest, 32);
    // At least 1, because 0 would mark the slot as empty.
    g_known.slots[pick].at_ms = now_ms > 0 ? now_ms : 1;
}
