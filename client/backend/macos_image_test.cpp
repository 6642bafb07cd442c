/*
 * Exercises the preparation of provider images against real files, attributes and threads, plus
 * the opening of pinned providers. The fixture builds a unique native source per test, runs it
 * through the preparation, and works out the expected image path from its own digest of the
 * source. Paths of images are recorded along the way so that TearDown can delete them from a
 * folder shared with other test programs. The fixture skips itself under root; in that case the
 * last test starts the suite again as the test account and checks its output.
 */
#include "client/backend/macos_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/digest.h"
#include "tests/support/test_account.h"
#include "tests/support/shell_run.h"

namespace {

namespace fs = std::filesystem;
namespace image = client::backend::macos_image;
using client::backend::PinnedProvider;

const std::string refusal(image::refusal);

// A file that cannot be opened reads as an empty string, without an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sixteen bytes, a length the size test relies on when it checks its pwrite result.
std::string random_tail() {
  std::random_device device;
  std::string tail(16, '\0');
  for (auto& c : tail) c = static_cast<char>(device());
  return tail;
}

// Runs as a normal user with a home (the test account when root runs the suite). Sources live
// in a folder on /dev/shm, whose file system holds attributes of every tested size.
class ProviderImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "runs as the test account from RunsAsTestAccount";
    // mkdtemp replaces the X characters in this string, so it must be writable, and sources_ takes
    // it only afterwards.
    std::string tmpl = "/dev/shm/qm-image-src-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    sources_ = tmpl;
    images_ = qm_testing::images_folder();
  }
  void TearDown() override {
    // sources_ is still empty when SetUp skipped, because TearDown runs even then.
    if (!sources_.empty()) fs::remove_all(sources_);
    // Images made by this test: removable by their owner from the owner-only folder.
    for (const auto& made : made_) ::unlink(made.c_str());
  }

  // A native program of this machine made unique by its last bytes.
  fs::path source(const std::string& name = "provider") {
    const fs::path path = sources_ / name;
    // Bytes appended after the program leave its header intact, so it still counts as native,
    // while the new tail gives it a digest that images of earlier runs will not share.
    std::ofstream(path, std::ios::binary) << file_bytes("/bin/true") << random_tail();
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  std::expected<PinnedProvider, std::string> prepare(const fs::path& path) {
    auto pinned = PinnedProvider::open(path.string());
    if (!pinned) return std::unexpected(pinned.error());
    auto prepared = image::prepare(std::move(*pinned));
    // Only successful runs add a path here; expected_image adds the path it computes whether or
    // not the file exists.
    if (prepared) made_.insert(prepared->path);
    return prepared;
  }

  // Computes the name with a separate digest helper, so the tests do not rely on the hashing they
  // check. The recorded path may never come to exist, and TearDown ignores a failed unlink.
  fs::path expected_image(const fs::path& source_path) {
    const fs::path path = images_ / (common::digest::sha256_hex(file_bytes(source_path)) + ".provider");
    made_.insert(path.string());
    return path;
  }

  std::set<std::string> staged_names() const {
    std::set<std::string> names;
    if (!fs::exists(images_)) return names;
    for (const auto& entry : fs::directory_iterator(images_)) {
      const std::string name = entry.path().filename().string();
      // Staged files carry the "image" prefix given to new_id. Finished images begin with a
      // hexadecimal digit, so they cannot match.
      if (name.starts_with("image-")) names.insert(name);
    }
    return names;
  }

  // No staged file is left. Other test programs may prepare images in the same folder at the
  // same time, so a staged name must outlast a short wait to count as left behind.
  bool no_staged_left() const {
    // 600 tries, 50 milliseconds apart, allow about 30 seconds before a name counts as left
    // behind.
    for (int i = 0; i < 600; ++i) {
      if (staged_names().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path sources_;
  fs::path images_;
  // A set, because prepare and expected_image usually record the same image.
  std::set<std::string> made_;
};

// The first run must install and the second must reuse, which the unchanged inode number shows;
// equal paths alone would not tell reuse from replacement.
TEST_F(ProviderImage, SameSourceTwiceGivesOneVerifiedImage) {
  const fs::path src = source();
  auto first = prepare(src);
  ASSERT_TRUE(first) << first.error();
  const fs::path image_path = expected_image(src);
  EXPECT_EQ(first->path, image_path.string());
  struct stat seen {};
  ASSERT_EQ(::stat(image_path.c_str(), &seen), 0);
  // The mask drops the file type and keeps the permission and special bits, so a stray setuid bit
  // would fail the test too.
  EXPECT_EQ(seen.st_mode & 07777, 0500u);
  EXPECT_EQ(seen.st_nlink, 1u);
  EXPECT_EQ(file_bytes(image_path), file_bytes(src));
  // Room for more than one byte, so a longer mark would return a length other than 1.
  char marker[4] = {};
  EXPECT_EQ(::getxattr(image_path.c_str(), image::immutable_attribute, marker, sizeof marker), 1);
  EXPECT_EQ(marker[0], '1');
  // The pinned descriptor holds the image itself.
  struct stat pinned {};
  ASSERT_EQ(::fstat(first->file.get(), &pinned), 0);
  EXPECT_EQ(pinned.st_ino, seen.st_ino);
  EXPECT_EQ(fs::status(images_).permissions(), fs::perms::owner_all);

  auto second = prepare(src);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->path, first->path);
  struct stat again {};
  ASSERT_EQ(::stat(image_path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, seen.st_ino) << "the second run installed a new file";
  EXPECT_TRUE(no_staged_left());
  // No quarantine on the source, none on the image.
  EXPECT_EQ(::getxattr(image_path.c_str(), image::quarantine_attribute, nullptr, 0), -1);
}

// Each case breaks one condition of a stored image, then checks that the next run refuses it and
// leaves its inode, mode and bytes as they were.
TEST_F(ProviderImage, ExistingImageThatFailsItsChecksIsRefusedNotReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
  };
  // Opens the mode for the change and then restores 0500. Otherwise the check of the write bits
  // would refuse first and the condition under test would never be reached.
  const auto writable = [](const fs::path& p, const std::function<void()>& change) {
    ::chmod(p.c_str(), 0700);
    change();
    ::chmod(p.c_str(), 0500);
  };
  const Case cases[] = {
      {"made 0700", [](const fs::path& p) { ::chmod(p.c_str(), 0700); }},
      {"unmarked", [&](const fs::path& p) { writable(p, [&] { ::removexattr(p.c_str(), image::immutable_attribute); }); }},
      {"linked twice", [&](const fs::path& p) { fs::create_hard_link(p, p.string() + ".second"); made_.insert(p.string() + ".second"); }},
      {"changed", [&](const fs::path& p) {
         writable(p, [&] {
           const int fd = ::open(p.c_str(), O_WRONLY);
           // Overwrites one byte inside the file, so length, mode and mark still match and only
           // the rehash can notice.
           ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
           ::close(fd);
         });
       }},
  };
  for (const auto& c : cases) {
    // A fresh random tail per case gives each its own image, so one case's damage does not reach
    // the next.
    const fs::path src = source(c.name);
    ASSERT_TRUE(prepare(src));
    const fs::path image_path = expected_image(src);
    c.tamper(image_path);
    // Taken after the tampering: the comparison below shows that the second run repaired or
    // replaced nothing.
    struct stat before {};
    ASSERT_EQ(::stat(image_path.c_str(), &before), 0);
    const std::string content = file_bytes(image_path);

    auto again = prepare(src);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), refusal) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(image_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(file_bytes(image_path), content) << c.name;
    EXPECT_TRUE(no_staged_left()) << c.name;
  }
}

TEST_F(ProviderImage, NonNativeSourcesGetTheWrapperSentenceAndNothingIsCreated) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, since the Mach-O bytes contain NULs that would end a
    // C string early.
    std::string bytes;
  };
  const Case cases[] = {
      {"npm launcher", "#!/usr/bin/env node\nrequire('./cli.js')\n"},
      {"x86_64-only Mach-O", std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8) + std::string(24, '\0')},
      {"empty file", ""},
      {"text", "hello"},
  };
  // The folder may already be there from other tests, so each case checks that its existence did
  // not change rather than that it is absent.
  const bool existed = fs::exists(images_);
  for (const auto& c : cases) {
    const fs::path src = sources_ / "wrapper";
    // Truncation matters because all cases share one path, and a shorter text must not keep the
    // end of a longer one.
    std::ofstream(src, std::ios::binary | std::ios::trunc) << c.bytes;
    auto prepared = prepare(src);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), image::npm_wrapper) << c.name;
    EXPECT_EQ(fs::exists(images_), existed) << c.name;
    if (existed) {
      EXPECT_TRUE(no_staged_left()) << c.name;
      EXPECT_FALSE(fs::exists(expected_image(src))) << c.name;
    }
  }
}

TEST_F(ProviderImage, SizeBoundIsInclusive) {
  // 536870912 bytes must pass and 536870913 must be refused.
  for (const std::uint64_t size : {image::max_executable, image::max_executable + 1}) {
    const fs::path src = source("sized");
    // Sparse: the header of a real program, a hole, and unique bytes at the end.
    const std::string head = file_bytes(src).substr(0, 4096);
    {
      // O_TRUNC discards what source wrote; only the first 4096 bytes, saved in head, go back in.
      const int fd = ::open(src.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      const std::string tail = random_tail();
      // Places the tail so that it ends exactly at size: for the limit itself it starts at
      // 536870896. Writing there sets the file length without filling the hole.
      ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())), 16);
      ::close(fd);
    }
    ASSERT_EQ(fs::file_size(src), size);
    auto prepared = prepare(src);
    if (size == image::max_executable) {
      // The copy writes the hole out as real zeros, so this image takes up its full length on disk
      // and is unlinked at once instead of in TearDown.
      ASSERT_TRUE(prepared) << prepared.error();
      EXPECT_EQ(fs::file_size(prepared->path), size);
      ::unlink(prepared->path.c_str());
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), refusal);
    }
    fs::remove(src);
    EXPECT_TRUE(no_staged_left());
  }
}

TEST_F(ProviderImage, QuarantineIsCopiedUpToItsBound) {
  // One byte, the limit of 4096 and one past it, 4097.
  for (const std::size_t size : {std::size_t{1}, image::max_quarantine, image::max_quarantine + 1}) {
    const fs::path src = source("quarantined");
    const std::string value(size, 'q');
    ASSERT_EQ(::setxattr(src.c_str(), image::quarantine_attribute, value.data(), value.size(), 0), 0)
        << std::strerror(errno);
    auto prepared = prepare(src);
    if (size > image::max_quarantine) {
      ASSERT_FALSE(prepared) << size;
      EXPECT_EQ(prepared.error(), refusal);
      // The attribute is read before the store is touched, so an oversized value leaves no image
      // behind.
      EXPECT_FALSE(fs::exists(expected_image(src)));
      continue;
    }
    ASSERT_TRUE(prepared) << size << ": " << prepared.error();
    // Read back by the attribute tools, as any other program sees it.
    const std::string shown = qm_testing::run_shell("getfattr --absolute-names --only-values -n " +
                                                    std::string(image::quarantine_attribute) + " '" + prepared->path +
                                                    "' 2>&1")
                                  .output;
    EXPECT_EQ(shown, value) << size;
    // Reuse needs the attribute on the image when the source has one (its value is not compared).
    ASSERT_EQ(::setxattr(src.c_str(), image::quarantine_attribute, "other", 5, 0), 0);
    // The new value differs in length and content from the one on the image, yet the run succeeds
    // because only its presence is tested.
    EXPECT_TRUE(prepare(src)) << size;
    // A source without the attribute accepts the image that has one.
    ASSERT_EQ(::removexattr(src.c_str(), image::quarantine_attribute), 0);
    EXPECT_TRUE(prepare(src)) << size;
  }
  // An image without the attribute is refused for a quarantined source, accepted for a plain one.
  const fs::path src = source("plain");
  auto plain = prepare(src);
  ASSERT_TRUE(plain);
  // Attributes are not part of the digest, so the source still maps to the image made above, and
  // the run takes the path that verifies an existing image.
  ASSERT_EQ(::setxattr(src.c_str(), image::quarantine_attribute, "q", 1, 0), 0);
  auto marked = prepare(src);
  ASSERT_FALSE(marked) << "the image lacks the source's quarantine";
  EXPECT_EQ(marked.error(), refusal);
  ASSERT_EQ(::removexattr(src.c_str(), image::quarantine_attribute), 0);
  EXPECT_TRUE(prepare(src));
}

TEST_F(ProviderImage, QuarantineOfAnOpenFile) {
  const fs::path src = source();
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto none = image::quarantine(fd);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The value holds a NUL, so its length is given explicitly; the read must return all three bytes
  // and not stop at the first.
  ASSERT_EQ(::fsetxattr(fd, image::quarantine_attribute, "a\0b", 3, 0), 0);
  auto some = image::quarantine(fd);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, std::string("a\0b", 3));
  ::close(fd);
  // A bad descriptor gives an error other than a missing attribute, so it must be refused and not
  // reported as having no quarantine.
  EXPECT_EQ(image::quarantine(-1).error(), refusal);
}

TEST_F(ProviderImage, SourceRewrittenDuringTheCopyIsRefused) {
  // Large enough that the copy takes a while; a writer rewrites it in place the whole time,
  // giving each rewrite its own modification time.
  const fs::path src = source("moving");
  // Grows the file to 64 MiB of mostly zeros, which keeps its header and its native type.
  fs::resize_file(src, 64u << 20);
  const int fd = ::open(src.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (long tick = 1; !done; ++tick) {
      // The offset of 40 MiB lies inside the file, so its length never changes and the size
      // comparison alone could not reveal the rewrite.
      [[maybe_unused]] auto put = ::pwrite(fd, &tick, sizeof tick, 40u << 20);
      // The access time is left alone, and the modification time becomes 1000001 seconds on the
      // first round, 1000002 on the second, and so on.
      const timespec times[2] = {{0, UTIME_OMIT}, {1000000 + tick, 0}};
      ::futimens(fd, times);
    }
  });
  auto prepared = prepare(src);
  // Set only after prepare has returned, so the writer stays active until the copy is over.
  done = true;
  writer.join();
  ::close(fd);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), refusal);
  EXPECT_TRUE(no_staged_left());
}

TEST_F(ProviderImage, TwoConcurrentPreparationsInstallOnce) {
  const fs::path src = source("shared");
  fs::resize_file(src, 32u << 20);
  std::ofstream(src, std::ios::binary | std::ios::app) << random_tail();
  // Both slots start as failures with a text that is not the refusal, so a thread that never
  // stored its result fails the comparison below.
  std::expected<PinnedProvider, std::string> results[2] = {std::unexpected("unset"), std::unexpected("unset")};
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::thread([&, i] {
      auto pinned = PinnedProvider::open(src.string());
      // Calls the function directly and not through the fixture's helper, whose insert into made_
      // is not synchronised between threads. Each thread opens its own descriptor, so they share
      // no file offset.
      if (pinned) results[i] = image::prepare(std::move(*pinned));
    });
  }
  for (auto& run : runs) run.join();
  const fs::path image_path = expected_image(src);
  int installed = 0;
  for (auto& result : results) {
    if (result) {
      EXPECT_EQ(result->path, image_path.string());
      ++installed;
    } else {
      EXPECT_EQ(result.error(), refusal);
    }
  }
  // Both may succeed: a run that looks for the name after the other's rename verifies and reuses
  // that image. Only a run that looked before it and renames after it is refused.
  EXPECT_GE(installed, 1);
  struct stat seen {};
  ASSERT_EQ(::stat(image_path.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_nlink, 1u);
  EXPECT_TRUE(no_staged_left());
  // Whoever lost the rename finds the image on its next try.
  EXPECT_TRUE(prepare(src));
}

TEST(ProviderImageAccount, RootIsRefusedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto pinned = PinnedProvider::open("/bin/true");
  ASSERT_TRUE(pinned);
  auto prepared = image::prepare(std::move(*pinned));
  ASSERT_FALSE(prepared);
  // This sentence comes from the lookup of the base folder, the first step of prepare, and passes
  // through unchanged.
  EXPECT_EQ(prepared.error(), "Run Quillmarsh as a normal signed-in Mac user.");
}

TEST(PinnedProviderOpen, CanonicalPathAndOpenFailures) {
  std::string tmpl = (fs::temp_directory_path() / "qm-pin-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The temporary folder may itself be reached through a link; resolving it first keeps the path
  // comparison below exact.
  const fs::path dir = fs::canonical(tmpl);
  std::ofstream(dir / "program") << "x";
  fs::create_symlink(dir / "program", dir / "link");
  auto pinned = PinnedProvider::open((dir / "link").string());
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(pinned->path, (dir / "program").string());
  EXPECT_GE(pinned->file.get(), 0);
  EXPECT_EQ(::fcntl(pinned->file.get(), F_GETFL) & O_ACCMODE, O_RDONLY);

  // The path fails to resolve, so the system's text comes alone, without the prefix that a failed
  // open adds.
  EXPECT_EQ(PinnedProvider::open((dir / "missing").string()).error(), "No such file or directory");
  // Root may read a file whatever its mode, so this failure can only be produced as another user.
  if (::geteuid() != 0) {
    // Resolving needs no read permission on the file itself, so the failure comes from the open
    // and carries the prefix.
    fs::permissions(dir / "program", fs::perms::none);
    EXPECT_EQ(PinnedProvider::open((dir / "program").string()).error(),
              "Could not pin the provider executable: Permission denied");
  }
  fs::remove_all(dir);
}

TEST(RunsAsTestAccount, ProviderImageSuitePassesAsTheTestAccount) {
  // The variable marks the inner run, which must not start yet another one.
  if (std::getenv(qm_testing::account_support_env) != nullptr) GTEST_SKIP() << "already the test account";
  if (::geteuid() != 0) GTEST_SKIP() << "the image tests ran directly";
  if (!qm_testing::test_account_ids()) GTEST_SKIP() << "no account " << qm_testing::test_account << " (scripts/test creates it)";
  auto [status, output] = qm_testing::run_as_test_account("ProviderImage.*:PinnedProviderOpen.*", {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Eight fixture tests and one for opening. A test added to or removed from either group changes
  // this number.
  EXPECT_NE(output.find("[  PASSED  ] 9 tests"), std::string::npos) << output;
  // Skipped tests still exit with status 0, so the text is searched as well.
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

}  // namespace
