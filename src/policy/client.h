// Who the client of a request is, the one answer every policy (allow and
// deny lists, rate limits) uses: the peer, or, when the peer is one of the
// networks trusted to tell (--trust-forwarded), the last address of its
// X-Forwarded-For chain (else of its Forwarded for= elements) that is not
// itself trusted: the chain is read from its right end, where the nearest
// proxy wrote, and the first hop outside the trusted networks is the
// client. A chain of trusted hops only gives its first address; an element
// that is no address ends the walk (the hop to its right stands).
//
// Threads: pure functions of their arguments; nothing allocates.
#pragma once

#include <sys/socket.h>

#include "http/message.h"
#include "policy/cidr.h"

// Whether an address is in the trusted networks (the caller's rule).
typedef bool (*policy_trusts_fn)(const void *ctx, const policy_addr_t &addr);

// The client address of a request from peer with these fields (names lower
// case; may be null).
policy_addr_t policy_client_addr(const struct sockaddr *peer, const http_request_fields_t *fields,
                                 policy_trusts_fn trusts, const void *ctx);
