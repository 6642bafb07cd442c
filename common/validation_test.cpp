/*
 * Pins the port number, so changing the constant breaks this.
 */
#include "common/validation.h"

#include <gtest/gtest.h>

namespace {

TEST(Validation, LocalServerPortIs3000) { EXPECT_EQ(common::validation::local_server_port(), 3000); }

}  // namespace
