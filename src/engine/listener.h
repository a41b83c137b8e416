// Listening sockets of the engine: the HOST:PORT syntax of a listen address
// and the bound, non-blocking listener. Safe from any thread; failures are
// logged where they happen and reported by return value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Host and port of a listen address ("127.0.0.1:8080", "[::1]:8080",
// "localhost:0"); host without brackets, *v6 for a bracketed address.
// false when it has another form.
bool engine_split_listen(std::string_view s, std::string_view *host, uint16_t *port, bool *v6);

// Binds and listens on spec (non-blocking, close-on-exec, SO_REUSEADDR; an
// IPv6 address only for IPv6); the bound address goes into shown as
// "127.0.0.1:PORT" or "[::1]:PORT". Returns the descriptor, -2 when the
// address cannot be understood or resolved (a configuration error), -1 when
// the socket cannot be bound. The reason is logged, or written to err when
// err is given (one line).
int engine_open_listener(const char *spec, char *shown, size_t cap, char *err = nullptr,
                         size_t err_cap = 0);
