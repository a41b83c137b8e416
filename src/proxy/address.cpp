// Backend host texts to addresses: see address.h.
#include "proxy/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/platform.h"

// Brackets go only as a pair, so "[::1" stays whole. The length test keeps a lone "[" from
// matching both ends. With cap 0 nothing is written, not even a terminator.
const char *proxy_host_bare(const char *host, char *out, size_t cap) {
    if (cap == 0) return out;
    size_t len = std::strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
        host++;
        len -= 2;
    }
    if (len > cap - 1) len = cap - 1;
    std::memcpy(out, host, len);
    out[len] = '\0';
    return out;
}

bool proxy_host_is_ip(const char *host) {
    char bare[256];
    proxy_host_bare(host, bare, sizeof bare);
    // Sized for the larger IPv6 form, so either parse fits. The bytes are discarded.
    unsigned char a[sizeof(in6_addr)];
    return inet_pton(AF_INET, bare, a) == 1 || inet_pton(AF_INET6, bare, a) == 1;
}

int proxy_host_resolve(const char *host, uint16_t port, struct sockaddr_storage *addr,
                       socklen_t *addr_len) {
    char bare[256];
    return tarvel_resolve_tcp(proxy_host_bare(host, bare, sizeof bare), port, addr, addr_len);
}
