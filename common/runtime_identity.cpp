/*
 * Builds a small JSON identity record, prints it as one line, and answers two gates with either an
 * empty success or one fixed sentence. Printing goes through the same record builder, so an
 * unknown component fails before anything is written. The second gate looks up the action's index
 * in a bit mask computed at compile time.
 */
#include "common/runtime_identity.h"

#include <bitset>
#include <cstdio>

#include "common/build_info.h"

namespace common::runtime_identity {

namespace {

// The retained actions by their index in the office request's declaration order. The set covers
// indexes 0 to 35, so "purge" (36) is never retained.
constexpr std::bitset<36> retained_actions = [] {
  unsigned long long mask = 0;
  // The shifted 1 must be 64 bits wide, since indexes 34 and 35 do not fit a 32-bit mask. Indexes
  // 0, 1 and 5 alone would give 1 + 2 + 32 = 35.
  for (unsigned index : {0, 1, 5, 6, 8, 10, 12, 15, 16, 20, 21, 22, 29, 30, 31, 34, 35}) mask |= 1ULL << index;
  return std::bitset<36>(mask);
}();

}  // namespace

std::expected<json::Value, std::string> worker_info(std::string_view component, std::string_view version) {
  if (component != "client" && component != "server") return std::unexpected(std::string("Unknown runtime component."));
  // Keys in sorted order, so that every writer lists them the same way.
  json::Object record;
  record.emplace_back("app_identifier", json::Value(app_identifier));
  record.emplace_back("component", json::Value(component));
  record.emplace_back("contractVersion", json::Value(kContractVersion));
  record.emplace_back("validation_namespace", json::Value(nullptr));
  record.emplace_back("version", json::Value(version));
  return json::Value(std::move(record));
}

std::expected<void, std::string> require_office_dispatch() { return std::unexpected(std::string(kFreezeSentence)); }

std::expected<void, std::string> require_retained_office_request(office::ActionKind action) {
  const std::size_t index = office::action_index(action);
  // The size check comes first because test throws for an index of 36 or more.
  if (index < retained_actions.size() && retained_actions.test(index)) return {};
  return std::unexpected(std::string(kFreezeSentence));
}

std::expected<void, std::string> print_runtime_info(std::string_view component) {
  auto record = worker_info(component, build_info::version());
  if (!record) return std::unexpected(record.error());
  std::string line = json::write_canonical(*record);
  line += '\n';
  // The flush brings out write errors that buffering would otherwise hide.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return std::unexpected(std::string("The runtime identity could not be written."));
  }
  return {};
}

}  // namespace common::runtime_identity
