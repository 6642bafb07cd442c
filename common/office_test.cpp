/*
 * Pins the action table from three sides: the position and spelling of sampled kinds, the round
 * trip from a listed name through its kind back to the same position, and the refusal of near-miss
 * spellings.
 */
#include "common/office.h"

#include <gtest/gtest.h>

namespace {

using common::office::ActionKind;

// The positions are written out as numbers, so a kind inserted or moved ahead of a sampled one
// fails here, even where the round trip below would still agree with itself.
TEST(OfficeActions, DeclarationOrderAndNames) {
  struct Case {
    std::size_t index;
    ActionKind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {0, ActionKind::Dashboard, "dashboard"},        {1, ActionKind::SchedulePreview, "schedule_preview"},
      {5, ActionKind::PauseSchedule, "pause_schedule"}, {9, ActionKind::Source, "source"},
      {16, ActionKind::Backup, "backup"},              {20, ActionKind::TeamDetail, "team_detail"},
      {21, ActionKind::MeetingDetail, "meeting_detail"}, {30, ActionKind::RecordDetail, "record_detail"},
      {35, ActionKind::ProfileRevision, "profile_revision"}, {36, ActionKind::Purge, "purge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::office::action_index(c.kind), c.index) << c.name;
    EXPECT_EQ(common::office::action_name(c.kind), c.name);
    EXPECT_EQ(common::office::action_from_name(c.name), c.kind) << c.name;
  }
}

TEST(OfficeActions, EveryNameReadsBackToItsOwnIndex) {
  for (std::size_t i = 0; i < common::office::action_count; ++i) {
    auto kind = common::office::action_from_name(common::office::action_names[i]);
    // This must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(kind) << common::office::action_names[i];
    EXPECT_EQ(common::office::action_index(*kind), i);
  }
}

TEST(OfficeActions, NamesMatchByteForByte) {
  for (std::string_view name : {"Dashboard", "DASHBOARD", "dashboard ", "stop-all", "stopAll", "", "purge\n"}) {
    EXPECT_FALSE(common::office::action_from_name(name)) << name;
  }
}

}  // namespace
