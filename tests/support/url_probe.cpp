// Reads URL cases from standard input and prints how common::url parses each, one JSON object a
// line, so outside parsers (Node's URL, the conformance data) can be compared with ours.
//
// Input lines: the input text in hexadecimal, a blank, and the base URL in hexadecimal or "-".
// Output: {"ok":false} or {"ok":true,"href":...,"protocol":...,"username":...,"password":...,
// "host":...,"hostname":...,"port":...,"pathname":...,"search":...,"hash":...,"origin":...,
// "hasQuery":...,"hasFragment":...,"hostKind":...}.

#include "common/url.h"

#include <iostream>
#include <string>

namespace {

// Takes two digits per step, so "4a2f" gives the bytes 0x4a and 0x2f. An empty string gives an
// empty result, and an odd last digit is dropped. Each pair must start with a hex digit, since
// std::stoi throws otherwise.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string quoted(const std::string& s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20
    // test. The cast keeps it at 195, so it is copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

const char* kind_name(const common::url::Url& url) {
  if (!url.host_record()) return "none";
  // There is no default case, so compilers can warn when a new HostKind is not listed here.
  switch (url.host_record()->kind) {
    case common::url::HostKind::Domain: return "domain";
    case common::url::HostKind::IPv4: return "ipv4";
    case common::url::HostKind::IPv6: return "ipv6";
    case common::url::HostKind::Opaque: return "opaque";
    case common::url::HostKind::Empty: return "empty";
  }
  return "none";
}

}  // namespace

int main() {
  std::string line;
  // Every path through the loop prints exactly one line, so results can be matched to cases by
  // position.
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string input = from_hex(line.substr(0, space));
    // With no blank, space is npos: the substr above took the whole line as input, and the case
    // has no base.
    const std::string base_hex = space == std::string::npos ? "-" : line.substr(space + 1);
    std::expected<common::url::Url, std::string> base;
    if (base_hex != "-") {
      base = common::url::parse(from_hex(base_hex));
      if (!base) {
        std::cout << "{\"ok\":false,\"baseFailed\":true}\n";
        continue;
      }
    }
    // A default-constructed std::expected holds a value, so base tests true even when none was
    // given. The choice therefore rests on base_hex.
    const auto url = common::url::parse(input, base_hex != "-" ? &*base : nullptr);
    if (!url) {
      std::cout << "{\"ok\":false,\"error\":" << quoted(url.error()) << "}\n";
      continue;
    }
    // In the URL Standard, search is empty both for no query and for a bare "?"; hasQuery tells
    // them apart, as hasFragment does for hash.
    std::cout << "{\"ok\":true,\"href\":" << quoted(url->href())
              << ",\"protocol\":" << quoted(url->protocol())
              << ",\"username\":" << quoted(url->username())
              << ",\"password\":" << quoted(url->password())
              << ",\"host\":" << quoted(url->host())
              << ",\"hostname\":" << quoted(url->hostname())
              << ",\"port\":" << quoted(url->port_text())
              << ",\"pathname\":" << quoted(url->pathname())
              << ",\"search\":" << quoted(url->search())
              << ",\"hash\":" << quoted(url->hash())
              << ",\"origin\":" << quoted(url->origin())
              << ",\"hasQuery\":" << (url->query() ? "true" : "false")
              << ",\"hasFragment\":" << (url->fragment() ? "true" : "false")
              << ",\"hostKind\":\"" << kind_name(*url) << "\"}\n";
  }
  return 0;
}
