// Basic-authentication credentials: an htpasswd file read into memory, and
// the check of a password against one of its hashes through libcrypt.
//
// Accepted hashes are the ones that are slow to guess: bcrypt ("$2y$",
// "$2b$"), SHA-crypt ("$5$", "$6$") and yescrypt ("$y$", where this
// libcrypt has it). Plain text, DES crypt, MD5 ("$apr1$", what htpasswd -m
// makes, and "$1$") and unsalted SHA-1 ("{SHA}") entries are refused as the
// file is read, each with a warning line that says why; the other entries
// stay usable.
//
// Ownership: policy_htpasswd_load allocates, policy_htpasswd_free releases.
// Threads: a loaded file is read-only and may be read from any thread;
// policy_password_matches keeps libcrypt's work area per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#define POLICY_USER_MAX 256  // a user name, terminator included
#define POLICY_HASH_MAX 256  // a stored hash, terminator included

struct policy_htpasswd_entry_t {
    char user[POLICY_USER_MAX];
    char hash[POLICY_HASH_MAX];
    // Checking a password against it costs more than a millisecond (as
    // measured once per kind of hash when the file was read): it is checked
    // off the worker threads.
    bool slow;
};

struct policy_htpasswd_t;

// Reads the file at path. Null with the reason in err when it cannot be
// read (or holds more than a million lines); refused entries are logged and
// left out.
policy_htpasswd_t *policy_htpasswd_load(const char *path, char *err, size_t err_cap);
void policy_htpasswd_free(policy_htpasswd_t *f);
// The entry of user, or null.
const policy_htpasswd_entry_t *policy_htpasswd_find(const policy_htpasswd_t *f,
                                                    std::string_view user);
// An entry as slow to check as the file's usual one: what an unknown user's
// password is checked against (and then refused whatever the check said),
// so that the answer's time does not tell which names exist.
const policy_htpasswd_entry_t *policy_htpasswd_decoy(const policy_htpasswd_t *f);
// The entries kept, and refused.
int policy_htpasswd_count(const policy_htpasswd_t *f);
int policy_htpasswd_refused(const policy_htpasswd_t *f);
// Tells this reading of a file from any other (a different number each
// time a file is read), for caches of its successes.
uint64_t policy_htpasswd_id(const policy_htpasswd_t *f);

// Why hash is refused ("DES crypt keeps only 8 characters of a password"),
// or null when it is of an accepted kind (whether libcrypt can check it is
// known only when it is tried).
const char *policy_hash_refusal(std::string_view hash);
// Whether password matches hash (crypt_rn; the comparison takes the same
// time wherever they differ). False for a hash libcrypt cannot check.
bool policy_password_matches(const char *hash, std::string_view password);
