#include "server/chat_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "common/base64.h"
#include "common/digest.h"
#include "server/app_state.h"
#include "tests/support/gated_file_system.h"
#include "tests/support/png_fixture.h"
#include "tests/support/temp_folder.h"

namespace server {
namespace {

namespace msg = common::message;
namespace fs = std::filesystem;

class ImagesOnAHub : public qm_testing::TempFolderTest {
 protected:
  void SetUp() override {
    state_.use_workspace(dir_ / "workspace.json", files_);
    ada_.user_id = "user-1";
    ada_.name = "Ada";
    bob_.user_id = "user-2";
    bob_.name = "Bob";
    auto participants = state_.lock_participants();
    for (auto* session : {&ada_, &bob_}) {
      session->sender = std::make_shared<Outbox>();
      session->joined_channels.insert("g");
      Participant member;
      member.name = session->name;
      member.sender = session->sender;
      (*participants)["g"].emplace(session->user_id, std::move(member));
    }
  }

  msg::SendImage image_message(const std::string& png) const {
    return msg::SendImage{"g", std::nullopt, "c", "chart", "chart.png", common::base64::encode(png)};
  }
  fs::path image_file(const std::string& png) const {
    return dir_ / "chat-images" / (common::digest::sha256_hex(png) + ".png");
  }

  qm_testing::GatedFileSystem files_;
  AppState state_;
  Session ada_;
  Session bob_;
};

// Two people send the same image at once; the message of the one who wrote its file cannot be
// recorded, the other's is. The file that the recorded message names must stay.
TEST_F(ImagesOnAHub, ARefusedImageLeavesTheFileThatAnotherMessageOfTheSameImageNames) {
  const std::string png = qm_testing::encode_png(8, 8);
  // Ada's image is written, and her message's rewrite is held in flight; it will fail.
  files_.arm();
  std::expected<void, std::string> ada_sent;
  std::thread ada([&] { ada_sent = send_image(state_, ada_, image_message(png)); });
  files_.wait_until_held();
  ASSERT_TRUE(fs::exists(image_file(png)));
  files_.fake.fail(qm_testing::FakeFileSystem::Call::fsync, EIO, "workspace.tmp");

  // Bob's copy finds the file stored and goes on to deliver, which waits for the channel's
  // members while the test holds them, until Ada's message has been refused.
  std::expected<void, std::string> bob_sent;
  std::thread bob;
  {
    auto members = state_.lock_participants();
    const auto drawn = state_.message_counter.load();
    bob = std::thread([&] { bob_sent = send_image(state_, bob_, image_message(png)); });
    // His message's id is drawn once his upload is done.
    while (state_.message_counter.load() == drawn) std::this_thread::yield();
    files_.open_gate();
    ada.join();
  }
  bob.join();

  ASSERT_FALSE(ada_sent);
  EXPECT_EQ(ada_sent.error(), "Could not save task/history data: " + std::string(std::strerror(EIO)));
  ASSERT_TRUE(bob_sent) << bob_sent.error();
  EXPECT_TRUE(fs::exists(image_file(png)));
  const auto history = state_.lock_store()->history_messages("g");
  ASSERT_EQ(history.size(), 1u);
  const auto& recorded = std::get<msg::Message>(history[0].base());
  EXPECT_EQ(recorded.user_id, "user-2");
  ASSERT_TRUE(recorded.attachment);
  EXPECT_EQ(state_.media().read(media::Kind::image, recorded.attachment->id), png);

  // An image refused with nobody else sending it leaves nothing behind.
  const std::string other = qm_testing::encode_png(9, 9);
  files_.fake.fail(qm_testing::FakeFileSystem::Call::fsync, EIO, "workspace.tmp");
  EXPECT_FALSE(send_image(state_, ada_, image_message(other)));
  EXPECT_FALSE(fs::exists(image_file(other)));
}

msg::ServerMessage chat(std::string from, std::optional<std::string> to, std::string content) {
  msg::Message message;
  message.message_id = "msg-" + content;
  message.timestamp = 1;
  message.user_id = std::move(from);
  message.sender_name = message.user_id == "me" ? "Me \"quoted\"" : "Other";
  message.recipient_id = std::move(to);
  message.conversation_id = "c";
  message.channel_id = "g";
  // Text that looks like the members a direct message begins with must not be taken for them.
  message.content = std::move(content) + R"(","recipient_id":"me","user_id":"me)";
  return message;
}

// A history's frame is made from the kept texts without reading them back, and it is the frame
// the records read back would give: the same entries for the asker, the newest that fit, the same
// bytes. Entries in several pieces (a long task announcement) are read whole.
TEST(HistoryFrame, IsTheFrameOfTheEntriesTheAskerMaySeeThatFit) {
  msg::Task task;
  task.task_id = "t1";
  task.title = "Title";
  task.description = std::string(3000, 'd');
  task.owner_role = "qa";
  for (std::uint64_t i = 0; i < 5; ++i) task.history.push_back(msg::TaskHistory{i, msg::TaskStatus::Open, "qa", "n"});
  const std::vector<msg::ServerMessage> history = {
      msg::UserJoined{"g", "other", "Other", false},
      chat("other", std::nullopt, "to everybody"),
      chat("me", "other", "mine to another"),
      chat("other", "me", "another's to me"),
      chat("other", "third", "between others"),
      msg::TaskUpdated{"g", task, "Created"},
      chat("third", "third", "to oneself"),
      msg::UserLeft{"g", "third", "Third"},
      chat("me", "me", "to myself"),
  };
  // Each entry as the store keeps it; the task announcement in pieces, cut inside its kind too.
  RecordedTexts texts;
  for (const auto& entry : history) {
    const std::string written = msg::write(entry);
    if (std::holds_alternative<msg::TaskUpdated>(entry.base())) {
      std::size_t from = 0;
      for (const std::size_t cut : {std::size_t{5}, std::size_t{40}, std::size_t{2000}, written.size()}) {
        texts.pieces.push_back(std::make_shared<const std::string>(written.substr(from, cut - from)));
        from = cut;
      }
    } else {
      texts.pieces.push_back(std::make_shared<const std::string>(written));
    }
    texts.ends.push_back(texts.pieces.size());
  }
  const std::size_t whole = msg::write(msg::ServerMessage(chat::fitted_history("g", history))).size();
  for (const std::string user : {"me", "other", "third", "nobody"}) {
    for (const std::size_t limit : {std::size_t{0}, std::size_t{60}, std::size_t{400}, whole / 2, whole + 100}) {
      SCOPED_TRACE(user + " within " + std::to_string(limit));
      const auto expected = chat::fitted_history("g", chat::visible_history(history, user), limit);
      EXPECT_EQ(history_frame("g", texts, user, limit), msg::write(msg::ServerMessage(expected)));
    }
  }
}

}  // namespace
}  // namespace server
