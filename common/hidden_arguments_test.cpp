/*
 * Runs the query search and the overwriting together on whole URLs, and the whole-argument form on
 * its own. Each expected text is as long as its input, because bytes are replaced in place and
 * never removed.
 */
#include "common/hidden_arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace hidden = common::hidden_arguments;

// The URL with every value of "token" overwritten, as the program leaves its argument.
std::string hidden_url(std::string url) {
  // The spans are offsets found once, before the first overwrite; overwriting changes no length,
  // so the later spans still fit.
  for (const auto span : hidden::query_values(url, "token")) hidden::overwrite(url.data(), span);
  return url;
}

// A value runs to the next "&", so in "&&token=a=b&" the inner "=" belongs to it and three bytes
// are overwritten.
TEST(HiddenArguments, TokenValuesOfAQuery) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"ws://127.0.0.1:3000/ws?token=s3cret", "ws://127.0.0.1:3000/ws?token=xxxxxx"},
      {"ws://h/ws?a=1&token=s3cret&b=2", "ws://h/ws?a=1&token=xxxxxx&b=2"},
      {"ws://h/ws?token=one&token=two", "ws://h/ws?token=xxx&token=xxx"},
      {"ws://h/ws?token=s3cret#token=frag", "ws://h/ws?token=xxxxxx#token=frag"},
      {"ws://h/ws?mytoken=keep&tokens=keep", "ws://h/ws?mytoken=keep&tokens=keep"},
      {"ws://h/ws?token=&token", "ws://h/ws?token=&token"},
      {"ws://h/token=keep", "ws://h/token=keep"},
      {"ws://h/ws?x=a?token=s", "ws://h/ws?x=a?token=s"},
      {"ws://h/ws?&&token=a=b&", "ws://h/ws?&&token=xxx&"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden_url(c.url), c.shown) << c.url;
}

TEST(HiddenArguments, AWholeArgumentKeepsItsLength) {
  char argument[] = "s3cret";
  hidden::overwrite(argument);
  EXPECT_STREQ(argument, "xxxxxx");
  char empty[] = "";
  hidden::overwrite(empty);
  EXPECT_STREQ(empty, "");
}

}  // namespace
