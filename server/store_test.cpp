#include "server/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using server::Store;
using server::StoredText;

// A task announcement's text with `entries` history entries, the first one's note `first`.
std::string announcement(int entries, const std::string& first = "Created", const std::string& title = "T") {
  std::string text = R"({"type":"TaskUpdated","channel_id":"general","task":{"task_id":"t1","title":")" + title +
                     R"(","history":[)";
  for (int i = 0; i < entries; ++i) {
    if (i) text += ',';
    text += R"({"timestamp":)" + std::to_string(1700000000000 + i) + R"(,"status":"Open","owner_role":"qa","note":")" +
            (i == 0 ? first : "Step " + std::to_string(i)) + R"("})";
  }
  return text + "]}}";
}

// The history form of an announcement must always spell the announcement exactly, whatever the
// task's previous one was; blocks are shared only where the bytes agree.
TEST(StoreSharing, TaskAnnouncementsKeepTheirTextAndShareOnlyEqualBlocks) {
  constexpr std::size_t any = ~std::size_t{0};
  struct Step {
    std::string frame;
    bool pieces;           // kept in blocks, not as the frame itself
    std::size_t fresh;     // at most this many blocks not shared with the step before
  };
  const Step steps[] = {
      {announcement(200), true, any},
      {announcement(201), true, 1},                              // one entry more: the newest block
      {announcement(201, "Created", "Longer title"), true, 1},   // a longer head: blocks start at the history
      {announcement(201, "Made again"), true, any},              // the first entry longer: all differ
      {announcement(201, "Made again"), true, 0},                // the same again
      {announcement(3), false, 0},                               // short: kept as it is
      {R"({"type":"TaskUpdated","note":")" + std::string(10000, 'x') + R"("})", false, 0},
  };
  Store store;
  server::HistoryText previous;
  for (const Step& step : steps) {
    const StoredText frame = std::make_shared<const std::string>(step.frame);
    const server::HistoryText kept = store.share_task_frame("general", "t1", frame);
    EXPECT_EQ(kept.joined(), step.frame);
    EXPECT_EQ(kept.size(), step.frame.size());
    if (!step.pieces) {
      ASSERT_EQ(kept.pieces().size(), 1u);
      EXPECT_EQ(kept.pieces()[0], frame);  // the very text the members get, no copy
      continue;
    }
    ASSERT_GT(kept.pieces().size(), 4u);
    // The first piece is the head and the last the tail; the rest are blocks.
    std::size_t fresh = 0;
    for (std::size_t i = 1; i + 1 < kept.pieces().size(); ++i) {
      bool shared = false;
      for (const auto& before : previous.pieces()) shared = shared || kept.pieces()[i] == before;
      fresh += !shared;
    }
    if (step.fresh != any) {
      EXPECT_LE(fresh, step.fresh) << step.frame.size();
    } else if (!previous.empty()) {
      EXPECT_EQ(fresh, kept.pieces().size() - 2);
    }
    previous = kept;
  }
}

// A task that is gone leaves no blocks behind.
TEST(StoreSharing, ARemovedTaskForgetsItsBlocks) {
  Store store;
  store.tasks["general"]["t1"];
  const std::string frame = announcement(200);
  (void)store.share_task_frame("general", "t1", std::make_shared<const std::string>(frame));
  const std::size_t start = frame.find(R"("history":[)") + 11;
  ASSERT_EQ(store.task_blocks.at("general").at("t1").size(), (frame.size() - start) / Store::kSharedBlockBytes);
  store.task_changed("general", "t1");
  EXPECT_TRUE(store.task_blocks.contains("general"));
  store.tasks["general"].erase("t1");
  store.task_changed("general", "t1");
  EXPECT_FALSE(store.task_blocks.contains("general"));
}

}  // namespace
