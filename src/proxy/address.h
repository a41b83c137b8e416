// Backend hosts as URLs write them ("name", "192.0.2.1", "[2001:db8::1]")
// turned into what sockets and certificate checks take: the brackets of an
// IPv6 literal belong to the URL and the Host line, never to the address.
//
// Keeps no state; safe from any thread; nothing is logged. Failure is a
// result with errno set.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// host without the brackets of an IPv6 literal ("[::1]" gives "::1"), any
// other text as it is, into out (cap bytes, cut to fit). Returns out.
const char *proxy_host_bare(const char *host, char *out, size_t cap);
// Whether host, bracketed or bare, is an IPv4 or IPv6 address.
bool proxy_host_is_ip(const char *host);
// The socket address of host (bracketed or bare) and port, by
// tarvel_resolve_tcp: an address as it is, a name's IPv4 address first and
// else its IPv6 one. 0, or -1 when it does not resolve.
int proxy_host_resolve(const char *host, uint16_t port, struct sockaddr_storage *addr,
                       socklen_t *addr_len);
