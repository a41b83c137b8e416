// What the tests of the TLS server reach beyond its public interface.
#pragma once

#include <cstdint>

#include "tls/tls_server.h"

// Moves the clock of s's ticket keys forward by seconds (rotation without
// waiting for it).
void tls_server_shift_ticket_clock(tls_server_t *s, int64_t seconds);
// With on, servers made from now on ask OpenSSL for kernel TLS even where
// tls_server_ktls_available() is false (the way back to user space).
void tls_server_ask_ktls_always(bool on);
