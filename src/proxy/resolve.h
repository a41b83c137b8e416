// Backends named by a host name follow the name: its address is looked up
// once, then looked up again in the background every resolve interval
// (route option resolve=SECONDS, default 30 s), so a service that moves is
// found at its new address for the next new connection, and connections to
// the old one are closed instead of reused. Addresses (IPv4, bracketed IPv6)
// are never looked up.
//
// Threads: lookups from any thread; the refresh from one background thread
// (the only place where a name lookup may wait, after the first one).
// State: one entry per named backend, made on its first connection and kept
// until proxy_resolve_forget.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "proxy/proxy.h"

#define PROXY_RESOLVE_DEFAULT_MS 30000

// The backend's address now: an address as it is; a name's last looked-up
// address (looked up now, on this thread, the first time). 0, or -1 when it
// does not resolve.
int proxy_backend_address(const proxy_backend_t *b, struct sockaddr_storage *addr,
                          socklen_t *len);
// How often b's name is looked up again; ms 0 means the default.
void proxy_set_resolve_interval(const proxy_backend_t *b, int ms);
// Looks up again every name whose interval has passed; logs each one whose
// address changed. Returns how many changed.
int proxy_resolve_refresh(int64_t now_ms);
// Grows by one whenever some name's address changed.
uint32_t proxy_resolve_epoch(void);
// Whether fd's peer is b's address now (after a change: a kept connection
// to the old address is not to be reused).
bool proxy_resolve_still_current(const proxy_backend_t *b, int fd);
// The background refresh: one thread that calls proxy_resolve_refresh every
// second, started once forwarding runs and stopped (joined) before the
// configuration is destroyed. false when the thread could not be started.
bool proxy_resolver_start(void);
void proxy_resolver_stop(void);
// Drops the entries of config's backends (before it is destroyed).
void proxy_resolve_forget(const proxy_config_t *config);
