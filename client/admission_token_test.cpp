/*
 * Masks a writable argument list and compares every string afterwards, changed or not.
 */
#include "client/admission_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AdmissionToken, HiddenInEveryArgumentButTheProgramName) {
  // "s3cret" becomes six x's and "other" five; "token=plain" has no "?" before it and stays.
  std::vector<std::string> storage = {"client?token=name", "--url", "ws://127.0.0.1:3000/ws?token=s3cret",
                                      "--initial", "see wss://h/ws?a=1&token=other", "--name", "token=plain"};
  std::vector<char*> argv;
  // These pointers reach into storage, so it must not grow before the check.
  for (auto& text : storage) argv.push_back(text.data());
  client::hide_admission_tokens(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(storage, (std::vector<std::string>{"client?token=name", "--url", "ws://127.0.0.1:3000/ws?token=xxxxxx",
                                               "--initial", "see wss://h/ws?a=1&token=xxxxx", "--name",
                                               "token=plain"}));
}

}  // namespace
