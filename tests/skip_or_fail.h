// A test that cannot run here (no tmpfs mount, no block device node, not
// root) skips; under CI=true, where the machine is set up for every test, it
// fails instead, so that a lost permission or a missing tool is seen.
#pragma once

#include <gtest/gtest.h>

#include "support.h"

#define SKIP_OR_FAIL(message)                                                                  \
    do {                                                                                       \
        if (::testing_support::under_ci()) FAIL() << message << " (under CI=true no test may skip)"; \
        GTEST_SKIP() << message;                                                               \
    } while (0)
