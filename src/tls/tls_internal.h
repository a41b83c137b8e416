// What the tests of the TLS server reach beyond its public interface.
#pragma once

#include <cstdint>

#include "tls/tls_server.h"

// Moves the clock of s's ticket keys forward by seconds (rotation without
// waiting for it).
void tls_server_shift_ticket_clock(tls_server_t *s, int64_t seconds);
