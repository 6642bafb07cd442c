/*
 * Table tests for the two text functions of the capture request code. The first table runs
 * messages, some with a list of recent sites, through `request_target` and compares outcomes as
 * text made by `describe`. The second feeds single texts to `site_url_in_text` and compares the
 * normalised address or its absence. Many rows are near misses that differ from an accepted
 * message in one word or character, so they pin down where each rule ends.
 */
#include "client/screenshot/capture_request.h"

#include <gtest/gtest.h>

namespace client::capture_request {
namespace {

// Wraps an address in the variant, the expected and the optional that make up a `Request`; the
// address must be in the parser's normalised form, since it is compared literally.
Request site(std::string url) { return CaptureTarget{Site{std::move(url)}}; }
const Request desktop = CaptureTarget{Desktop{}};
const Request app_window = CaptureTarget{AppWindow{}};
const Request ask = std::unexpected(ask_for_site());
const Request none = std::nullopt;

// Gives each of the four outcomes a distinct text, so a failed comparison prints something
// readable. The optional is tested before the expected inside it: the first star removes the
// optional, the second the expected, leaving the variant.
std::string describe(const Request& r) {
  if (!r) return "none";
  if (!*r) return "ask: " + r->error();
  if (auto* s = std::get_if<Site>(&**r)) return "Site " + s->url;
  return std::holds_alternative<Desktop>(**r) ? "Desktop" : "AppWindow";
}

TEST(CaptureRequest, ClassifiesMessages) {
  struct Case {
    const char* text;
    std::vector<std::string> recent;
    Request expected;
  };
  const std::vector<Case> cases = {
      {"Take a screenshot of example.com, please", {}, site("https://example.com/")},
      {"SCREENSHOT https://Example.COM/Path?q=1#top", {}, site("https://example.com/Path?q=1#top")},
      {"screenshot my screen", {}, desktop},
      {"Can you capture this window?", {}, app_window},
      {"a screenshot of this   app", {}, app_window},
      {"capture this app", {}, none},  // "app" is no companion word of "capture"
      {"capture the page", {}, ask},
      {"use desktop_snapshot_app for a screenshot", {}, none},
      {"capture the moment", {}, none},
      {"capture the site", {}, ask},
      {"please capture quillmarsh", {}, app_window},
      {"Screenshot of Quillmarsh https://a.example", {}, site("https://a.example/")},
      {"screenshot notes.md", {}, ask},
      {"screen shot of the desktops", {}, ask},
      {"snapshot of the desktop-app", {}, desktop},
      {"screen grab of all monitors", {}, desktop},
      {"a screenshot of the entire screen", {}, desktop},
      {"hello there", {"https://example.com/"}, none},
      // Recent sites: the name in the text, newest first, then the one-host rule.
      {"screenshot the example home page",
       {"https://www.example.com/a?x=1#f", "https://other.org/", "https://www.example.com/b?y=2#g"},
       site("https://www.example.com/")},
      {"screenshot of other please", {"https://other.org/x", "https://example.com/b"}, site("https://other.org/x")},
      {"screenshot it", {"https://example.com/a", "https://example.com/b?z#q"}, site("https://example.com/b?z#q")},
      {"screenshot its homepage", {"https://example.com/a", "https://example.com/b?z#q"},
       site("https://example.com/")},
      {"screenshot it", {"https://example.com/a", "https://other.org/"}, ask},
      // A site name of three characters is matched only through the one-host rule.
      {"screenshot abc", {"https://abc.org/x", "https://other.org/"}, ask},
      {"screenshot abc", {"https://abc.org/x", "https://abc.org/y"}, site("https://abc.org/y")},
      {"screenshot it", {"not an address", "https://example.com/a"}, site("https://example.com/a")},
      {"screenshot it", {"https://example.com/a", "not an address"}, ask},
  };
  for (const Case& c : cases) {
    const Request got = request_target(c.text, c.recent);
    // The message is printed on failure because the rows share this one line.
    EXPECT_EQ(describe(got), describe(c.expected)) << c.text;
  }
}

TEST(CaptureRequest, FindsTheFirstWebsiteAddress) {
  const std::string long_path(2048 - std::string("https://example.com/").size(), 'a');
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"see example.com, then", "https://example.com/"},
      {"(https://example.com/x).", "https://example.com/x"},
      {"first notes.md then http://a.example:8080/p", "http://a.example:8080/p"},
      {"report.pdf image.PNG data.json", std::nullopt},
      {"https://report.pdf", "https://report.pdf/"},  // written with its scheme: no ending test
      {"ftp://example.com", std::nullopt},
      {"https://user:pw@example.com and example.org", "https://example.org/"},
      {"user@example.com", std::nullopt},
      {"a\\b.com", std::nullopt},
      {"nodot", std::nullopt},
      {"\u00abexample.com\u00bb", "https://example.com/"},
      {"tab\texample.com", "https://example.com/"},
      {"word\u3000example.com", "https://example.com/"},  // ideographic space splits
      {"B\u00fccher.example", "https://xn--bcher-kva.example/"},
      {"\u00fc.example", "https://.example/"},  // a non-ASCII first character is trimmed away
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/"},
      {"127.0.0.1:8000/page", "https://127.0.0.1:8000/page"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/"},
      {"Example.COM...", "https://example.com/"},
      {"https://example.com/" + long_path, "https://example.com/" + long_path},
      {"https://example.com/" + long_path + "b", std::nullopt},
      {"https://exa mple.com", "https://exa/"},  // the first word, written with its scheme
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The printed text is cut to 80 bytes to keep the rows with very long paths readable.
    EXPECT_EQ(site_url_in_text(c.text), c.expected) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace client::capture_request
