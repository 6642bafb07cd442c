/*
 * Decides by keyword search whether a message asks for a capture and what should be captured.
 * `request_target` first looks for capture words, then tries targets from the most to the least
 * explicit: an address in the text, the application window, the desktop, and finally a recently
 * seen site through `pick_recent`. Addresses are found by splitting the text into words and
 * passing each through `address_in_word`, which trims, completes and parses it. Keywords are
 * matched on a lowercased copy, but addresses are read from the original text because the case of
 * a path matters. The functions keep no state between calls.
 */
#include "client/screenshot/capture_request.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/unicode.h"
#include "common/url.h"

namespace client::capture_request {
namespace {

constexpr std::size_t longest_address = 2048;

// Endings of file names that look like hosts ("notes.md") and are not taken for websites.
constexpr std::array<std::string_view, 14> file_endings = {"md",  "rs",  "js",   "png",  "jpg",  "pdf",  "txt",
                                                           "exe", "zip", "csv", "jpeg", "webp", "toml", "json"};

// Plain range checks, so the result does not depend on the locale and bytes of non-ASCII
// characters are refused.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters at which trimming stops. It applies to the ends of a word only; other characters
// inside it are left for the URL parser to judge.
bool kept_in_word(char c) {
  if (ascii_alnum(c)) return true;
  switch (c) {
    case ':': case '.': case '/': case '-': case '_': case '=': case '?': case '&': case '#': return true;
    default: return false;
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Words at Unicode white space, empty ones dropped.
std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto decoded = common::unicode::decode(text, i);
    if (decoded.valid && common::unicode::is_white_space(decoded.scalar)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + decoded.length;
    }
    i += decoded.length;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

// Words of ASCII letters and digits (the text is already lowercased).
std::vector<std::string_view> alnum_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  // Runs one step past the end, so that the end of the text closes the last word like any
  // separator.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || !ascii_alnum(text[i])) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// Returns the normalised address held in one word, or nothing if the word is not acceptable as a
// website. A bare host is tried as https and has to pass stricter tests than an address written
// with its scheme.
std::optional<std::string> address_in_word(std::string_view word) {
  // Every byte of a multi-byte character is outside the kept set, so trimming bytes removes whole
  // characters at the ends.
  while (!word.empty() && !kept_in_word(word.front())) word.remove_prefix(1);
  while (!word.empty() && !kept_in_word(word.back())) word.remove_suffix(1);
  while (!word.empty() && std::string_view(",.);]").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;

  const bool written_with_scheme = word.starts_with("https://") || word.starts_with("http://");
  std::string candidate;
  if (written_with_scheme) {
    candidate = word;
  } else {
    // Without a scheme, a dot is the minimum sign of a host. A backslash suggests a file path, and
    // URL parsers may read it as a slash, so it is refused before parsing.
    if (!contains(word, ".") || contains(word, "\\")) return std::nullopt;
    candidate = "https://";
    candidate += word;
  }
  if (candidate.size() > longest_address) return std::nullopt;

  auto url = common::url::parse(candidate);
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) return std::nullopt;
  if (!written_with_scheme) {
    const std::string host = url->hostname();
    const auto dot = host.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string ending = common::unicode::ascii_lower(std::string_view(host).substr(dot + 1));
    if (std::find(file_endings.begin(), file_endings.end(), ending) != file_endings.end()) return std::nullopt;
  }
  if (url->has_credentials()) return std::nullopt;
  return url->href();
}

// The host with its leading "www." labels removed, up to its first dot.
std::string_view site_name(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return host.substr(0, host.find('.'));
}

// Chooses among the recent sites in two passes: the newest whose name occurs in the message,
// otherwise the newest entry if all parsable ones share a single host. When neither applies, the
// answer is the question for an address.
Request pick_recent(std::string_view lower, const std::vector<std::string>& recent_sites) {
  std::optional<std::string> picked;
  std::set<std::string> hosts;
  for (auto entry = recent_sites.rbegin(); entry != recent_sites.rend(); ++entry) {
    auto url = common::url::parse(*entry);
    if (!url || url->hostname().empty()) continue;
    const std::string host = url->hostname();
    const std::string_view name = site_name(host);
    if (name.size() > 3 && contains(lower, name)) {
      picked = *entry;
      break;
    }
  }
  if (!picked) {
    for (const std::string& entry : recent_sites) {
      auto url = common::url::parse(entry);
      if (url && !url->hostname().empty()) hosts.insert(url->hostname());
    }
    // Entries that do not parse are not counted as hosts, yet the last entry is taken as it
    // stands; if that one does not parse, the check below asks for the address. With no entries
    // the set is empty and nothing is picked.
    if (hosts.size() == 1) picked = recent_sites.back();
  }
  if (!picked) return std::unexpected(ask_for_site());
  auto url = common::url::parse(*picked);
  if (!url) return std::unexpected(ask_for_site());
  if (contains(lower, "homepage") || contains(lower, "home page")) {
    url->clear_path();
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
  }
  return CaptureTarget{Site{url->href()}};
}

}  // namespace

std::string ask_for_site() { return "Please provide the site URL to capture (for example, https://example.com)."; }

std::optional<std::string> site_url_in_text(std::string_view text) {
  for (std::string_view word : white_space_words(text)) {
    if (auto address = address_in_word(word)) return address;
  }
  return std::nullopt;
}

Request request_target(std::string_view text, const std::vector<std::string>& recent_sites) {
  const std::string lower = common::unicode::ascii_lower(text);
  // A message that names this tool is left alone even if it also contains a capture word, so the
  // test has to come before the keyword search.
  if (contains(lower, "desktop_snapshot_app")) return std::nullopt;

  // "capture" is an ordinary word, so it needs a companion: "capture the page" counts, "capture
  // the moment" does not. The other phrases are enough by themselves.
  const bool asked = contains(lower, "screenshot") || contains(lower, "screen shot") || contains(lower, "snapshot") ||
                     contains(lower, "screen grab") ||
                     (contains(lower, "capture") &&
                      std::ranges::any_of(std::array<std::string_view, 6>{"site", "page", "screen", "desktop", "window",
                                                                          "quillmarsh"},
                                          [&](std::string_view word) { return contains(lower, word); }));
  if (!asked) return std::nullopt;

  // Comes before the window and desktop tests so that a written address wins over them, as in a
  // message that names both the application and a site.
  if (auto address = site_url_in_text(text)) return CaptureTarget{Site{std::move(*address)}};
  if (contains(lower, "quillmarsh")) return CaptureTarget{AppWindow{}};

  const std::vector<std::string_view> words = alnum_words(lower);
  // Compares neighbouring words, so extra spaces or punctuation between "this" and "app" do not
  // matter. `i + 1 < size` also holds up for an empty list, where `size - 1` would wrap.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "this" && (words[i + 1] == "app" || words[i + 1] == "window")) return CaptureTarget{AppWindow{}};
  }
  // Matched as a whole word: "desktop-app" splits into "desktop" and "app" and counts, while
  // "desktops" does not.
  const bool desktop_word = std::find(words.begin(), words.end(), "desktop") != words.end();
  constexpr std::array<std::string_view, 8> screen_phrases = {"my screen",     "our screen",  "the screen",
                                                              "current screen", "entire screen", "full screen",
                                                              "all monitors",  "all screens"};
  if (desktop_word || std::ranges::any_of(screen_phrases, [&](std::string_view p) { return contains(lower, p); })) {
    return CaptureTarget{Desktop{}};
  }
  return pick_recent(lower, recent_sites);
}

}  // namespace client::capture_request
