/*
 * Checks that the version text holds exactly two dots.
 */
#include "common/build_info.h"

#include <gtest/gtest.h>

TEST(BuildInfo, VersionIsDottedTriple) {
  const auto v = common::build_info::version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}
