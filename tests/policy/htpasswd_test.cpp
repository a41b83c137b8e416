// The htpasswd reader, the password check and the verifier pool: which
// entries a file keeps and why the others are refused, checks of right and
// wrong passwords for every accepted kind of hash, and the pool's answers
// and remembered successes.
#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "policy/htpasswd.h"
#include "policy/verifier.h"

namespace {

// A hash of password made the way htpasswd and mkpasswd make them.
std::string hash_of(const char *prefix, unsigned long cost, const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes given, libcrypt draws them itself, so each call makes a new salt. A
    // cost of 0 takes the method's default, and null means it cannot make such a salt.
    if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt)) return "";
    // libcrypt wants this structure zeroed before its first use.
    crypt_data cd{};
    const char *h = crypt_rn(password, salt, &cd, sizeof cd);
    // libcrypt marks a failure with null or a string that starts with '*'. h points into cd, so it
    // is copied into the returned string before cd goes away.
    return h && h[0] != '*' ? h : "";
}

// The file lives as long as the object. A short write leaves path empty, so that loading fails
// instead of reading half a list.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text) {
        // A writable array, because mkstemp puts the real name over the X's; path is therefore
        // taken after the call.
        char tmpl[] = "/tmp/tarvel-htpasswd-XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path = "";
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
};

struct Kept {
    const char *user, *password, *prefix;
    // For bcrypt this is a power of two, so 5 means 32 rounds, which keeps the test quick. 0
    // leaves the choice to libcrypt.
    unsigned long cost;
};
const Kept kKept[] = {
    {"bcrypt-2b", "pw-2b", "$2b$", 5},
    {"bcrypt-2y", "pw-2y", "$2y$", 5},
    {"sha256", "pw-5", "$5$", 0},
    {"sha512", "pw-6", "$6$", 0},
    {"yescrypt", "pw-y", "$y$", 0},
};

struct Refused {
    // A whole "user:hash" line; the test splits it at the first colon.
    const char *line;
    const char *why;  // a part of the reason logged
};
const Refused kRefused[] = {
    {"apr:$apr1$8itMx/fY$2MQPhL1S/aNZHNz2sIs1E/", "$apr1$"},
    {"md5:$1$abcdefgh$Qn6cSAFq1X5Q4yqcMu9fN/", "MD5-crypt"},
    {"sha1:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "SHA-1"},
    {"des:abJnggxhB/yWI", "DES"},
    {"plain:secret", "plain-text"},
    {"old:$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBI2", "$2a$"},
    {"odd:$9$whatever", "does not take"},
};

TEST(Htpasswd, KeepsSlowHashesRefusesTheRestAndChecksPasswords) {
    std::string text = "# users\n\n";
    std::vector<std::string> hashes;
    for (const Kept &k : kKept) {
        hashes.push_back(hash_of(k.prefix, k.cost, k.password));
        // Without this stop, a method that libcrypt lacks would put an empty hash in the file and
        // blur the counts below.
        ASSERT_FALSE(hashes.back().empty()) << "libcrypt makes no " << k.prefix << " hash";
        text += std::string(k.user) + ":" + hashes.back() + "\n";
    }
    for (const Refused &r : kRefused) text += std::string(r.line) + "\n";
    text += "no colon here\r\n";
    TempFile f(text);
    char err[256] = "";
    policy_htpasswd_t *h = policy_htpasswd_load(f.path.c_str(), err, sizeof err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_EQ(policy_htpasswd_count(h), static_cast<int>(std::size(kKept)));
    // The seven refused hashes and the line without a colon make eight. The comment and the blank
    // line at the top count neither as kept nor as refused.
    EXPECT_EQ(policy_htpasswd_refused(h), static_cast<int>(std::size(kRefused)) + 1);
    for (size_t i = 0; i < std::size(kKept); i++) {
        const Kept &k = kKept[i];
        const policy_htpasswd_entry_t *e = policy_htpasswd_find(h, k.user);
        ASSERT_NE(e, nullptr) << k.user;
        EXPECT_EQ(hashes[i], e->hash);
        EXPECT_TRUE(policy_password_matches(e->hash, k.password)) << k.user;
        EXPECT_FALSE(policy_password_matches(e->hash, std::string(k.password) + "x")) << k.user;
        EXPECT_FALSE(policy_password_matches(e->hash, "")) << k.user;
        // Six bytes with a NUL as the third. The length is given because a view made from the
        // literal alone would end at "pw".
        EXPECT_FALSE(policy_password_matches(e->hash, std::string_view("pw\0-2b", 6))) << k.user;
    }
    for (const Refused &r : kRefused) {
        const std::string line(r.line);
        EXPECT_EQ(policy_htpasswd_find(h, line.substr(0, line.find(':'))), nullptr) << r.line;
        // The reason is asked for the hash alone, without the file, and must agree with the load
        // having dropped the user.
        const char *why = policy_hash_refusal(line.substr(line.find(':') + 1));
        ASSERT_NE(why, nullptr) << r.line;
        EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
    }
    EXPECT_EQ(policy_htpasswd_find(h, "nobody"), nullptr);
    EXPECT_EQ(policy_htpasswd_find(h, "bcrypt"), nullptr);  // a prefix of a name is no name
    // An entry that belongs to no name looked up here, so there is a hash to check even where
    // policy_htpasswd_find gives null.
    const policy_htpasswd_entry_t *decoy = policy_htpasswd_decoy(h);
    ASSERT_NE(decoy, nullptr);
    EXPECT_NE(decoy->hash[0], '\0');
    // Another reading of the same file is another scope for remembered successes.
    policy_htpasswd_t *again = policy_htpasswd_load(f.path.c_str(), err, sizeof err);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(policy_htpasswd_id(h), policy_htpasswd_id(again));
    policy_htpasswd_free(again);
    policy_htpasswd_free(h);
}

TEST(Htpasswd, UnreadableFileIsAnError) {
    char err[256] = "";
    EXPECT_EQ(policy_htpasswd_load("/nonexistent/users", err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("/nonexistent/users"), std::string::npos) << err;
    TempFile empty("");
    policy_htpasswd_t *h = policy_htpasswd_load(empty.path.c_str(), err, sizeof err);
    ASSERT_NE(h, nullptr);  // no users: everyone is refused, which is no error
    EXPECT_EQ(policy_htpasswd_count(h), 0);
    // The decoy is there even when the file has no users, and an empty password must not match it.
    EXPECT_FALSE(policy_password_matches(policy_htpasswd_decoy(h)->hash, ""));
    policy_htpasswd_free(h);
}

// Waits (bounded) for the job's descriptor; its result.
int wait_job(policy_verify_job_t *j) {
    pollfd p{policy_verify_fd(j), POLLIN, 0};
    // After ten seconds, or when poll fails, the answer is -2. No row wants that, so a stuck job
    // fails the test rather than hanging it. The caller still has to release the job.
    if (poll(&p, 1, 10000) != 1) return -2;
    return policy_verify_result(j);
}

TEST(Verifier, ChecksOffTheCallerAndRemembersSuccesses) {
    ASSERT_TRUE(policy_verifier_start());
    const std::string h = hash_of("$2b$", 6, "right");
    ASSERT_FALSE(h.empty());
    // other differs from key only in the password and scoped only in the number, so each shows
    // that this part alone keeps a remembered success from applying.
    policy_credentials_t key{}, other{}, scoped{};
    policy_credentials_of(7, "ann", "right", &key);
    policy_credentials_of(7, "ann", "wrong", &other);
    policy_credentials_of(8, "ann", "right", &scoped);
    const int64_t now = clock_now_ms();
    EXPECT_FALSE(policy_credentials_known(&key, now));
    struct Row {
        const char *password;
        // What to remember if the check succeeds, or null for nothing. The wrong password carries
        // one too, to show that a failure is not remembered.
        const policy_credentials_t *remember;
        int want;
    } rows[] = {{"wrong", &other, 0}, {"right", &key, 1}, {"", nullptr, 0}};
    // All jobs are submitted before the first wait, so several can be pending at once. Waiting in
    // the order of submission works whichever ends first.
    std::vector<policy_verify_job_t *> jobs;
    for (const Row &r : rows) {
        jobs.push_back(policy_verify_submit(h.c_str(), r.password, r.remember));
        ASSERT_NE(jobs.back(), nullptr);
    }
    for (size_t i = 0; i < jobs.size(); i++) {
        EXPECT_EQ(wait_job(jobs[i]), rows[i].want) << rows[i].password;
        policy_verify_release(jobs[i]);
    }
    // The success must already be remembered once the job's result can be read, as nothing waits
    // in between.
    EXPECT_TRUE(policy_credentials_known(&key, clock_now_ms()));
    EXPECT_FALSE(policy_credentials_known(&other, clock_now_ms()));
    EXPECT_FALSE(policy_credentials_known(&scoped, clock_now_ms()));
    // The time passed in decides, so the lapse is tested without sleeping: this moment lies at
    // least POLICY_REMEMBER_MS after the success.
    EXPECT_FALSE(policy_credentials_known(&key, clock_now_ms() + POLICY_REMEMBER_MS));
    // A job given up before its check is done is dropped without harm.
    policy_verify_release(policy_verify_submit(h.c_str(), "right", nullptr));
    policy_verifier_stop();
    EXPECT_EQ(policy_verify_submit(h.c_str(), "right", nullptr), nullptr);  // not running
}

}  // namespace
