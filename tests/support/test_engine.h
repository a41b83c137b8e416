// The engine run in-process, for tests of it at its interfaces: engine_run
// on a thread of its own with the test's handlers and listeners on
// 127.0.0.1 port 0, and the stop a signal would bring: SIGTERM sent to that
// thread, which reads it from the engine's signalfd (SIGTERM is blocked in
// it and in every worker it starts, so the signal never reaches the test's
// threads). The engine's state is the process's, so a test binary runs one
// engine for all its tests (start it from a test environment) and changes
// time-outs with engine_apply.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace tarvel_test {

// A configuration for tests: one plain listener on 127.0.0.1:0, 2 workers,
// time-outs of 5 s, a body limit of 1 MiB, no access log.
engine_config_t engine_test_config();

// Runs engine_run(cfg) on a thread (cfg must live until engine_stop_test)
// and waits up to timeout_ms until every listener of cfg is bound. False
// when the engine did not come up (it is stopped again then).
bool engine_start_test(const engine_config_t *cfg, int timeout_ms = 5000);
// The port of listener index of the running engine.
uint16_t engine_test_port(int index = 0);
// Stops the engine started above and waits up to timeout_ms for
// engine_run to return: its exit status, or -1 when it did not return.
int engine_stop_test(int timeout_ms = 10000);

// A connection to 127.0.0.1:port with TCP_NODELAY (pieces leave as written)
// and, when rcvbuf > 0, a small receive buffer; -1 on failure.
int engine_test_connect(uint16_t port, int rcvbuf = 0);
// Sends all of data (bounded); false on failure.
bool send_all(int fd, const std::string &data);
// Receives exactly n bytes (fewer when the peer closes or timeout_ms passes).
std::string recv_exact(int fd, size_t n, int timeout_ms = 5000);
// Whether the peer closes within timeout_ms (bytes read meanwhile go to *got).
bool recv_until_close(int fd, int timeout_ms, std::string *got = nullptr);

// n bytes of a fixed pattern that shows a lost, doubled or moved byte.
std::string pattern_bytes(size_t n, size_t offset = 0);

}  // namespace tarvel_test
