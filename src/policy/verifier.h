// Password checks off the worker threads, and the memory of recent
// successes.
//
// Checking a password against bcrypt, SHA-crypt or yescrypt costs
// milliseconds by design: a worker that did it itself would hold up every
// other connection it carries. A small pool of threads does it instead; the
// request waits as a task on the job's eventfd, which turns readable when
// the check is done. Successes are remembered for a while under a keyed
// hash of the credentials (HMAC-SHA256 with a key drawn at random for the
// process), so that a client sending the same right password again, or a
// storm of logins, costs one check per minute and user, not one per request.
// The password itself is never kept: the job's copy is wiped once checked.
//
// Threads: every call is safe from any thread. The pool starts with the
// first gateway that asks for it and ends with policy_verifier_stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#define POLICY_VERIFY_THREADS 3
#define POLICY_VERIFY_QUEUE 4096     // checks waiting at most; beyond, a check is refused
#define POLICY_REMEMBER_MS 60000     // how long a success is remembered
#define POLICY_REMEMBER_SLOTS 4096   // successes remembered at most (the oldest go first)

struct policy_verify_job_t;

// Starts the pool (once; later calls do nothing). False when no thread
// could be started.
bool policy_verifier_start(void);
// Ends the pool's threads (waiting checks are answered "no").
void policy_verifier_stop(void);

// A check of password against hash for the pool. The job's descriptor
// (policy_verify_fd) turns readable once its result is in. Null when the
// pool is not running, its queue is full or memory ran out. remember: when
// the check succeeds, key is remembered (policy_credentials_known).
struct policy_credentials_t {
    unsigned char digest[32];
};
policy_verify_job_t *policy_verify_submit(const char *hash, std::string_view password,
                                          const policy_credentials_t *remember);
int policy_verify_fd(const policy_verify_job_t *job);
// -1 not yet, 0 no match, 1 match.
int policy_verify_result(const policy_verify_job_t *job);
// The caller is done with the job (done or not: an unfinished check goes on
// and is then dropped).
void policy_verify_release(policy_verify_job_t *job);

// The keyed hash of one set of credentials as checked against one reading
// of a file (scope: policy_htpasswd_id), so that a file read again forgets
// what the old one let in.
void policy_credentials_of(uint64_t scope, std::string_view user, std::string_view password,
                           policy_credentials_t *out);
// Whether these credentials succeeded within POLICY_REMEMBER_MS (now: the
// monotonic clock's milliseconds).
bool policy_credentials_known(const policy_credentials_t *c, int64_t now_ms);
void policy_credentials_remember(const policy_credentials_t *c, int64_t now_ms);
