// The offline restore entry of the `Office` handle (server/office/office.h), kept beside the
// backup module it drives so the handle's own module does not depend on it.

#include "common/json.h"
#include "server/office/backup.h"
#include "server/office/office.h"

namespace server::office {

std::expected<std::string, std::string> Office::restore_backup(const std::filesystem::path& backup,
                                                               const std::filesystem::path& data_dir) {
  auto answer = restore_office(backup, data_dir);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Office answers come out with their keys sorted at every depth, this one indented for a person.
  auto sorted = common::json::parse(common::json::write_canonical(*answer),
                                    {.max_depth = common::json::kUnlimitedDepth, .keep_source = false});
  if (!sorted) return std::unexpected(sorted.error().to_string());
  return common::json::write_pretty(*sorted);
}

}  // namespace server::office
