#include "server/office/office.h"

namespace server::office {

// The office engine is not part of this build; every entry reports that plainly.
struct Office::Impl {};

bool available() { return false; }

std::expected<Office, std::string> Office::open(const std::filesystem::path&) {
  return std::unexpected(std::string(kUnavailableSentence));
}

std::expected<std::string, std::string> Office::restore_backup(const std::filesystem::path&,
                                                               const std::filesystem::path&) {
  return std::unexpected(std::string(kUnavailableSentence));
}

std::expected<void, std::string> Office::enable_fixture_mode() {
  return std::unexpected(std::string(kUnavailableSentence));
}

void Office::start() {}

}  // namespace server::office
