/*
 * Checks that wiping overwrites a string's whole storage, beyond its current length, and that
 * moved-from secrets and parsed trees keep no text. The checks read the old storage through
 * pointers taken beforehand, which works only while wiping does not reallocate.
 */
#include "common/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace secrets = common::secrets;

namespace {

TEST(Secrets, WipeClearsTheWholeStorage) {
  // The lengths are chosen so that, with common string implementations, one text sits in the
  // inline buffer and the other on the heap.
  for (const std::string& value : {std::string("short"), std::string(100, 'k')}) {
    std::string text = value;
    text.resize(2);  // the bytes past the new end stay in the storage until wiped
    const char* storage = text.data();
    const std::size_t capacity = text.capacity();
    secrets::wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), storage);  // wiping does not reallocate
    EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0')) << value.size();
  }
}

TEST(Secrets, MovedFromSecretTextKeepsNoCopy) {
  secrets::SecretText small("k3y");
  const char* inline_bytes = small.text().data();
  secrets::SecretText moved(std::move(small));
  EXPECT_EQ(moved.text(), "k3y");
  EXPECT_TRUE(small.text().empty());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(std::string(inline_bytes, 3), std::string(3, '\0'));

  secrets::SecretText target("old");
  secrets::SecretText source("new");
  target = std::move(source);
  EXPECT_EQ(target.text(), "new");
  EXPECT_TRUE(source.text().empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Secrets, WipeOfATreeClearsKeysAndTexts) {
  auto tree = common::json::parse(R"({"key":{"inner":["s3cret", 1, {"k":"v"}]}})").value();
  secrets::wipe(tree);
  // Member names are emptied along with texts, while the number 1 stays.
  EXPECT_EQ(common::json::write_compact(tree), R"({"":{"":["",1,{"":""}]}})");
}

}  // namespace
