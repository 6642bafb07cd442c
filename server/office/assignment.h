#pragma once

// One assignment that an office run proposes in its output: work for one employee, with the
// criteria it must meet, the evidence it starts from and the tasks it waits for. The follow-up
// operations turn one into a task; the run output reader reads the "assignments" list with it.
//
// Every key may be absent (texts and lists then empty, no due time); a key the record does not
// define, or one given twice, refuses the whole record; null is taken only for `due_at`; the
// record may also be written as the array of its values in table order, trailing values left off.
// Nothing here judges values: ids, bounds and dependencies are checked when the work is created.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace server::office {

struct Assignment {
  std::string member_id;  // an exact employee id of the run's team
  std::string title;
  std::string instruction;
  std::optional<std::uint64_t> due_at;  // ms since the epoch
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> dependencies;  // task ids

  bool operator==(const Assignment&) const = default;
};

}  // namespace server::office

template <>
struct common::json::RecordFields<server::office::Assignment> {
  using R = server::office::Assignment;
  static constexpr std::string_view expecting = "struct Assignment";
  static constexpr FieldSpec fields[] = {
      field<&R::member_id>("member_id", Presence::Defaulted),
      field<&R::title>("title", Presence::Defaulted),
      field<&R::instruction>("instruction", Presence::Defaulted),
      field<&R::due_at>("due_at", Presence::Defaulted),
      field<&R::acceptance_criteria>("acceptance_criteria", Presence::Defaulted),
      field<&R::evidence_ids>("evidence_ids", Presence::Defaulted),
      field<&R::dependencies>("dependencies", Presence::Defaulted),
  };
};
