// Where the reference data of the speech engine lives: ../shared/golden beside the source tree,
// or $QUORVEL_SHARED_DIR/golden when that is set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::test {

// The shared data folder: $QUORVEL_SHARED_DIR, or ../shared beside the source tree.
std::filesystem::path sharedDir();
// The golden folder, or an empty path when it is not there (a checkout without shared data).
std::filesystem::path goldenDir();

} // namespace quorvel::test

// Declares `dir` as the golden folder, or skips the test when there is none.
#define QUORVEL_REQUIRE_GOLDEN(dir)                                                                          \
    const std::filesystem::path dir = ::quorvel::test::goldenDir();                                          \
    if (dir.empty())                                                                                         \
    GTEST_SKIP() << "golden reference data not found (QUORVEL_SHARED_DIR/golden); nothing compared"
