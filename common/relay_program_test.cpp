/*
 * Checks that the path starts as the running executable and then follows the latest use call,
 * which changes state shared by the whole process.
 */
#include "common/relay_program.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(RelayProgram, TheRunningProgramUntilAnotherIsNamed) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(common::relay_program::path(), self);
  const std::string beside = (std::filesystem::path(self).parent_path() / "client").string();
  common::relay_program::use(beside);
  EXPECT_EQ(common::relay_program::path(), beside);
  common::relay_program::use(self);  // the other tests of this program expect themselves
}
