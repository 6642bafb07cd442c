// Runs the owner's command handlers over a real office the way the engine's dispatch will, so
// tests reach every owner command (the ones the command route refuses included) without the
// network:
//
//   owner_harness command --data-dir DIR [--fixtures]
//       reads one office request (JSON) on standard input, opens the office as the server's
//       start-up does (fixture mode when asked), runs its owner handler with the store locked, or
//       the office's own command for the actions the engine serves, and prints the answer as
//       canonical JSON (exit 0), or "Error: <sentence>" on standard error (exit 1).
//   owner_harness restore --backup DIR --data-dir DIR
//       restores a backup folder offline and prints the answer indented (exit 0), or the error
//       (exit 1).
//
// Bad usage exits 2.

#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/backup.h"
#include "server/office/office.h"
#include "server/office/owner_handlers.h"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using server::office::Office;

int usage() {
  std::cerr << "usage: owner_harness command --data-dir DIR [--fixtures]\n"
               "       owner_harness restore --backup DIR --data-dir DIR\n";
  return 2;
}

int fail(const std::string& sentence) {
  std::cerr << "Error: " << sentence << '\n';
  return 1;
}

int command(const fs::path& data_dir, bool fixtures) {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto request = common::office::read_request(text);
  if (!request) return fail(request.error().to_string());
  auto office = Office::open(data_dir);
  if (!office) return fail("Could not start persistent office: " + office.error());
  if (fixtures) {
    if (auto enabled = office->enable_fixture_mode(); !enabled) return fail(enabled.error());
  }
  std::optional<std::expected<json::Value, std::string>> answer;
  {
    auto guard = office->locked();
    if (!guard) return fail(guard.error());
    auto scope = server::office::owner_scope(office->context(**guard));
    answer = server::office::owner_request(scope, *request);
  }
  if (!answer) answer = office->command(*request);
  if (!*answer) return fail(answer->error());
  std::cout << json::write_canonical(**answer) << '\n';
  return 0;
}

int restore(const fs::path& backup, const fs::path& data_dir) {
  auto answer = server::office::restore_office(backup, data_dir);
  if (!answer) return fail(answer.error());
  std::cout << json::write_pretty(*answer) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view verb = argv[1];
  std::optional<fs::path> data_dir;
  std::optional<fs::path> backup;
  bool fixtures = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--backup" && i + 1 < argc) {
      backup = argv[++i];
    } else if (arg == "--fixtures") {
      fixtures = true;
    } else {
      return usage();
    }
  }
  if (!data_dir) return usage();
  if (verb == "command") return command(*data_dir, fixtures);
  if (verb == "restore" && backup) return restore(*backup, *data_dir);
  return usage();
}
