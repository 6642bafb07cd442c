/*
 * Turns the command line into a ServerConfig, stopping at the first argument it refuses. parse
 * walks the arguments in steps of one for the lone flag and two for an option with its value, and
 * sends "--bind" values through parse_bind_address and parse_port. token_positions walks the same
 * way without judging the values, so the two loops must keep the same steps.
 */
#include "server/server_config.h"

#include <arpa/inet.h>

#include <charconv>

#include "common/validation.h"

namespace server {

namespace {

// Five characters at most keep the number far below overflow, so 99999 is read and then refused by
// the range check. Leading zeros pass ("00080" is 80), zero is kept, and a sign is refused because
// from_chars takes no minus for an unsigned type.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

}  // namespace

std::string BindAddress::to_string() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

bool BindAddress::is_loopback() const {
  if (ipv6) {
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(addr.s6_addr), std::end(addr.s6_addr), std::begin(loopback.s6_addr));
  }
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

std::optional<BindAddress> parse_bind_address(std::string_view text) {
  BindAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The length is tested before the byte after the bracket is read: in "[::1]" the bracket is
    // the last character, so there is nothing to index.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.ipv6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  auto port_value = parse_port(port);
  if (!port_value) return std::nullopt;
  std::string host_text(host);
  char canonical[INET6_ADDRSTRLEN] = {};
  if (out.ipv6) {
    in6_addr addr{};
    // A zone suffix ("%eth0") or any other decoration is refused: numeric addresses only.
    if (inet_pton(AF_INET6, host_text.c_str(), &addr) != 1) return std::nullopt;
    // Writing the parsed address back gives one spelling for each address: "[0:0:0:0:0:0:0:1]:80"
    // is stored as host "::1".
    inet_ntop(AF_INET6, &addr, canonical, sizeof canonical);
  } else {
    in_addr addr{};
    // inet_pton takes exactly the dotted-decimal form with four parts.
    if (inet_pton(AF_INET, host_text.c_str(), &addr) != 1) return std::nullopt;
    inet_ntop(AF_INET, &addr, canonical, sizeof canonical);
  }
  out.host = canonical;
  out.port = *port_value;
  return out;
}

std::expected<ServerConfig, std::string> ServerConfig::parse(std::span<const std::string> args) {
  ServerConfig config;
  // The default port comes from local_server_port(), not from the member initialiser; a "--bind"
  // later replaces the whole address.
  config.bind = BindAddress{"127.0.0.1", false, common::validation::local_server_port()};
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg == "--office-test-fixtures") {
      config.test_fixtures = true;
      ++i;
      continue;
    }
    // Tested before the name is known, so an unknown option standing last is reported as lacking a
    // value.
    if (i + 1 == args.size()) return std::unexpected(arg + " requires a value");
    const std::string& value = args[i + 1];
    i += 2;
    if (arg == "--bind") {
      auto address = parse_bind_address(value);
      if (!address) return std::unexpected("'" + value + "' is not a valid address:port");
      config.bind = *address;
    } else if (arg == "--token") {
      if (value.empty()) return std::unexpected(std::string("Token cannot be empty"));
      config.token = value;
    } else if (arg == "--data-dir") {
      // An empty path would make the current directory the data directory.
      if (value.empty()) return std::unexpected(std::string(kEmptyDataDirSentence));
      config.data_dir = std::filesystem::path(value);
    } else if (arg == "--office-restore") {
      // Likewise an empty backup folder would be read from the current directory.
      if (value.empty()) return std::unexpected(std::string(kEmptyRestoreSourceSentence));
      config.restore_source = std::filesystem::path(value);
    } else {
      return std::unexpected("Unknown option: " + arg);
    }
  }
  return config;
}

std::vector<std::size_t> ServerConfig::token_positions(std::span<const std::string> args) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--office-test-fixtures") {
      ++i;
      continue;
    }
    // A last option without a value has nothing to hide; parse refuses the same arguments.
    if (i + 1 == args.size()) break;
    // With "--bind --token --token s3cret" the first "--token" is the value of "--bind", so only
    // index 3 is recorded.
    if (args[i] == "--token") positions.push_back(i + 1);
    i += 2;
  }
  return positions;
}

}  // namespace server
