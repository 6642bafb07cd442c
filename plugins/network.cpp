#include "plugins/network.h"

#include <vector>

namespace quillmarsh_plugins::network {

namespace url = common::url;

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool placeholder(std::string_view segment) {
  return segment.size() > 1 && segment.front() == '{' && segment.back() == '}';
}

std::vector<std::string_view> segments_after_slash(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// A placeholder's value: printable ASCII without the characters that would leave the segment
// or change what the path means, and never a dot segment.
bool acceptable_segment_value(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '#' || c == '%' || c == '/' || c == '?' || c == '\\') return false;
  }
  return true;
}

std::string encode_segment_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '"': out += "%22"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '`': out += "%60"; break;
      case '{': out += "%7B"; break;
      case '}': out += "%7D"; break;
      default: out += c;
    }
  }
  return out;
}

struct Range4 {
  std::uint32_t first, last;
};

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Range4 block(std::uint32_t base, unsigned prefix) {
  const std::uint32_t size_less_one = prefix == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> prefix);
  return {base, base | size_less_one};
}

constexpr Range4 kNotPublic4[] = {
    block(ip4(0, 0, 0, 0), 8),        // this network
    block(ip4(10, 0, 0, 0), 8),       // private
    block(ip4(100, 64, 0, 0), 10),    // shared address space
    block(ip4(127, 0, 0, 0), 8),      // loopback
    {ip4(168, 63, 129, 16), ip4(168, 63, 129, 16)},  // platform service address
    block(ip4(169, 254, 0, 0), 16),   // link-local
    block(ip4(172, 16, 0, 0), 12),    // private
    {ip4(192, 0, 0, 0), ip4(192, 0, 2, 255)},  // protocol assignments and documentation
    block(ip4(192, 88, 99, 0), 24),   // relay anycast
    block(ip4(192, 168, 0, 0), 16),   // private
    block(ip4(198, 18, 0, 0), 15),    // benchmarking
    block(ip4(198, 51, 100, 0), 24),  // documentation
    block(ip4(203, 0, 113, 0), 24),   // documentation
    {ip4(224, 0, 0, 0), ip4(255, 255, 255, 255)},  // multicast, reserved, broadcast
};

}  // namespace

std::expected<void, Error> validate_template(std::string_view path) {
  const auto refused = std::unexpected(Error::InvalidManifest);
  if (path.empty() || path.front() != '/') return refused;
  if (path.size() > 2048 || path.starts_with("//")) return refused;
  for (const std::string_view segment : segments_after_slash(path)) {
    if (segment.empty()) continue;
    if (placeholder(segment)) {
      const std::string_view name = segment.substr(1, segment.size() - 2);
      if (name.empty()) return refused;
      for (const char c : name)
        if (!ascii_alnum(c) && c != '_') return refused;
      continue;
    }
    if (segment == "." || segment == "..") return refused;
    for (const char c : segment)
      if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return refused;
  }
  return {};
}

std::expected<url::Url, Error> endpoint(std::string_view text) {
  const auto denied = std::unexpected(Error::DestinationDenied);
  auto parsed = url::parse(text);
  if (!parsed) return denied;
  const url::Url& u = *parsed;
  if (u.scheme() != "https") return denied;
  if (!u.username().empty() || !u.password().empty()) return denied;
  if (u.query().has_value() || u.fragment().has_value()) return denied;
  if (u.port_or_default() != std::optional<std::uint16_t>(443)) return denied;
  if (!u.host_record()) return denied;
  const url::Host& host = *u.host_record();
  if (host.kind != url::HostKind::Domain && host.kind != url::HostKind::IPv4 &&
      host.kind != url::HostKind::IPv6)
    return denied;
  const std::string& name = host.text;
  if (name.empty() || name.back() == '.') return denied;
  if (name == "localhost" || ends_with(name, ".localhost") || ends_with(name, ".local") ||
      ends_with(name, ".internal"))
    return denied;
  if (name.find('.') == std::string::npos) return denied;
  if (host.kind == url::HostKind::IPv4 && !public_ipv4(host.ipv4)) return denied;
  if (host.kind == url::HostKind::IPv6) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(host.ipv6[i] >> 8);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(host.ipv6[i] & 0xFF);
    }
    if (!public_ipv6(bytes)) return denied;
  }
  return std::move(*parsed);
}

std::expected<url::Url, Error> origin(std::string_view text) {
  auto u = endpoint(text);
  if (!u) return u;
  if (u->pathname() != "/" || u->origin() != text) return std::unexpected(Error::DestinationDenied);
  return u;
}

std::expected<url::Url, Error> rest_url(std::span<const std::string> allowed_origins,
                                        const std::optional<RestRoute>& http,
                                        const common::json::Value& input) {
  if (!http || !validate_template(http->path)) return std::unexpected(Error::InvalidManifest);
  if (allowed_origins.empty()) return std::unexpected(Error::DestinationDenied);
  const std::string& allowed = allowed_origins.front();
  auto u = origin(allowed);
  if (!u) return u;

  std::vector<std::string> segments;
  for (const std::string_view segment : segments_after_slash(http->path)) {
    if (!placeholder(segment)) {
      segments.emplace_back(segment);
      continue;
    }
    const common::json::Value* value = input.find(segment.substr(1, segment.size() - 2));
    if (value == nullptr || !value->is_string() || !acceptable_segment_value(value->as_string()))
      return std::unexpected(Error::InvalidInput);
    segments.push_back(encode_segment_value(value->as_string()));
  }
  u->set_path_segments(std::move(segments));

  std::vector<std::pair<std::string, std::string>> pairs;
  if (http->query != nullptr) {
    // A std::map iterates in ascending key order, the order the pairs are sent in.
    for (const auto& [key, property] : *http->query) {
      const common::json::Value* value = input.find(property);
      if (value == nullptr || !value->is_string()) return std::unexpected(Error::InvalidInput);
      pairs.emplace_back(key, value->as_string());
    }
  }
  u->set_query_pairs(pairs);

  if (u->origin() != allowed) return std::unexpected(Error::DestinationDenied);
  return u;
}

std::expected<url::Url, Error> rest_url(const PluginManifest& manifest, const PluginAction& action,
                                        const common::json::Value& input) {
  std::optional<RestRoute> route;
  if (action.http) route = RestRoute{action.http->path, &action.http->query};
  return rest_url(manifest.network.allowed_origins, route, input);
}

bool public_ipv4(std::uint32_t address) {
  for (const Range4& r : kNotPublic4)
    if (address >= r.first && address <= r.last) return false;
  return true;
}

bool public_ipv6(const std::array<std::uint8_t, 16>& a) {
  const unsigned first = (unsigned(a[0]) << 8) | a[1];
  const unsigned second = (unsigned(a[2]) << 8) | a[3];
  if ((first & 0xE000) != 0x2000) return false;          // outside 2000::/3
  if (first == 0x2001 && second <= 0x01FF) return false;  // 2001::/23
  if (first == 0x2001 && second == 0x0DB8) return false;  // 2001:db8::/32
  if (first == 0x2002 || first == 0x3FFE || first == 0x3FFF) return false;
  return true;
}

bool public_ip(std::span<const std::uint8_t> address) {
  if (address.size() == 4)
    return public_ipv4(ip4(address[0], address[1], address[2], address[3]));
  if (address.size() == 16) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(address.begin(), address.end(), bytes.begin());
    return public_ipv6(bytes);
  }
  return false;
}

}  // namespace quillmarsh_plugins::network
