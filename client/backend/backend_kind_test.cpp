/*
 * Checks that parse accepts just the two exact words, that wrong case, a leading space or no text
 * gives the error quoting the input, and that a default-made kind reads "codex".
 */
#include "client/backend/backend_kind.h"

#include <gtest/gtest.h>

namespace {

using client::backend::BackendKind;

TEST(BackendKindParse, ExactLowerCaseWordsOnly) {
  EXPECT_EQ(BackendKind::parse("codex").value(), BackendKind::Codex);
  EXPECT_EQ(BackendKind::parse("cli").value(), BackendKind::Cli);
  for (const char* text : {"Codex", "CLI", "", " cli"}) {
    const auto kind = BackendKind::parse(text);
    ASSERT_FALSE(kind) << text;
    EXPECT_EQ(kind.error(), "Unknown backend '" + std::string(text) + "' (expected \"codex\" or \"cli\")");
  }
  EXPECT_EQ(BackendKind(BackendKind::Cli).text(), "cli");
  EXPECT_EQ(BackendKind().text(), "codex");
}

}  // namespace
