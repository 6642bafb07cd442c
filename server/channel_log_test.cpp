#include "server/channel_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/support/temp_folder.h"

namespace server {
namespace {

TEST(ChannelLog, FileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"team-a", "team-a.log"},
      {"team_a", "team_a.log"},
      {"Ops42", "Ops42.log"},
      {"team a", "team_a-" + fmt::format("{:016x}", fnv1a_64("team a")) + ".log"},
      {"\xc3\xa9", "_-" + fmt::format("{:016x}", fnv1a_64("\xc3\xa9")) + ".log"},
      {"../x", "___x-" + fmt::format("{:016x}", fnv1a_64("../x")) + ".log"},
      {"", ".log"},
  };
  for (const auto& [channel, file] : cases) EXPECT_EQ(sanitize_channel_filename(channel), file) << channel;
  // Ids that map to the same text still get their own files.
  EXPECT_NE(sanitize_channel_filename("a b"), sanitize_channel_filename("a.b"));
}

TEST(ChannelLog, Fnv1aVectors) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(ChannelLog, EscapingKeepsOneMessageOnOneLine) {
  EXPECT_EQ(escape_log_text("plain text é"), "plain text é");
  EXPECT_EQ(escape_log_text("a\nb\rc\td\\e"), "a\\nb\\rc\\td\\\\e");
  EXPECT_EQ(escape_log_text(std::string("x\x01y\x7f", 4)), "x\\u0001y\\u007f");
  EXPECT_EQ(escape_log_text("next\xc2\x85line"), "next\\u0085line");
  // A forged entry stays inside the message's own line.
  EXPECT_EQ(escape_log_text("hi\n[2024-01-01 00:00:00] * admin joined").find('\n'), std::string::npos);
}

TEST(ChannelLog, AppendsStampedLines) {
  const qm_testing::TempFolder folder("qm-logs");
  const auto& dir = folder.path();
  append_log_line(dir / "logs", "team a", "* Ada joined");
  append_log_line(dir / "logs", "team a", "Ada: hi");
  std::ifstream in(dir / "logs" / sanitize_channel_filename("team a"));
  std::stringstream text;
  text << in.rdbuf();
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \* Ada joined\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Ada: hi\n)");
  EXPECT_TRUE(std::regex_match(text.str(), line)) << text.str();
}

// Logs kept open still behave as files opened for each line: every channel its own file, lines
// in order, and a log (or the whole folder) removed while open is made again by the next line.
TEST(ChannelLog, KeptOpenLogsFollowRemovalAndManyChannels) {
  const qm_testing::TempFolder folder("qm-logs");
  const auto logs_dir = folder.path() / "logs";
  ChannelLogs logs(logs_dir);
  const auto read = [&](const std::string& channel) {
    std::ifstream in(logs_dir / sanitize_channel_filename(channel));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  };
  logs.append("team a", "one");
  logs.append("team a", "two");
  EXPECT_EQ(read("team a"), (std::vector<std::string>{"one", "two"}));
  std::filesystem::remove(logs_dir / sanitize_channel_filename("team a"));
  logs.append("team a", "three");
  EXPECT_EQ(read("team a"), (std::vector<std::string>{"three"}));
  std::filesystem::remove_all(logs_dir);
  logs.append("team a", "four");
  EXPECT_EQ(read("team a"), (std::vector<std::string>{"four"}));
  // More channels than stay open at once: none loses a line.
  const std::size_t channels = ChannelLogs::kMaxOpen + 5;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t c = 0; c < channels; ++c) logs.append("c" + std::to_string(c), "r" + std::to_string(round));
  }
  for (std::size_t c = 0; c < channels; ++c) {
    EXPECT_EQ(read("c" + std::to_string(c)), (std::vector<std::string>{"r0", "r1"})) << c;
  }
}

}  // namespace
}  // namespace server
