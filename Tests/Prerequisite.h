// A test whose tool or fixture is missing checks nothing. On a developer's machine it is skipped,
// saying what is missing; under CI (CI set in the environment, as .ci/run sets it) it fails,
// since CI installs every tool and has every fixture, and a skip there would pass empty.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace prerequisite {

inline bool UnderCi() {
    return std::getenv("CI") != nullptr;
}

} // namespace prerequisite

// FR_MISSING("qemu-system-arm is not installed"), or with more streamed: FR_MISSING("no " << Dir).
// Ends the test (or its SetUp) at once.
#define FR_MISSING(What)                                                                                     \
    do {                                                                                                     \
        if (::prerequisite::UnderCi())                                                                       \
            GTEST_FAIL() << What << " (under CI a missing tool or fixture fails the test)";                  \
        else                                                                                                 \
            GTEST_SKIP() << What;                                                                            \
    } while (0)
