// The office handle as the chat server sees it: opened at start-up, attached to the hub state for
// a loopback listener and used only by the office routes.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace server::office {

/// True when this build contains the office engine. Without it the server runs with no office
/// attached: start-up skips opening it and the office routes answer as for a missing office.
bool available();

/// The sentence reported when an office operation is asked for in a build without the office.
inline constexpr const char* kUnavailableSentence = "The office is not available in this build.";

/// One office. Copies share the same office.
class Office {
 public:
  /// Creates or opens the office's storage under "office" in the data directory.
  static std::expected<Office, std::string> open(const std::filesystem::path& data_dir);

  /// Restores a verified office backup into a fresh data directory; the answer is the result
  /// record as compact JSON text.
  static std::expected<std::string, std::string> restore_backup(const std::filesystem::path& backup,
                                                                const std::filesystem::path& data_dir);

  /// Switches the office to its synthetic test providers.
  std::expected<void, std::string> enable_fixture_mode();

  /// Starts office automation in the background and returns at once.
  void start();

 private:
  struct Impl;
  explicit Office(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace server::office
