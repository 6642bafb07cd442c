/*
 * Exercises how captures and task attachments become chat messages, using a connection that parses
 * and keeps what is written to it and a loopback HTTP server that hands out image bytes by path.
 * Coroutines are driven to completion by run() on a private io_context, so the tests read as plain
 * synchronous code. Messages are compared whole, so a change in wording, digest or encoding fails
 * here. A test fills the server's map before it makes a request, because the server thread reads
 * that map without a lock.
 */
#include "client/channel_images.h"

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/digest.h"
#include "tests/support/temp_folder.h"

namespace {

namespace asio = boost::asio;
namespace ci = client::channel_images;
namespace msg = common::message;
namespace tt = client::team_tools;

// A server connection that records what the session writes; it refuses writes after `fail_after`.
class RecordingConnection final : public client::WsConnection {
 public:
  std::vector<msg::ClientMessage> sent;
  // The default is the largest size_t, which no test reaches, so writes succeed until a test
  // lowers it; 0 refuses the very next write.
  std::size_t fail_after = static_cast<std::size_t>(-1);

  // Reports the end of the connection at once, so code that waited for a reply would see a closed
  // connection instead of hanging the test.
  asio::awaitable<client::WsFrame> read() override { co_return client::WsFrame{client::WsFrame::Kind::Ended, {}}; }
  asio::awaitable<std::expected<void, std::string>> write(std::string text) override {
    // Checked before parsing, so a refused message is not recorded. With `fail_after` at 1, the
    // first message lands in `sent` and the second gets "Broken pipe".
    if (sent.size() >= fail_after) co_return std::unexpected(std::string("Broken pipe"));
    auto message = msg::read_client_message(text);
    // Text that does not parse fails the test but the write still reports success, so the session
    // carries on and the later expectations are reported too.
    EXPECT_TRUE(message) << text;
    if (message) sent.push_back(std::move(*message));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> close() override { co_return std::expected<void, std::string>{}; }
  void drop() override {}
};

// A loopback HTTP server that answers each GET from `bodies` by path, else 404; one request per
// connection. Runs on a thread of its own until destroyed.
class MediaServer {
 public:
  std::map<std::string, std::string> bodies;

  // Port 0 lets the system pick a free port, which url() reads back. The acceptor is already
  // listening when the thread starts, so a client may connect right after construction.
  MediaServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~MediaServer() {
    // The flag is set before the connection that wakes the blocking accept. In the other order the
    // thread could take that connection for a request and wait for headers that do not come, and
    // the join would hang.
    stopping_ = true;
    asio::ip::tcp::socket poke(io_);
    boost::system::error_code ignored;
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

 private:
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      asio::streambuf request;
      // Reads up to the blank line that ends the request head. If the read fails, `path` stays
      // empty and the answer is a 404, unless a test stores a body under the empty path.
      asio::read_until(socket, request, "\r\n\r\n", ec);
      std::istream head(&request);
      std::string method, path;
      // Only the first two words matter: "GET /chat-images/ab HTTP/1.1" gives the path
      // "/chat-images/ab".
      head >> method >> path;
      auto found = bodies.find(path);
      const std::string response =
          found == bodies.end()
              ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
              : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(found->second.size()) +
                    "\r\nConnection: close\r\n\r\n" + found->second;
      asio::write(socket, asio::buffer(response), ec);
    }
  }
  // The acceptor is built from this context, so the context must be declared first. The thread is
  // started in the constructor body, once the other members exist.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

template <class T>
T run(asio::awaitable<T> operation) {
  // Each call gets its own context, whose run() returns once the operation has finished, so get()
  // has its result ready. An exception from the coroutine is rethrown there.
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return future.get();
}

msg::Task task_titled(std::string title, std::vector<msg::TaskAttachment> attachments = {}) {
  msg::Task task;
  // Read before the title is moved away. The id follows the title's length, "t-250" or "t-6", so
  // two titles of equal length would share an id.
  task.task_id = "t-" + std::to_string(title.size());
  task.title = std::move(title);
  task.attachments = std::move(attachments);
  return task;
}

tt::TeamUpdate outcome(msg::Task task) { return tt::TeamUpdate{tt::TeamUpdate::Outcome{std::move(task)}}; }

TEST(ChannelImages, PostCapturesPostsUnchangedCapturesAndEmptiesTheStore) {
  qm_testing::TempFolder folder;
  client::Config config = client::Config::defaults();
  config.channel = "general";
  const std::string workspace = folder.path().string();
  msg::Task task = task_titled(std::string(250, 'T'));
  // Both captures are saved while this task is the current one; post_captures later finds them by
  // the same task id.
  config.captures.working_on(task.task_id);
  auto kept = config.captures.save(workspace, "\x89PNG first");
  auto changed = config.captures.save(workspace, "\x89PNG second");
  ASSERT_TRUE(kept && changed);
  // Rewrites the second file after save() has returned its details, so the contents no longer
  // match and the capture must be left out of the post.
  std::ofstream(changed->path, std::ios::binary | std::ios::trunc) << "edited";
  config.captures.working_on(std::nullopt);

  RecordingConnection connection;
  auto posted = run(ci::post_captures(connection, config, task));
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, (std::vector<msg::TaskAttachment>{{kept->name, "image/png", kept->bytes, kept->sha256}}));
  ASSERT_EQ(connection.sent.size(), 1u);
  EXPECT_EQ(std::get<msg::SendImage>(connection.sent[0]),
            (msg::SendImage{"general", std::nullopt, task.task_id,
                            "Screenshot for the task \"" + std::string(200, 'T') + "\"", kept->name,
                            common::base64::encode("\x89PNG first")}));
  EXPECT_TRUE(config.captures.take(task.task_id).empty());

  // Nothing saved: nothing posted. A failing send ends the posting with its error.
  EXPECT_EQ(run(ci::post_captures(connection, config, task)), std::vector<msg::TaskAttachment>{});
  config.captures.working_on(task.task_id);
  ASSERT_TRUE(config.captures.save(workspace, "\x89PNG third"));
  // One message is already recorded, and 1 >= 0 refuses the next write.
  connection.fail_after = 0;
  EXPECT_EQ(run(ci::post_captures(connection, config, task)),
            (std::expected<std::vector<msg::TaskAttachment>, std::string>(std::unexpected("Broken pipe"))));
}

TEST(ChannelImages, ReportImagesKeepsOneImagePerDigestTitledAfterItsFirstTask) {
  const msg::TaskAttachment shared{"a.png", "image/png", 10, std::string(64, 'a')};
  const msg::TaskAttachment own{"b.txt", "text/plain", 20, std::string(64, 'b')};
  const std::vector<tt::TeamUpdate> updates = {
      tt::TeamUpdate{tt::TeamUpdate::Answer{"Bob", "no images here", msg::MessageOrigin::Desktop}},
      outcome(task_titled(std::string(250, 'x'), {shared})),
      outcome(task_titled("Second", {shared, own})),
  };
  // The shared image appears once, under the first task's title cut from 250 to 200 characters.
  // The second task adds only its own file, and the plain answer adds nothing.
  EXPECT_EQ(ci::report_images(updates),
            (std::vector<ci::ReportImage>{{std::string(200, 'x'), "a.png", "image/png", shared.sha256, 10},
                                          {"Second", "b.txt", "text/plain", own.sha256, 20}}));
  EXPECT_TRUE(ci::report_images({updates[0]}).empty());
}

TEST(ChannelImages, ShareImagesPostsWhatDownloadsAndSaysWhatCouldNotBeShown) {
  MediaServer media;
  const std::string png = "\x89PNG shared picture";
  const std::string id = common::digest::sha256_hex(png);
  media.bodies["/chat-images/" + id] = png;  // found through the image fall-back
  // This digest gets no entry in the server's map, so its download ends in a 404.
  const std::string gone = common::digest::sha256_hex("gone");
  client::Config config = client::Config::defaults();
  config.url = media.url();
  config.channel = "owner";
  const std::vector<ci::ReportImage> images = {{"Fix login", "shot.png", "image/png", id, png.size()},
                                               {"Old task", "old.png", "image/png", gone, 4}};
  RecordingConnection connection;
  ASSERT_TRUE(run(ci::share_images(connection, config, images, "u-7")));
  // A failed download does not end the sharing: it becomes a text message in the place its image
  // would have had.
  ASSERT_EQ(connection.sent.size(), 2u);
  EXPECT_EQ(std::get<msg::SendImage>(connection.sent[0]),
            (msg::SendImage{"owner", std::nullopt, "u-7", "Screenshot from the task \"Fix login\"", "shot.png",
                            common::base64::encode(png)}));
  EXPECT_EQ(std::get<msg::SendMessage>(connection.sent[1]),
            (msg::SendMessage{"owner", std::nullopt, "u-7",
                              "Screenshot from the task \"Old task\" could not be shown: Attachment download failed: "
                              "404 Not Found",
                              msg::MessageOrigin::Desktop}));
}

TEST(ChannelImages, ForPhoneAttachesForThePhoneAndPointsScheduledAnswersToTheCompanionView) {
  const ci::ReportImage one{"T", "a.png", "image/png", std::string(64, 'a'), 3};
  const ci::ReportImage two{"T", "b.png", "image/png", std::string(64, 'b'), 4};
  const msg::TaskAttachment a{"a.png", "image/png", 3, one.sha256};
  const msg::TaskAttachment b{"b.png", "image/png", 4, two.sha256};
  struct Case {
    msg::MessageOrigin origin;
    std::vector<ci::ReportImage> images;
    ci::PhoneAnswer expected;
  };
  // A phone answer keeps its text and carries the images. A scheduled one carries none and gains a
  // sentence instead, in the singular for one image and the plural for two.
  const std::vector<Case> cases = {
      {msg::MessageOrigin::Phone, {}, {"Done.", {}}},
      {msg::MessageOrigin::Phone, {one, two}, {"Done.", {a, b}}},
      {msg::MessageOrigin::Scheduled, {one}, {"Done.\n\nThe screenshot is in the Companion view on your computer.", {}}},
      {msg::MessageOrigin::Scheduled, {one, two},
       {"Done.\n\nThe screenshots are in the Companion view on your computer.", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ci::for_phone("Done.", c.origin, c.images), c.expected);
}

}  // namespace
