// The options both programs take, with their --help texts: one table that
// the parser looks names up in and --help prints in order.
#pragma once

#include <cstddef>

struct config_option_def_t {
    const char *name;
    const char *arg;  // null: takes no value
    bool gateway_only;
    const char *help;
};

extern const config_option_def_t kConfigOptions[];
extern const size_t kConfigOptionCount;
