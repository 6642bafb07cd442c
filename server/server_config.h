// Command-line options of the `server` program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {

/// A numeric listening address: an IPv4 or IPv6 address with a port.
struct BindAddress {
  std::string host;  // the address in its canonical text form, without brackets
  bool ipv6 = false;
  unsigned short port = 0;

  /// "127.0.0.1:3000" or "[::1]:3000".
  std::string to_string() const;
  /// True for 127.0.0.0/8 and for ::1 exactly; an IPv4-mapped address is not loopback.
  bool is_loopback() const;
};

/// Parses "A.B.C.D:PORT" or "[IPV6]:PORT"; host names are refused.
std::optional<BindAddress> parse_bind_address(std::string_view text);

/// The parsed command line of the server.
struct ServerConfig {
  BindAddress bind{"127.0.0.1", false, 3000};
  std::optional<std::string> token;            // never empty when present
  std::optional<std::filesystem::path> data_dir;        // never empty when present
  std::optional<std::filesystem::path> restore_source;  // never empty when present
  bool test_fixtures = false;

  /// Reads the arguments after the program name; the error is the sentence to print before the
  /// usage line.
  static std::expected<ServerConfig, std::string> parse(std::span<const std::string> args);

  /// The indexes in `args` of the values given to "--token", paired with their options as
  /// `parse` pairs them (so "--token --bind" names "--bind"), for the program to hide them.
  static std::vector<std::size_t> token_positions(std::span<const std::string> args);
};

/// The refusals of an empty "--data-dir" and an empty "--office-restore" value.
inline constexpr std::string_view kEmptyDataDirSentence = "Data directory cannot be an empty path";
inline constexpr std::string_view kEmptyRestoreSourceSentence = "Backup folder cannot be an empty path";

/// The usage line printed after an option error.
inline constexpr std::string_view kUsageLine =
    "Usage: server [--bind ADDR:PORT] [--token SECRET] [--data-dir PATH] [--office-restore BACKUP-DIR]";

}  // namespace server
