/*
 * Pins the exact JSON of the identity record, the component names it accepts and the set of
 * actions the office gate lets through. The gate test walks the action indexes and compares by
 * name, so it fails if the declaration order and the index mask drift apart. No test depends on
 * state left by another.
 */
#include "common/runtime_identity.h"

#include <set>

#include <gtest/gtest.h>

namespace {

namespace identity = common::runtime_identity;
using common::office::ActionKind;

TEST(RuntimeIdentity, RecordHasTheFiveKeysInSortedOrder) {
  auto record = identity::worker_info("server", "0.1.0");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(common::json::write_compact(*record),
            R"({"app_identifier":"org.quillmarsh.Quillmarsh","component":"server","contractVersion":1,)"
            R"("validation_namespace":null,"version":"0.1.0"})");
  // The two forms agree only if the record was built with its keys already in canonical order.
  EXPECT_EQ(common::json::write_compact(*record), common::json::write_canonical(*record));
}

TEST(RuntimeIdentity, ClientRecordKeepsAnyVersionTextAsGiven) {
  for (std::string_view version : {"", "9.9.9-beta+1", "ünïcode"}) {
    auto record = identity::worker_info("client", version);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->find("component")->as_string(), "client");
    EXPECT_EQ(record->find("version")->as_string(), version);
    EXPECT_EQ(record->find("contractVersion")->as_int(), 1);
    EXPECT_TRUE(record->find("validation_namespace")->is_null());
  }
}

TEST(RuntimeIdentity, OnlyTheExactComponentNamesAreKnown) {
  // The list type is spelled out because literals and a string_view cannot be deduced together.
  // The last entry has an explicit length of 7, which keeps the trailing NUL as part of the text
  // and makes it differ from "server".
  for (std::string_view component : std::initializer_list<std::string_view>{"Server", "CLIENT", "client ", " server", "", "office", std::string_view("server\0", 7)}) {
    auto record = identity::worker_info(component, "0.1.0");
    ASSERT_FALSE(record) << component;
    EXPECT_EQ(record.error(), "Unknown runtime component.");
  }
}

TEST(OfficeGates, DispatchIsAlwaysFrozen) {
  auto gate = identity::require_office_dispatch();
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error(), identity::kFreezeSentence);
  EXPECT_EQ(identity::kFreezeSentence.size(), 125u);
}

TEST(OfficeGates, OnlyRetainedRequestsPass) {
  const std::set<std::string_view> retained = {
      "dashboard", "schedule_preview", "pause_schedule", "stop_all",      "events",      "task_detail",
      "cancel_task", "export_team",    "backup",         "team_detail",   "meeting_detail", "items",
      "records",   "record_detail",    "cancel",         "artifact",      "profile_revision"};
  int allowed = 0;
  for (std::size_t i = 0; i < common::office::action_count; ++i) {
    const auto kind = static_cast<ActionKind>(i);
    const auto name = common::office::action_name(kind);
    auto gate = identity::require_retained_office_request(kind);
    if (retained.contains(name)) {
      EXPECT_TRUE(gate) << name;
      ++allowed;
    } else {
      // ASSERT stops the test here, since calling error() on a result that holds success is
      // undefined.
      ASSERT_FALSE(gate) << name;
      EXPECT_EQ(gate.error(), identity::kFreezeSentence) << name;
    }
  }
  // Catches a name in the set that matches no action; the loop alone would never notice it.
  EXPECT_EQ(allowed, 17);
  EXPECT_FALSE(identity::require_retained_office_request(ActionKind::Purge));
  EXPECT_FALSE(identity::require_retained_office_request(ActionKind::Readiness));
  EXPECT_FALSE(identity::require_retained_office_request(ActionKind::Meeting));
}

}  // namespace
