/*
 * Exercises the media code at three levels: the checks that turn an upload's base64 text into
 * accepted bytes or a refusal, the functions that store and read one file, and the Library that
 * keeps media in memory or in files. The check tests compare exact refusal texts, which also fixes
 * the order of the rules. An image's id is the SHA-256 of its decoded bytes, so equal uploads meet
 * in one stored entry.
 */
#include "server/media.h"

#include "common/base64.h"
#include "common/digest.h"
#include "tests/support/png_fixture.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace server::media;

const std::string png = qm_testing::encode_png(8, 8);
const std::string png64 = common::base64::encode(png);

std::string refusal(const std::expected<CheckedImage, std::string>& r) { return r ? "" : r.error(); }
std::string refusal(const std::expected<CheckedAttachment, std::string>& r) { return r ? "" : r.error(); }

// An empty conversation and a caption of white space alone share one message. The caption may hold
// 4096 characters and the name 120: 116 letters plus ".png" pass, one more letter fails. The
// extension must be lower case, and a name ending in a slash has an empty last component.
TEST(MediaChecks, ImageRulesInOrder) {
  const std::string caption_text = "Image message must contain a short caption.";
  const std::string too_big = "Image exceeds 3 MB.";
  const std::string encoding = "Invalid image encoding";
  const std::string not_png = "Attachment must be a valid PNG smaller than 3 MB.";
  const std::string name = "Image filename must end in .png.";
  struct Case {
    // Text one character over the length limit is refused for size before it is decoded. A
    // trailing newline or a missing last character counts as bad encoding, so decoding is strict.
    std::string conversation, caption, filename, data, expected;
  } cases[] = {
      {"c", "chart", "chart.png", png64, ""},
      {"", "chart", "chart.png", png64, caption_text},
      {"c", " \n\t", "chart.png", png64, caption_text},
      {"c", std::string(4096, 'x'), "chart.png", png64, ""},
      {"c", std::string(4097, 'x'), "chart.png", png64, caption_text},
      // The caption is checked before the payload, the payload before the name.
      {"", "chart", "chart.jpg", "!!", caption_text},
      {"c", "chart", "chart.jpg", std::string(kMaxBase64Length + 1, 'A'), too_big},
      {"c", "chart", "chart.png", png64 + "\n", encoding},
      {"c", "chart", "chart.png", png64.substr(0, png64.size() - 1), encoding},
      {"c", "chart", "chart.jpg", common::base64::encode("not a png at all"), not_png},
      {"c", "chart", "chart.PNG", png64, name},
      {"c", "chart", "shots/", png64, name},
      {"c", "chart", std::string(116, 'a') + ".png", png64, ""},
      {"c", "chart", std::string(116, 'a') + "b.png", png64, name},
      {"c", "chart", "a\x1b[2Jb.png", png64, name},
      {"c", "chart", "a\xff.png", png64, name},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(check_image(c.conversation, c.caption, c.filename, c.data)), c.expected)
        << c.filename << " / " << c.caption.size();
  }
}

// Image names are cut down to the part after the last slash, whereas an attachment name with a
// slash is refused.
TEST(MediaChecks, ImageKeepsLastComponentAndContentId) {
  const auto image = check_image("c", "chart", "shots/2024/chart.png", png64);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->filename, "chart.png");
  EXPECT_EQ(image->bytes, png);
  EXPECT_EQ(image->id, common::digest::sha256_hex(png));
}

TEST(MediaChecks, DecodedSizeLimitIsExact) {
  // Largest base64 text accepted by length decodes to 3,145,731 bytes: over the decoded limit.
  const std::string longest(kMaxBase64Length, 'A');
  // Base64 carries three bytes in four characters, so 4,194,308 characters give 3,145,731 bytes.
  // The length check alone cannot draw the line exactly, which is why the decoded size is checked
  // too.
  EXPECT_EQ(refusal(check_image("c", "x", "a.png", longest)), "Attachment must be a valid PNG smaller than 3 MB.");
  EXPECT_EQ(refusal(check_attachment(true, "c", "", "a.bin", "text/plain", longest)),
            "Attachment must contain 1 byte to 3 MB.");
  const std::string exact = common::base64::encode(std::string(kMaxDecodedSize, 'z'));
  const auto accepted = check_attachment(true, "c", "", "a.bin", "text/plain", exact);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->bytes.size(), kMaxDecodedSize);
  const std::string over = common::base64::encode(std::string(kMaxDecodedSize + 1, 'z'));
  EXPECT_EQ(refusal(check_attachment(true, "c", "", "a.bin", "text/plain", over)),
            "Attachment must contain 1 byte to 3 MB.");
}

// The second row breaks several rules at once and still gets the message about humans, so that
// check comes first. An empty conversation shares the message for content over 200,000 characters.
// Empty data decodes to zero bytes and is refused for size, while "aGVsbG8" lacks its closing "="
// and fails as encoding.
TEST(MediaChecks, AttachmentRulesInOrder) {
  const std::string data = common::base64::encode("hello");
  const std::string path = "Attachment filename must not contain a path.";
  const std::string invalid = "Attachment filename is invalid.";
  struct Case {
    bool human;
    // Only a declared type of exactly "image/png" brings in the PNG check: "hello" fails under
    // that type but passes as "IMAGE/PNG".
    std::string conversation, content, filename, mime, data, expected;
  } cases[] = {
      {true, "c", "", "notes.txt", "text/plain", data, ""},
      {false, "", "", "a/b", "image/png", "!", "Only a human can upload a chat attachment."},
      {true, "", "", "notes.txt", "text/plain", data, "Attachment message is too long."},
      {true, "c", std::string(200000, 'x'), "notes.txt", "text/plain", data, ""},
      {true, "c", std::string(200001, 'x'), "notes.txt", "text/plain", data, "Attachment message is too long."},
      {true, "c", "", "dir/notes.txt", "text/plain", data, path},
      {true, "c", "", "dir\\notes.txt", "text/plain", data, path},
      {true, "c", "", "C:notes.txt", "text/plain", data, path},
      {true, "c", "", "", "text/plain", data, invalid},
      {true, "c", "", ".", "text/plain", data, invalid},
      {true, "c", "", "..", "text/plain", data, invalid},
      {true, "c", "", std::string(120, 'n'), "text/plain", data, ""},
      {true, "c", "", std::string(121, 'n'), "text/plain", data, invalid},
      {true, "c", "", "a\tb.txt", "text/plain", data, invalid},
      {true, "c", "", "notes.txt", "text/plain", std::string(kMaxBase64Length + 1, 'A'), "Attachment exceeds 3 MB."},
      {true, "c", "", "notes.txt", "text/plain", "aGVsbG8", "Invalid attachment encoding"},
      {true, "c", "", "notes.txt", "text/plain", "", "Attachment must contain 1 byte to 3 MB."},
      {true, "c", "", "notes.png", "image/png", data, "Attachment is not a valid PNG image."},
      {true, "c", "", "notes.png", "IMAGE/PNG", data, ""},
      {true, "c", "", "shot.png", "image/png", png64, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(check_attachment(c.human, c.conversation, c.content, c.filename, c.mime, c.data)), c.expected)
        << c.filename << " / " << c.mime;
  }
}

// Real PNG bytes declared as text/plain still come out as application/octet-stream, and so does
// "image/png " with its trailing space, because the declared type is compared exactly.
TEST(MediaChecks, AttachmentTypeIsPngOnlyForCheckedPng) {
  EXPECT_EQ(check_attachment(true, "c", "", "a.png", "image/png", png64)->mime_type, "image/png");
  EXPECT_EQ(check_attachment(true, "c", "", "a.txt", "text/plain", png64)->mime_type, "application/octet-stream");
  EXPECT_EQ(check_attachment(true, "c", "", "a.png", "image/png ", png64)->mime_type, "application/octet-stream");
}

TEST(MediaIds, ExactlySixtyFourHexDigits) {
  const std::string id = common::digest::sha256_hex("x");
  EXPECT_TRUE(is_media_id(id));
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_media_id(upper));
  // These two have 63 and 65 characters. The next two are 64 long again, so only the digit check
  // can refuse them; the last would otherwise lead out of the media folder.
  EXPECT_FALSE(is_media_id(id.substr(1)));
  EXPECT_FALSE(is_media_id(id + "a"));
  EXPECT_FALSE(is_media_id(id.substr(1) + "g"));
  EXPECT_FALSE(is_media_id("../" + id.substr(3)));
  // Media live beside the workspace file; a bare file name has no parent folder, so "." stands in
  // for the empty path.
  EXPECT_EQ(media_root("workspace.json"), fs::path("."));
  EXPECT_EQ(media_root("/data/workspace.json"), fs::path("/data"));
}

class MediaStore : public qm_testing::TempFolderTest {
 protected:
  const fs::path root_ = dir_.path();
};

TEST_F(MediaStore, WritesOwnerOnlyFilesAndReadsThemBack) {
  const std::string id = common::digest::sha256_hex(png);
  ASSERT_TRUE(store_file(root_, Kind::image, id, png));
  const auto file = root_ / "chat-images" / (id + ".png");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(root_, Kind::image, id), png);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file name holds the lower-case id, so on a case-sensitive file system this read works only
  // because read_file lowers the id first.
  EXPECT_EQ(read_file(root_, Kind::image, upper), png);
  // No temporary file is left beside the stored one.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // The other kind has its own folder, and its files get no extension. store_file takes the id as
  // given: this one is the hash of the PNG, not of "plain".
  ASSERT_TRUE(store_file(root_, Kind::attachment, id, "plain"));
  EXPECT_TRUE(fs::exists(root_ / "chat-attachments" / id));
  EXPECT_EQ(read_file(root_, Kind::attachment, id), "plain");
  EXPECT_EQ(read_file(root_, Kind::attachment, common::digest::sha256_hex("other")), std::nullopt);
  EXPECT_EQ(read_file(root_, Kind::attachment, "x"), std::nullopt);
}

// A file already stored under the id is taken to hold the same bytes and is not rewritten. The
// planted text differs from "abc" so that a rewrite would show.
TEST_F(MediaStore, ExistingFileIsLeftAlone) {
  const std::string id = common::digest::sha256_hex("abc");
  fs::create_directories(root_ / "chat-attachments");
  std::ofstream(root_ / "chat-attachments" / id) << "already here";
  ASSERT_TRUE(store_file(root_, Kind::attachment, id, "abc"));
  EXPECT_EQ(read_file(root_, Kind::attachment, id), "already here");
}

TEST_F(MediaStore, FailuresCarrySystemText) {
  const std::string id = common::digest::sha256_hex("abc");
  // A file where the folder should be: the folder cannot be created.
  std::ofstream(root_ / "chat-images") << "in the way";
  // A folder that cannot be created is reported without the "Could not save" prefix that a failed
  // write carries in the next test.
  const auto folder = store_file(root_, Kind::image, id, "abc");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().find("Could not save"), std::string::npos) << folder.error();
  EXPECT_FALSE(folder.error().empty());

}

TEST_F(MediaStore, FailedWriteLeavesNoFileBehind) {
  // A file size limit of 2 bytes makes the write of a 3-byte file fail part-way.
  const std::string id = common::digest::sha256_hex("abc");
  // Stored before the limit is lowered, this file creates the folder and is the one entry counted
  // after the failure.
  ASSERT_TRUE(store_file(root_, Kind::attachment, common::digest::sha256_hex("x"), "x"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored the write fails with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // Only the soft limit is lowered, since an unprivileged process may raise that again up to the
  // hard limit.
  tight.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The limit and the signal handler are process-wide, so both are put back before an ASSERT can
  // leave the test early.
  const auto failed = store_file(root_, Kind::attachment, id, "abc");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not save chat attachment: ")) << failed.error();
  EXPECT_FALSE(fs::exists(root_ / "chat-attachments" / id));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "chat-attachments"), fs::directory_iterator()), 1);
  // The next upload of the same content is written in full.
  ASSERT_TRUE(store_file(root_, Kind::attachment, id, "abc"));
  EXPECT_EQ(read_file(root_, Kind::attachment, id), "abc");
}

// The library answers the same whether it keeps media in memory or in files.
TEST_F(MediaStore, LibraryInMemoryAndInFilesAgree) {
  const std::string id = common::digest::sha256_hex(png);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<const char*, Library> libraries[] = {{"memory", Library::in_memory()},
                                                       {"files", Library::files(root_)}};
  for (auto [name, library] : libraries) {
    EXPECT_EQ(library.read(Kind::image, id), std::nullopt) << name;
    ASSERT_TRUE(library.store(Kind::image, id, png)) << name;
    EXPECT_EQ(library.read(Kind::image, id), png) << name;
    EXPECT_EQ(library.read(Kind::image, upper), png) << name << ": ids are looked up in lower case";
    EXPECT_EQ(library.stored_size(Kind::image, upper), png.size()) << name;
    EXPECT_EQ(library.read(Kind::attachment, id), std::nullopt) << name << ": each kind has its own store";
    EXPECT_EQ(library.stored_size(Kind::attachment, id), std::nullopt) << name;
    EXPECT_EQ(library.read(Kind::image, id.substr(1)), std::nullopt) << name << ": not a media id";
    EXPECT_EQ(library.stored_size(Kind::image, common::digest::sha256_hex("other")), std::nullopt) << name;
  }
  EXPECT_TRUE(fs::exists(root_ / "chat-images" / (id + ".png")));
}

// An upload whose message is then refused takes its bytes away again, but never bytes that
// another upload of the same content still needs or has kept.
TEST_F(MediaStore, ARefusedUploadTakesAwayOnlyWhatNoOtherUploadNeeds) {
  const std::string id = common::digest::sha256_hex(png);
  // Each step: which upload ends ("a" or "b") and whether it is kept; then whether the bytes
  // are still stored.
  struct Step {
    char upload;
    bool kept;
    bool stored_after;
  };
  struct Case {
    const char* name;
    bool stored_before;  // kept by an earlier message
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the other refused, then the writer kept", false, {{'b', false, true}, {'a', true, true}}},
      {"the writer refused, the other kept", false, {{'a', false, true}, {'b', true, true}}},
      {"the other kept first, then the writer refused", false, {{'b', true, true}, {'a', false, true}}},
      {"both refused", false, {{'a', false, true}, {'b', false, false}}},
      {"both refused, the other first", false, {{'b', false, true}, {'a', false, false}}},
      {"bytes an earlier message named", true, {{'a', false, true}, {'b', false, true}}},
  };
  for (const auto& c : cases) {
    for (auto [name, library] : {std::pair<const char*, Library>{"memory", Library::in_memory()},
                                 std::pair<const char*, Library>{"files", Library::files(root_ / c.name)}}) {
      SCOPED_TRACE(std::string(c.name) + " in " + name);
      if (c.stored_before) {
        ASSERT_TRUE(library.store(Kind::image, id, png));
      }
      // Optionals let each upload end at a chosen step: reset() destroys it, and destruction
      // without keep() is what counts as refused.
      std::optional<Library::Upload> a, b;
      auto first = library.upload(Kind::image, id, png);
      auto second = library.upload(Kind::image, id, png);
      ASSERT_TRUE(first && second);
      // The first upload writes the bytes unless an earlier message had stored them; the second
      // finds them present either way.
      EXPECT_EQ(first->wrote(), !c.stored_before);
      EXPECT_FALSE(second->wrote());
      // The moved-from objects live on to the end of the loop body, so the claim on the bytes must
      // pass with the move; otherwise "both refused" would still find them stored.
      a.emplace(std::move(*first));
      b.emplace(std::move(*second));
      // With both refused, ending a leaves the bytes because b is still open, and ending b removes
      // them. With b kept first, the later refusal of a removes nothing.
      for (const auto& step : c.steps) {
        auto& ending = step.upload == 'a' ? a : b;
        if (step.kept) ending->keep();
        ending.reset();
        EXPECT_EQ(library.read(Kind::image, id).has_value(), step.stored_after) << step.upload;
      }
    }
  }
}

}  // namespace
