// A handler table for tests of the engine at its interface: what a request
// does is named by its path (see test_handler.cpp for the list), answers are
// HTTP/1.1 heads with Content-Length, and tasks step on eventfds of their
// own. Its calls run on the engine's workers; the figures below may be read
// from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "engine/handler.h"

namespace tarvel_test {

constexpr size_t kTestBig = 8u << 20;  // the largest answer of /mem/N and /file/N

// The pattern bytes and their memory file; before the engine starts.
bool test_handler_init();
// After the engine stopped.
void test_handler_release();
const engine_handler_t *test_handler();
// kTestBig bytes of pattern_bytes: what /mem/N and /file/N send the first N of.
const std::string &test_pattern();
// Tasks begun and not yet finished or cancelled.
int test_tasks_live();
// What /echo answers for a request body.
std::string echo_of(const std::string &body);

}  // namespace tarvel_test
