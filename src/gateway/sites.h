// The gateway's static files by host: the files of --root HOST=DIR for the
// requests of that host (its name, or "*.example.com" for its subdomains,
// matched as routes match hosts), those of --root for every other request.
// A request whose host has no site and no --root is left to the next
// handler.
//
// Ownership: the caller owns the record and the sites it names; they
// outlive the requests started on them. Threads: read-only once the engine
// runs; the files handler's per-worker state serves every site (its cache
// checks each file against the root it is asked for).
#pragma once

#include <string_view>

#include "engine/handler.h"
#include "files/handler.h"

#define GATEWAY_MAX_SITES 32

struct gateway_sites_t {
    files_site_t *any;  // --root, or null
    const char *hosts[GATEWAY_MAX_SITES];
    files_site_t *sites[GATEWAY_MAX_SITES];
    int count;
};

// The site of a request for host (as the client gave it), or null.
files_site_t *gateway_sites_pick(const gateway_sites_t *s, std::string_view host);

engine_handler_t gateway_sites_handler(gateway_sites_t *sites);
