// Request ids: 128 random bits as 32 lower-case hex digits, or an id a
// trusted peer sent along when it is sane (1..64 token characters).
//
// Threads: each thread draws from a generator of its own, seeded from the
// kernel's random source; nothing locks or allocates.
#pragma once

#include <cstddef>
#include <string_view>

#define POLICY_REQUEST_ID_MAX 64

// Writes a new id into out (at least 33 bytes: 32 digits and a NUL);
// returns 32.
size_t policy_request_id_new(char *out);
// Whether an incoming id may stand as the request's own.
bool policy_request_id_sane(std::string_view id);
