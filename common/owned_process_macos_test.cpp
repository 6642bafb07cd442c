/*
 * Tests the launch of a provider program through a supervisor process: building and checking the
 * launch record, its bytes on the socket, starting and stopping, reaping, and real confinement.
 * The fixtures build on one another: a temporary folder, then a check for a non-root user, then an
 * io_context with a fake supervisor, then the real one. A started launch is a pair of child and
 * guard, and destroying the guard is what stops the provider. Run as root, the user-bound tests
 * skip themselves, and the last section copies this program and runs them again under other ids,
 * with an environment variable to stop the copy from doing the same.
 */
#include "common/owned_process_macos.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/containment.h"
#include "common/macos_provider_principal.h"
#include "tests/support/process_group.h"
#include "tests/support/shell_run.h"
#include "tests/support/test_account.h"

namespace {

using qm_testing::gone_within;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace launch = common::owned_process_macos;
namespace principal = common::macos_provider_principal;
using common::process::Command;
using common::process::Fd;

// The sandbox profile needs a normal user's home, and CI runs as root: the tests that reach it
// run in a copy of this program started as another user (see RunsAsOtherUsers below).
constexpr const char* as_user_env = "QM_PROCESS_AS_USER";

// Looks at the effective id only. A process with real id 0 and effective id 65534 counts as normal
// here, though the principal functions refuse such a mix.
bool as_normal_user() { return ::geteuid() != 0; }

// Counts the entries of /proc/self/fd. The directory iterator holds a descriptor of its own while
// it lists them, so one is taken off. Tests compare two counts to find a leaked descriptor, so
// nothing else may open or close one in between.
int open_fd_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;
}

// The explicit length 8 keeps the zero bytes in the literal, where a plain conversion would stop
// at the first one. With the 24 zeros the image is 32 bytes long.
const std::string thin_arm64 = std::string("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8) + std::string(24, '\0');

// Gives each test a fresh folder of its own, removed afterwards, so files of the same name in
// different tests never meet.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-launch-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // buffer, and tmpl holds the real path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Records and profiles carry the program's path with links resolved. Without the canonical
    // form here, comparisons against root_ would fail wherever the temporary folder is itself
    // reached through a link.
    root_ = fs::canonical(tmpl);
  }
  // Also runs after a SetUp that skipped. root_ is then still empty and remove_all finds nothing
  // to delete.
  void TearDown() override { fs::remove_all(root_); }

  // Writes the content as it is, embedded zero bytes included, and replaces an earlier file of the
  // same name. The default mode makes the file executable, which the scripts used as supervisors
  // need.
  fs::path file(const std::string& name, const std::string& content, fs::perms mode = fs::perms(0755)) {
    fs::path path = root_ / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the mode changes or a caller opens the file.
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
    return path;
  }

  fs::path root_;
};

// ---- Checks that come before the user's home is needed (any user) ----

using SpecChecks = Fixture;

// These cases run both as root and as a normal user and expect the same text. That holds only
// while the checks on path, header and UTF-8 come before the user check, since root would
// otherwise get the user refusal instead.
TEST_F(SpecChecks, RefusalsBeforeTheProfileText) {
  const fs::path script = file("script", "#!/bin/sh\n");
  const fs::path thin32 = file("thin32", std::string("\xce\xfa\xed\xfe\x0c\x00\x00\x00", 8) + std::string(24, '\0'));
  // Two bytes are too few for the four-byte magic, so this case ends in a read error and not in
  // the refusal for a foreign format.
  const fs::path short_file = file("short", "\xcf\xfa");
  const fs::path tabbed = file("native\tprovider", thin_arm64);
  const fs::path c1 = file("native\xc2\x85provider", thin_arm64);
  const fs::path native = file("native", thin_arm64);
  struct Case {
    const char* name;
    Command command;
    std::string error;
  };
  Case cases[] = {
      {"relative program", Command("provider"), "An exact native provider path is required."},
      {"empty program", Command(""), "An exact native provider path is required."},
      {"missing program", Command((root_ / "missing").string()), std::system_category().message(ENOENT)},
      {"shell script", Command(script.string()), "Mac hosting requires a native Mach-O provider executable."},
      {"32-bit thin Mach-O", Command(thin32.string()), "Mac hosting requires a native Mach-O provider executable."},
      {"shorter than four bytes", Command(short_file.string()), "unexpected end of file"},
      {"tab in the path", Command(tabbed.string()), "Invalid native provider path."},
      {"C1 control in the path", Command(c1.string()), "Invalid native provider path."},
      {"argument not UTF-8", Command(native.string()).arg("\xff"), "Provider launch requires UTF-8 arguments."},
      {"variable not UTF-8", Command(native.string()).env("A", "\xc3"), "Provider launch requires UTF-8 arguments."},
      {"name not UTF-8", Command(native.string()).env("\xe2\x82", "1"), "Provider launch requires UTF-8 arguments."},
      {"directory not UTF-8", Command(native.string()).current_dir("/tmp/\xc0\xaf"),
       "Provider launch requires UTF-8 arguments."},
  };
  for (auto& c : cases) {
    // The second argument is the resident limit, and nullopt means none.
    auto made = launch::LaunchRecord::from_command(c.command, std::nullopt);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message, c.error) << c.name;
  }
  // A native file with a tab in its name fails on the name, a script with one on its header.
  const fs::path tabbed_script = file("script\tname", "#!/bin/sh\n");
  // Calls profile directly, which shows that the header test comes before the name test there too:
  // this file breaks both rules and the header's message wins.
  auto made = launch::LaunchRecord::profile(tabbed_script.string());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Mac hosting requires a native Mach-O provider executable.");
}

// Each file holds just the four magic bytes, so the header test may not ask for more than those.
TEST_F(SpecChecks, EveryWideMachOMagicPassesTheHeaderTest) {
  for (const char* magic : {"\xcf\xfa\xed\xfe", "\xfe\xed\xfa\xcf", "\xca\xfe\xba\xbe", "\xca\xfe\xba\xbf",
                            "\xbe\xba\xfe\xca", "\xbf\xba\xfe\xca"}) {
    // The same name is used in each round, so each round overwrites the image of the one before.
    const fs::path program = file("image", std::string(magic, 4));
    auto profile = launch::LaunchRecord::profile(program.string());
    // Past the header, only the user check can refuse.
    if (as_normal_user()) {
      EXPECT_TRUE(profile) << profile.error().message;
    } else {
      ASSERT_FALSE(profile);
      EXPECT_EQ(profile.error().message, "Run Quillmarsh as a normal signed-in Mac user.");
    }
  }
}

// Fixes the layout of a status record: eight bytes, made of a 32-bit kind followed by a 32-bit
// value, both in the machine's own byte order.
TEST(LaunchWire, StatusRecordsRoundTripInNativeOrder) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Fd a(ends[0]), b(ends[1]);
  // 3 << 8 is 768, the raw wait status of a process that exited with code 3.
  ASSERT_TRUE(launch::write_message(a.get(), 2, 3 << 8));
  char raw[8];
  // MSG_PEEK leaves the bytes in the socket, so read_message below can still take the same record.
  ASSERT_EQ(::recv(b.get(), raw, sizeof raw, MSG_PEEK), 8);
  std::uint32_t kind;
  std::memcpy(&kind, raw, 4);
  EXPECT_EQ(kind, 2u);
  auto message = launch::read_message(b.get());
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, (std::pair<std::uint32_t, std::uint32_t>(2, 3 << 8)));

  // A torn record and a closed peer are errors.
  ASSERT_EQ(::write(a.get(), "\x01\x00\x00", 3), 3);
  a.reset();
  EXPECT_FALSE(launch::read_message(b.get()));
  EXPECT_FALSE(launch::read_message(b.get()));
}

// A launch record is a 32-bit length followed by that many bytes. Lengths from 1 to 262144 are
// accepted, and the cases sit on both sides of each limit.
TEST(LaunchWire, LaunchRecordLengthIsBounded) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  };
  for (const auto& c : {Case{0, false}, Case{1, true}, Case{262144, true}, Case{262145, false}}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Fd a(ends[0]), b(ends[1]);
    // Writes from a second thread because 262148 bytes may not fit in the socket's buffer: a send
    // on the reading thread could block with nobody to drain it.
    std::thread writer([&] {
      std::string bytes(4, '\0');
      std::memcpy(bytes.data(), &c.length, 4);
      // For a refused length only the four-byte prefix is sent while the socket stays open. The
      // reader has to refuse on the prefix alone, as waiting for a body would hang the test.
      if (c.accepted) bytes += std::string(c.length, 'r');
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the whole test program.
        ssize_t put = ::send(a.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
    });
    auto record = launch::read_launch_record(b.get());
    // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable calls std::terminate.
    writer.join();
    if (c.accepted) {
      ASSERT_TRUE(record) << c.length;
      EXPECT_EQ(record->size(), c.length);
    } else {
      ASSERT_FALSE(record) << c.length;
      EXPECT_EQ(record.error().message, "Invalid native launch record.");
    }
  }
  // The parent's writer refuses an oversized record and wipes what it was given.
  std::string big(262145, 's');
  // Descriptor -1 could not be written to, so getting the bound's message shows that the length is
  // checked before any write.
  EXPECT_EQ(launch::write_launch_record(-1, big).error().message, "Native launch exceeds its bound.");
  // npos means that no byte other than zero is left in the string, so none of the 's' bytes
  // survive the refusal.
  EXPECT_EQ(big.find_first_not_of('\0'), std::string::npos);
}

// ---- Under a normal user ----

class NormalUser : public Fixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only. A derived SetUp goes on running after it and
    // must test IsSkipped itself.
    if (!as_normal_user()) GTEST_SKIP() << "runs as another user from RunsAsOtherUsers";
    Fixture::SetUp();
  }
};

TEST_F(NormalUser, PrincipalComesFromTheUserDatabase) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  auto home = principal::home();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, fs::path(entry->pw_dir));
  auto name = principal::user_name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, entry->pw_name);
  auto base = principal::base();
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, fs::path(entry->pw_dir) / "Library/Application Support/Quillmarsh/NativeProviderCapacity/MacNoForkV1");

  // The HOME variable plays no part.
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/somewhere/else", 1);
  // With HOME pointing elsewhere the answer must equal the one taken earlier, which came from the
  // user database.
  EXPECT_EQ(principal::home(), home);
  if (saved) ::setenv("HOME", saved, 1);
}

TEST_F(NormalUser, ProfileAllowsOnlyTheProgramAndGuardsTheImagesFolder) {
  // The quote in the file name must appear in the profile as a backslash and a quote. Left bare,
  // it would end the string literal early and change what the profile allows.
  const fs::path program = file("prov\"ider", thin_arm64);
  auto profile = launch::LaunchRecord::profile(program.string());
  ASSERT_TRUE(profile) << profile.error().message;
  const std::string images = (*principal::base() / "images").string();
  EXPECT_EQ(*profile,
            "(version 1)(allow default)(deny process-fork)(deny process-exec)(allow process-exec (literal \"" +
                root_.string() + "/prov\\\"ider\"))(deny signal (target others))(deny file-write* (subpath \"" +
                images + "\"))");
}

TEST_F(NormalUser, RecordListsKeysInOrderWithOnlyExplicitVariables) {
  const fs::path program = file("native", thin_arm64);
  // The command names the link, but the record is expected to hold the path of the file behind it.
  fs::create_symlink(program, root_ / "link");
  Command command((root_ / "link").string());
  // A removed variable leaves no trace in the record: only A, which was set, is listed.
  command.arg("-x").env("A", "1").env_remove("B");
  auto made = launch::LaunchRecord::from_command(command, std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->to_json(), R"({"program":")" + program.string() +
                                 R"(","args":["-x"],"env":[["A","1"]],"directory":null,"resident_limit":null})");

  Command full(program.string());
  // Z is set before M, yet the record lists M first, so the order is by name and not by call. The
  // newline in M's value comes out as the two characters \n, as JSON requires.
  full.env("Z", "last").env("M", "mid\n").current_dir("/tmp");
  auto limited = launch::LaunchRecord::from_command(full, 1048576);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->to_json(), R"({"program":")" + program.string() +
                                    R"(","args":[],"env":[["M","mid\n"],["Z","last"]],"directory":"/tmp","resident_limit":1048576})");
}

// Pins the size limit to the length of the finished JSON, not to the length of the arguments.
TEST_F(NormalUser, RecordOfExactly262144BytesIsAcceptedOneMoreIsNot) {
  const fs::path program = file("native", thin_arm64);
  auto sized = [&](std::size_t filler) {
    Command command(program.string());
    command.arg(std::string(filler, 'f'));
    return launch::LaunchRecord::from_command(command, std::nullopt);
  };
  auto probe = sized(0);
  ASSERT_TRUE(probe);
  // The probe already contains the empty argument with its quotes, and an 'f' needs no escape, so
  // each filler byte adds exactly one byte. A probe of 100 bytes would give a filler of 262044 and
  // a record of 262144.
  const std::size_t filler = launch::kMaxLaunchRecord - probe->to_json().size();
  auto exact = sized(filler);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->to_json().size(), 262144u);
  auto over = sized(filler + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Native launch exceeds its bound.");
}

// Starts launches against the fake supervisor of the test support programs.
class SupervisedLaunch : public NormalUser {
 protected:
  void SetUp() override {
    NormalUser::SetUp();
    // After a skip there is no folder, and the rest of the setup has no purpose.
    if (IsSkipped()) return;
    // The reactor opens its descriptors on first use; count after that.
    Fd warm(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // release hands the descriptor over to the asio object, so it is closed once, by touch and not
    // also by warm.
    asio::posix::stream_descriptor touch(io_, warm.release());
    touch.close();
  }

  std::string supervisor() const {
    // A copy run as another user finds the fake supervisor beside itself (see run_as).
    if (const char* dir = std::getenv("QM_SUPPORT_DIR")) return std::string(dir) + "/fake_supervisor";
    return std::string(QM_BUILD_DIR) + "/support/fake_supervisor";
  }

  // A command for a real program of this machine; the fake reads its part from the arguments.
  Command command(const std::string& mode) {
    Command c("/bin/true");
    c.arg("fake-mode=" + mode).arg("fake-dump=" + dump().string());
    return c;
  }
  fs::path dump() const { return root_ / "dump"; }
  // The first line of the dump is the supervisor's process id. A missing or empty dump leaves -1,
  // so check that the result is positive before relying on it.
  int dumped_pid() const {
    std::ifstream in(dump());
    int pid = -1;
    in >> pid;
    return pid;
  }
  // Returns what follows the first line. Reading up to a zero byte instead of a newline keeps the
  // record whole even if it spans lines.
  std::string dumped_record() const {
    std::ifstream in(dump());
    std::string pid_line, record;
    std::getline(in, pid_line);
    std::getline(in, record, '\0');
    return record;
  }

  // Uses this fixture's io_ as executor, so the child's streams and waits make progress only
  // inside run.
  auto start(const Command& c, std::optional<std::uint64_t> limit = std::nullopt) {
    return launch::spawn_with_supervisor(io_.get_executor(), supervisor(), c, limit);
  }

  // Drives a coroutine to its end on this thread and returns its value. The optional allows result
  // types without a default constructor, and the captured references stay valid because io_.run
  // returns only when no work is left.
  template <typename T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); }, asio::detached);
    // An io_context that has run out of work stays stopped, and without restart the next run would
    // return at once with result still empty.
    io_.restart();
    io_.run();
    return std::move(*result);
  }

  asio::io_context io_;
};

TEST_F(SupervisedLaunch, StreamsReachTheProviderAndStopIsConfirmed) {
  // Taken before the launch so that the last check can show that child and guard together gave
  // back all the descriptors they opened.
  const int before = open_fd_count();
  Command c = command("echo");
  c.env("A", "1");
  auto started = start(c);
  ASSERT_TRUE(started) << started.error().message;
  auto made = launch::LaunchRecord::from_command(c, std::nullopt);
  // The supervisor must have received, byte for byte, the JSON that from_command builds from the
  // same command.
  EXPECT_EQ(dumped_record(), made->to_json());

  auto& child = started->first;
  EXPECT_EQ(child.kind(), common::owned_process::Kind::supervised);
  ASSERT_TRUE(child.standard_input && child.standard_output && child.standard_error);
  // Under a supervisor neither the child nor the guard offers a process id or group for the caller
  // to signal. Stopping goes through the guard.
  EXPECT_FALSE(child.id());
  EXPECT_TRUE(started->second.supervised());
  EXPECT_FALSE(started->second.process_group());
  auto exchange = [&]() -> asio::awaitable<std::string> {
    co_await asio::async_write(*child.standard_input, asio::buffer(std::string_view("ping\n")), asio::use_awaitable);
    // Closing the input gives the echoing side its end of file. Otherwise the read below, which
    // goes on to the end of the output, would never finish.
    child.standard_input.reset();
    std::string out;
    boost::system::error_code ec;
    // This read has no fixed size and ends with an end-of-file error. redirect_error puts that
    // into ec, where it is ignored, instead of throwing it and losing the collected text.
    co_await asio::async_read(*child.standard_output, asio::dynamic_buffer(out),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return out;
  };
  EXPECT_EQ(run(exchange()), "ping\n");
  auto status = run(child.wait());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success());

  auto witness = std::make_shared<std::atomic<std::uint8_t>>(0);
  const int supervisor_pid = dumped_pid();
  {
    // Moved into this scope so that the guard is destroyed at the closing brace. The witness
    // starts at 0 and is expected to hold 4 once the stop is confirmed.
    auto guard = std::move(started->second);
    guard.add_witness(witness);
  }
  EXPECT_EQ(witness->load(), 4);
  EXPECT_TRUE(gone_within(supervisor_pid, std::chrono::seconds(30)));
  started = std::unexpected(common::process::IoError::sentence("released"));  // the child's share goes last
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(SupervisedLaunch, WaitReportsTheProvidersStatusAgain) {
  auto started = start(command("exit3"));
  ASSERT_TRUE(started) << started.error().message;
  // The second round must get the same exit code 3 although the provider has already ended, so the
  // first wait may not use up the status.
  for (int i = 0; i < 2; ++i) {
    auto status = run(started->first.wait());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->code(), 3);
  }
}

// Here the stop comes before the wait. The status of the killed provider has to survive the
// guard's end, so that a later wait reports SIGKILL and not a lost supervisor.
TEST_F(SupervisedLaunch, StopWhileRunningKeepsTheKilledProvidersStatus) {
  auto started = start(command("kill-on-release"));
  ASSERT_TRUE(started) << started.error().message;
  auto witness = std::make_shared<std::atomic<std::uint8_t>>(0);
  {
    auto guard = std::move(started->second);
    guard.add_witness(witness);
  }
  EXPECT_EQ(witness->load(), 4);
  auto status = run(started->first.wait());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal(), SIGKILL);
}

// Without a confirmation the witness must keep its 0. A 4 here would claim that the provider is
// gone when nobody has said so.
TEST_F(SupervisedLaunch, StopWithoutConfirmationLeavesWitnessesAlone) {
  auto started = start(command("no-confirm"));
  ASSERT_TRUE(started) << started.error().message;
  auto witness = std::make_shared<std::atomic<std::uint8_t>>(0);
  {
    auto guard = std::move(started->second);
    guard.add_witness(witness);
  }
  EXPECT_EQ(witness->load(), 0);
}

// In both modes the start itself succeeds, and the fault shows only in wait: either the supervisor
// ends without sending a status or it sends a record of an unknown kind.
TEST_F(SupervisedLaunch, WaitFailures) {
  struct Case {
    const char* mode;
    const char* error;
  };
  for (const auto& c : {Case{"vanish", "Provider supervisor exited without a completion receipt."},
                        Case{"odd-kind", "Unrecognized native provider receipt."}}) {
    auto started = start(command(c.mode));
    ASSERT_TRUE(started) << c.mode << ": " << started.error().message;
    auto status = run(started->first.wait());
    ASSERT_FALSE(status) << c.mode;
    EXPECT_EQ(status.error().message, c.error) << c.mode;
  }
}

TEST_F(SupervisedLaunch, StartFailuresLeaveNoProcessAndNoDescriptor) {
  const int before = open_fd_count();
  auto refused = start(command("bad-ack"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Native provider containment could not start.");
  // The dump exists although the start failed, so the fake did run, and its id can be used to
  // check that it was cleaned up.
  const int refused_pid = dumped_pid();
  ASSERT_GT(refused_pid, 0);
  EXPECT_TRUE(gone_within(refused_pid, std::chrono::seconds(30))) << "the startup cleanup reaps the supervisor";
  EXPECT_EQ(open_fd_count(), before);

  auto missing = launch::spawn_with_supervisor(io_.get_executor(), (root_ / "no-supervisor").string(),
                                               command("echo"), std::nullopt);
  ASSERT_FALSE(missing);
  // A supervisor that cannot be executed is reported with the system's own error code, unlike the
  // refused acknowledgement above, which gives a fixed sentence.
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(open_fd_count(), before);

  // An oversized record is refused before any supervisor starts.
  fs::remove(dump());
  Command big = command("echo");
  // This argument alone is as long as the limit, so the keys and other arguments around it push
  // the record over.
  big.arg(std::string(launch::kMaxLaunchRecord, 'b'));
  auto oversized = start(big);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message, "Native launch exceeds its bound.");
  EXPECT_FALSE(fs::exists(dump()));
  EXPECT_EQ(open_fd_count(), before);
}

// A failed start waits a bounded time for its supervisor to exit and then returns, leaving the
// rest to the background. The test checks that wait, that the process still exists afterwards, and
// that process and descriptors are gone in the end.
TEST_F(SupervisedLaunch, SupervisorThatOutlastsTheStartupIsCollectedInTheBackground) {
  const int before = open_fd_count();
  const auto began = std::chrono::steady_clock::now();
  auto refused = start(command("stubborn"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Native provider containment could not start.");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4900));
  const int pid = dumped_pid();
  // Signal 0 delivers nothing and only asks whether the process id still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "still running after the startup gave up waiting";
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(30))) << "collected once it exits";
  // The background collector closed the supervisor's pipe ends after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The process can vanish slightly before its pipe ends are closed, so the count is polled until
  // the deadline instead of being compared once.
  while (open_fd_count() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(SupervisedLaunch, ExactlyBoundedRecordReachesTheSupervisor) {
  Command c = command("exit3");
  auto probe = launch::LaunchRecord::from_command(c, std::nullopt);
  ASSERT_TRUE(probe);
  // An added argument costs its own length plus 3 bytes of punctuation. A probe of 200 bytes gives
  // 261941 letters, and 200 + 261941 + 3 is 262144.
  c.arg(std::string(launch::kMaxLaunchRecord - probe->to_json().size() - 3, 'b'));  // 3: the comma and quotes
  auto made = launch::LaunchRecord::from_command(c, std::nullopt);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->to_json().size(), launch::kMaxLaunchRecord);
  auto started = start(c);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(dumped_record(), made->to_json());
}

TEST_F(SupervisedLaunch, SilentSupervisorFailsAtTheReadTimeOut) {
  const int before = open_fd_count();
  const auto began = std::chrono::steady_clock::now();
  auto started = start(command("silent"));
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started);
  // EAGAIN is what a blocking socket read reports when its receive time-out runs out, and the
  // error passes it on unchanged. The supervisor that never answered still has to be removed.
  EXPECT_EQ(started.error().code, std::error_code(EAGAIN, std::system_category()));
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_TRUE(gone_within(dumped_pid(), std::chrono::seconds(30)));
  EXPECT_EQ(open_fd_count(), before);
}


// ---- The supervisor's side ----

TEST(LaunchRecordReading, AcceptsTheFiveKeysAndRefusesEverythingElse) {
  // The space after the closing brace is deliberate: blank space may follow the object, but the
  // refused list shows that an x or a second object may not.
  auto full = launch::LaunchRecord::from_json(
      R"({"program":"/bin/true","args":["-x",""],"env":[["A","1"],["B",""]],"directory":"/tmp","resident_limit":7} )");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->program, "/bin/true");
  EXPECT_EQ(full->args, (std::vector<std::string>{"-x", ""}));
  EXPECT_EQ(full->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(full->directory, "/tmp");
  EXPECT_EQ(full->resident_limit, 7u);
  // What the parent writes reads back the same.
  EXPECT_EQ(launch::LaunchRecord::from_json(full->to_json()), *full);

  auto bare = launch::LaunchRecord::from_json(R"({"env":[],"args":[],"program":"/bin/true"})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->directory, std::nullopt);
  EXPECT_EQ(bare->resident_limit, std::nullopt);
  auto nulls = launch::LaunchRecord::from_json(R"({"program":"/p","args":[],"env":[],"directory":null,"resident_limit":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;

  // Each text breaks one rule and all get the same message. 18446744073709551616 is 2^64, one more
  // than a 64-bit unsigned limit can hold, so it must be refused and not wrap to 0.
  const char* refused[] = {
      R"({"program":"/p","args":[],"env":[],"extra":1})",
      R"({"program":"/p","program":"/q","args":[],"env":[]})",
      R"({"program":"/p","args":[],"env":[["A","1","2"]]})",
      R"({"program":"/p","args":[],"env":[["A"]]})",
      R"({"program":"/p","args":[],"env":[["A",1]]})",
      R"({"program":"/p","args":[],"env":{"A":"1"}})",
      R"({"program":"/p","args":[1],"env":[]})",
      R"({"program":"/p","args":[],"env":[]}x)",
      R"({"program":"/p","args":[],"env":[]}{})",
      R"({"args":[],"env":[]})",
      R"({"program":"/p","env":[]})",
      R"({"program":"/p","args":[]})",
      R"({"program":"relative","args":[],"env":[]})",
      R"({"program":"/p","args":[],"env":[],"resident_limit":-1})",
      R"({"program":"/p","args":[],"env":[],"resident_limit":1.5})",
      R"({"program":"/p","args":[],"env":[],"resident_limit":18446744073709551616})",
      R"({"program":"/p","args":[],"env":[],"directory":3})",
      R"(["/p",[],[]])",
      R"("text")",
      "",
      "{\"program\":\"/p\xff\",\"args\":[],\"env\":[]}",
  };
  for (const char* text : refused) {
    auto made = launch::LaunchRecord::from_json(text);
    ASSERT_FALSE(made) << text;
    EXPECT_EQ(made.error().message, "Invalid native launch record.") << text;
  }
}

// Gives a process that will not end by itself during a test. If exec fails, the child leaves
// through _exit, so it never goes on running the tests as a second copy. A failed fork returns -1,
// which the callers must check.
pid_t sleeping_child() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

TEST(SupervisorGuard, HeldKillsARunningProviderAndReapsIt) {
  const pid_t child = sleeping_child();
  ASSERT_GT(child, 0);
  {
    launch::supervise::Held held(child);
    auto running = held.try_wait();
    // Two answers are nested here: the outer one says whether the check worked, the inner one is
    // empty while the process is still running.
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
  }
  // Reaped by the guard: nothing is left to wait for.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SupervisorGuard, KillAndWaitGivesTheStatusOnce) {
  const pid_t child = sleeping_child();
  ASSERT_GT(child, 0);
  launch::supervise::Held held(child);
  auto status = held.kill_and_wait();
  ASSERT_TRUE(status) << status.error().message;
  // The value is the raw wait status, so it has to be read with the W macros and not compared with
  // a signal number.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(held.reaped());
  // A second kill has no process to reach (the id is not reused while the guard looks).
  EXPECT_FALSE(held.kill_and_wait());
}

TEST(SupervisorGuard, ReapedProviderIsLeftAlone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(3);
  // Held through a pointer so that the test decides when the destructor runs, which is the step
  // being tested.
  auto held = std::make_unique<launch::supervise::Held>(child);
  std::optional<std::uint32_t> status;
  // Polls because the child may not have exited yet: up to 500 rounds of 2 milliseconds, about a
  // second. The loop stops as soon as a status is seen.
  for (int i = 0; i < 500 && !status; ++i) {
    auto seen = held->try_wait();
    ASSERT_TRUE(seen);
    status = *seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_TRUE(held->reaped());
  // The id may belong to another process by now: the guard must neither signal nor wait.
  held.reset();
}

TEST(ResidentSize, ReadsStatmPagesAndNothingForAnEndedProcess) {
  auto own = launch::resident_bytes(::getpid());
  ASSERT_TRUE(own);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t total = 0, resident = 0;
  statm >> total >> resident;
  // statm counts in pages, so the second field is multiplied by the page size: 1500 pages of 4096
  // bytes are 6144000 bytes. Memory use shifts between the two readings, hence a tolerance of 64
  // pages and not an exact match.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Within a few pages of what this process holds now.
  EXPECT_NEAR(static_cast<double>(*own), static_cast<double>(resident * page), 64.0 * page);
  EXPECT_EQ(*own % page, 0u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for, so its id no longer names a process, and the answer must be
  // empty and not 0.
  EXPECT_EQ(launch::resident_bytes(child), std::nullopt);
}

// Runs the real supervisor (the client program) against real programs, confined. Needs a normal
// user with a home and a kernel with every layer.
class ConfinedLaunch : public SupervisedLaunch {
 protected:
  void SetUp() override {
    SupervisedLaunch::SetUp();
    if (IsSkipped()) return;
    if (auto missing = common::containment::missing_layer()) GTEST_SKIP() << "this kernel lacks " << *missing;
  }

  std::string client() const { return qm_testing::client_program(); }

  // Collects the provider's output until it closes the stream. The end-of-file error is expected
  // and dropped. child is used by reference, which holds because run finishes before this function
  // returns.
  std::string read_all(common::owned_process::Child& child) {
    auto reader = [&]() -> asio::awaitable<std::string> {
      std::string out;
      boost::system::error_code ec;
      co_await asio::async_read(*child.standard_output, asio::dynamic_buffer(out),
                                asio::redirect_error(asio::use_awaitable, ec));
      co_return out;
    };
    return run(reader());
  }
};

TEST_F(ConfinedLaunch, ProbeFindsOnlyItsOwnWorkAllowed) {
  const fs::path images = qm_testing::images_folder();
  // The writable counterpart to the images folder: an allowed write here shows that the refusal
  // there is a rule for that folder and not a ban on writing at all.
  fs::create_directory(root_ / "scratch");
  Command probe(qm_testing::support_program("contained_probe"));
  // Turns off the leak check at exit when the probe is built with the address sanitizer. It is set
  // on the command because a record carries only variables that were set explicitly.
  probe.arg(images.string()).arg((root_ / "scratch").string()).env("ASAN_OPTIONS", "detect_leaks=0");
  auto started = launch::spawn_with_supervisor(io_.get_executor(), client(), probe, std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  // Compared as a whole, so a changed error text fails as well as a changed verdict.
  EXPECT_EQ(read_all(started->first),
            "fork=refused:Operation not permitted\n"
            "thread=allowed\n"
            "signal-self=allowed\n"
            "signal-parent=refused:Operation not permitted\n"
            "tgkill-parent=refused:Operation not permitted\n"
            "signal-group=refused:Operation not permitted\n"
            "owner-self=allowed\n"
            "owner-parent=refused:Operation not permitted\n"
            "images-write=refused:Read-only file system\n"
            "scratch-write=allowed\n"
            "exec-other=refused:Permission denied\n");
  auto status = run(started->first.wait());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success());
  // The folder was created owner-only, and the provider's attempt left nothing in it.
  EXPECT_EQ(fs::status(images).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(images / "probe-write"));
}

TEST_F(ConfinedLaunch, ResidentLimitEndsTheProviderAndTheWaitSeesTheKill) {
  // The limit is 1 byte, which a running process exceeds at once. Had the limit not worked, sleep
  // would end normally after 30 seconds and the status would carry no signal.
  auto started = launch::spawn_with_supervisor(io_.get_executor(), client(), Command("/bin/sleep").arg("30"), 1);
  ASSERT_TRUE(started) << started.error().message;
  auto status = run(started->first.wait());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal(), SIGKILL);
}

// If a layer of the confinement cannot be set up, the launch has to fail and may not go on with
// the layers that are left. Each layer is taken away in turn.
TEST_F(ConfinedLaunch, LayerMissingFromTheKernelStartsNothing) {
  for (const char* layer : {"user_namespace", "landlock", "seccomp"}) {
    // A supervisor that acts as on a kernel without `layer`.
    const fs::path supervisor = file(std::string("without-") + layer,
                                     "#!/bin/sh\nexec '" + qm_testing::support_program("agent_harness") +
                                         "' supervise-without " + layer + " \"$@\"\n");
    fs::remove(dump());
    Command c("/bin/sh");
    // The provider's only work is to create the dump file, so the file's absence after the refusal
    // shows that it never ran.
    c.arg("-c").arg("echo started > '" + dump().string() + "'");
    auto refused = launch::spawn_with_supervisor(io_.get_executor(), supervisor.string(), c, std::nullopt);
    ASSERT_FALSE(refused) << layer;
    EXPECT_EQ(refused.error().message, "Native provider containment could not start.") << layer;
    EXPECT_FALSE(fs::exists(dump())) << layer << ": the provider ran";
  }
}

// ---- Root runs the user-bound tests again as other users ----

// The build folder may sit below folders other users cannot enter (a clone under /root), so
// the test program and the fake supervisor are copied into a temporary folder anyone may read.
std::pair<int, std::string> run_as(const std::string& setpriv_args, const std::string& filter) {
  std::string dir = (fs::temp_directory_path() / "qm-as-user-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {-1, "mkdtemp failed"};
  // mkdtemp makes the folder for its owner only. The other user has to be able to enter it and
  // read and run the copies.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path program = fs::path(dir) / "tests";
  std::error_code copied;
  // Follows the link to the running program's file. The copy keeps the permission bits, so it
  // stays executable.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program, copied);
  if (!copied) fs::copy_file(std::string(QM_BUILD_DIR) + "/support/fake_supervisor", fs::path(dir) / "fake_supervisor", copied);
  if (copied) {
    fs::remove_all(dir);
    return {-1, "copy failed: " + copied.message()};
  }
  // The shell goes to / first because the other user may have no access to the current folder. The
  // filter is quoted so that the shell does not expand its asterisks, and the variable as_user_env
  // tells the copy which role it plays.
  const std::string command = std::string("cd / && QM_SUPPORT_DIR='") + dir + "' " + as_user_env + "=1 setpriv " +
                              setpriv_args + " " + program.string() + " --gtest_filter='" + filter + "' 2>&1";
  const qm_testing::ShellRun run = qm_testing::run_shell(command);
  fs::remove_all(dir);
  return {run.status, run.output};
}

TEST(RunsAsOtherUsers, NormalUserTestsPassAsNobody) {
  // The copy carries this variable, so it stops here if a filter ever selects this test, and does
  // not start copies without end.
  if (std::getenv(as_user_env) != nullptr) GTEST_SKIP() << "already the other user";
  if (::geteuid() != 0) GTEST_SKIP() << "the normal-user tests ran directly";
  auto [status, output] =
      run_as("--reuid=65534 --regid=65534 --clear-groups", "NormalUser.*:SupervisedLaunch.*:SpecChecks.*");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] "), std::string::npos) << output;
  // Skipped tests leave the exit status at 0, so the output is searched as well. A copy that
  // skipped the user-bound tests would otherwise look like a success.
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
}

TEST(RunsAsOtherUsers, ConfinedLaunchPassesAsTheTestAccount) {
  if (std::getenv(qm_testing::account_support_env) != nullptr) GTEST_SKIP() << "already the test account";
  if (::geteuid() != 0) GTEST_SKIP() << "the confined launches ran directly";
  if (!qm_testing::test_account_ids()) GTEST_SKIP() << "no account " << qm_testing::test_account << " (scripts/test creates it)";
  // The names are the support programs these tests start: the harness behind the scripts that lack
  // a layer, and the probe that reports what it may do.
  auto [status, output] = qm_testing::run_as_test_account("ConfinedLaunch.*", {"agent_harness", "contained_probe"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 3 tests"), std::string::npos) << output;
  if (auto missing = common::containment::missing_layer()) {
    EXPECT_NE(output.find("this kernel lacks " + *missing), std::string::npos) << output;
  } else {
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
  }
}

// Plays two parts. Started by root it checks its own refusal and then launches copies of itself
// under other ids. In such a copy, known by the variable, it only prints the three answers for the
// parent to compare.
TEST(MacUserPrincipal, RefusesRootMixedAndUnknownUsers) {
  if (std::getenv(as_user_env) != nullptr) {
    // Inside a copy started by the cases below: print what the principal says.
    auto home = principal::home();
    auto name = principal::user_name();
    auto base = principal::base();
    std::printf("home=%s\nname=%s\nbase=%s\n", home ? home->c_str() : home.error().c_str(),
                name ? name->c_str() : name.error().c_str(), base ? base->c_str() : base.error().c_str());
    // With mixed user ids the leak checker cannot inspect this process at exit: leave at once.
    std::fflush(stdout);
    ::_exit(0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become other users";
  const std::string normal = "Run Quillmarsh as a normal signed-in Mac user.";
  EXPECT_EQ(principal::home().error(), normal);
  EXPECT_EQ(principal::user_name().error(), normal);
  EXPECT_EQ(principal::base().error(), normal);

  struct Case {
    const char* setpriv;
    std::string expected;
  };
  const std::string unknown = "The Mac user identity could not be verified.";
  // The cases are an id expected to have no entry in the user database, an effective id of 65534
  // over a real id that is still root, and a complete change to nobody. Only the last gets real
  // answers, and its home need not exist on disk.
  const Case cases[] = {
      {"--reuid=54321 --regid=54321 --clear-groups",
       "home=" + unknown + "\nname=" + unknown + "\nbase=" + unknown + "\n"},
      {"--euid=65534 --clear-groups", "home=" + normal + "\nname=" + normal + "\nbase=" + normal + "\n"},
      {"--reuid=65534 --regid=65534 --clear-groups",
       "home=/nonexistent\nname=nobody\nbase=/nonexistent/Library/Application "
       "Support/Quillmarsh/NativeProviderCapacity/MacNoForkV1\n"},
  };
  for (const auto& c : cases) {
    auto [status, output] = run_as(c.setpriv, "MacUserPrincipal.RefusesRootMixedAndUnknownUsers");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Searched for and not compared as a whole, because the test framework prints lines of its own
    // around the three answers.
    EXPECT_NE(output.find(c.expected), std::string::npos) << c.setpriv << "\n" << output;
  }
}

}  // namespace
