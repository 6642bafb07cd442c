#include "server/chat_commands.h"

#include <gtest/gtest.h>

#include <chrono>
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
    bob = std::thread([&] { bob_sent = send_image(state_, bob_, image_message(png)); });
    // Once Bob's upload is under way beside Ada's, the end of hers can no longer take the file.
    const std::string id = common::digest::sha256_hex(png);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state_.media().uploads_under_way(media::Kind::image, id) < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state_.media().uploads_under_way(media::Kind::image, id), 2u);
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

}  // namespace
}  // namespace server
