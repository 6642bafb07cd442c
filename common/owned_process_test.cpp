/*
 * Starts real child processes and checks their streams, exit status, group cleanup and descriptor
 * use. The fixture owns one io_context: spawn starts a child on its executor, and run drives a
 * coroutine on that same context to its end, so each test reads as plain sequential code. A
 * successful spawn yields a pair, with the child and its optional streams first and the guard of
 * its process group second. Several tests destroy that pair at a chosen moment and then watch what
 * is left. They rely on Linux facilities such as /proc/self/fd and prctl, and on the usual tools
 * in /bin.
 */
#include "common/owned_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/support/process_group.h"

namespace {

using qm_testing::gone_within;
using qm_testing::group_emptied;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::owned_process::Child;
using common::owned_process::Command;
using common::owned_process::Kind;
using common::owned_process::Stdio;

// The iterator holds a descriptor of its own on /proc/self/fd while it lists, and that one appears
// in the listing, hence the minus one. With only 0, 1 and 2 open the loop counts four entries and
// the result is 3.
int open_fd_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;
}

class OwnedProcess : public ::testing::Test {
 protected:
  // Runs one coroutine on the test's context to its end.
  template <typename T>
  T run(asio::awaitable<T> work) {
    // Being optional, this needs no default constructor of T; it is filled when the coroutine
    // completes.
    std::optional<T> result;
    // Capturing by reference works because io_.run() below finishes the coroutine while this frame
    // is still alive.
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); }, asio::detached);
    // A run() that ran out of work leaves the context stopped. Without the restart, the second run
    // in a test would return at once and leave the result empty.
    io_.restart();
    io_.run();
    return std::move(*result);
  }

  // The first test expects Kind::plain from a launch with this final false; the last test passes
  // true instead.
  auto spawn(const Command& command) { return common::owned_process::spawn(io_.get_executor(), command, false); }

  // As a fixture member it outlives the locals of a test, so the streams bound to its executor are
  // destroyed before it.
  asio::io_context io_;
};

// The read ends when the last write end of the pipe is closed. Asio reports that as an error, so
// it goes into ec instead of being thrown, and the text gathered so far is the result.
asio::awaitable<std::string> read_to_end(Child::Stream& stream) {
  std::string text;
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::dynamic_buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return text;
}

TEST_F(OwnedProcess, StreamsArePresentExactlyWhenPiped) {
  struct Case {
    Stdio in, out, err;
  };
  // Inherit and null must both leave the member empty: the second case expects only
  // standard_input, the third only standard_output.
  const Case cases[] = {
      {Stdio::inherit, Stdio::inherit, Stdio::inherit},
      {Stdio::pipe, Stdio::inherit, Stdio::null},
      {Stdio::null, Stdio::pipe, Stdio::inherit},
      {Stdio::pipe, Stdio::pipe, Stdio::pipe},
  };
  for (const auto& c : cases) {
    Command command("/bin/true");
    command.standard_input(c.in).standard_output(c.out).standard_error(c.err);
    auto started = spawn(command);
    ASSERT_TRUE(started) << started.error().message;
    auto& child = started->first;
    EXPECT_EQ(child.kind(), Kind::plain);
    EXPECT_EQ(child.standard_input.has_value(), c.in == Stdio::pipe);
    EXPECT_EQ(child.standard_output.has_value(), c.out == Stdio::pipe);
    EXPECT_EQ(child.standard_error.has_value(), c.err == Stdio::pipe);
    // The child leads its own group, so its pid is also the group id; the group test below depends
    // on this.
    EXPECT_EQ(started->second.process_group(), child.id());
    auto status = run(child.wait());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
}

TEST_F(OwnedProcess, WaitReturnsTheStatusAgainAndKeepsStandardInputOpen) {
  Command command("/bin/sh");
  command.args({"-c", "echo out; echo err >&2; exit 3"})
      .standard_input(Stdio::pipe)
      .standard_output(Stdio::pipe)
      .standard_error(Stdio::pipe);
  auto started = spawn(command);
  ASSERT_TRUE(started);
  auto& child = started->first;
  // Reading one stream to its end before the other works because "err\n" fits in its pipe. A child
  // that filled the error pipe would block, and its output would never end.
  EXPECT_EQ(run(read_to_end(*child.standard_output)), "out\n");
  EXPECT_EQ(run(read_to_end(*child.standard_error)), "err\n");
  auto first = run(child.wait());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->code(), 3);
  // The kernel hands out an exit status only once, so the second wait has to answer from a kept
  // copy.
  auto again = run(child.wait());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(child.standard_input.has_value());
}

TEST_F(OwnedProcess, TryWaitAnswersAtOnceAndAgreesWithWait) {
  Command command("/bin/sh");
  // The shell blocks in read until its input closes, so it is certain to be running at the first
  // try_wait. The semicolon makes it exit with 4 even though read fails at end of input.
  command.args({"-c", "read line; exit 4"}).standard_input(Stdio::pipe);
  auto started = spawn(command);
  ASSERT_TRUE(started);
  auto& child = started->first;
  auto running = child.try_wait();
  ASSERT_TRUE(running) << running.error().message;
  // There are two layers: the outer result tells whether the query worked, and an empty inner
  // optional means the child still runs.
  EXPECT_FALSE(running->has_value());
  child.standard_input.reset();  // the shell's read ends, and so does the shell
  std::optional<common::owned_process::ExitStatus> ended;
  // At most 400 sleeps of 5 ms, about two seconds, before the assertion below gives up.
  for (int i = 0; i < 400 && !ended; ++i) {
    auto status = child.try_wait();
    ASSERT_TRUE(status);
    ended = *status;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code(), 4);
  // Once collected, the status is kept: asking again and waiting give the same answer.
  EXPECT_EQ(child.try_wait()->value(), *ended);
  auto waited = run(child.wait());
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, *ended);
}

TEST_F(OwnedProcess, FeedsStandardInputAndReadsTheAnswer) {
  Command command("/bin/cat");
  command.standard_input(Stdio::pipe).standard_output(Stdio::pipe);
  auto started = spawn(command);
  ASSERT_TRUE(started);
  auto& child = started->first;
  // Writing everything before reading is fine for five bytes. A text larger than the pipes can
  // hold would need both at once, since cat stops reading when its output is full.
  auto exchange = [&]() -> asio::awaitable<std::string> {
    co_await asio::async_write(*child.standard_input, asio::buffer(std::string_view("ping\n")), asio::use_awaitable);
    child.standard_input.reset();  // closing it ends cat
    co_return co_await read_to_end(*child.standard_output);
  };
  EXPECT_EQ(run(exchange()), "ping\n");
  auto status = run(child.wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST_F(OwnedProcess, ChildThatClosesItsInputEarlyGivesAnErrorNotSigpipe) {
  common::process::ignore_sigpipe();  // as both programs do at start
  Command command("/bin/sh");
  // The shell closes its input first and only then prints, so the line proves that the read end is
  // gone. The sleep keeps the child alive, so the error comes from the closed descriptor and not
  // from an exit.
  command.args({"-c", "exec 0<&-; echo closed; sleep 5"}).standard_input(Stdio::pipe).standard_output(Stdio::pipe);
  auto started = spawn(command);
  ASSERT_TRUE(started);
  auto& child = started->first;
  auto feed = [&]() -> asio::awaitable<boost::system::error_code> {
    std::string line;
    co_await asio::async_read_until(*child.standard_output, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    const std::string chunk(65536, 'x');
    boost::system::error_code ec;
    // Sixteen chunks of 65536 bytes make 1 MiB, the upper bound if no error comes; the first error
    // ends the loop.
    for (int i = 0; i < 16 && !ec; ++i) {
      co_await asio::async_write(*child.standard_input, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
  };
  EXPECT_EQ(run(feed()), asio::error::broken_pipe);
}

TEST_F(OwnedProcess, DroppingGuardAndChildLeavesNoProcessOfTheGroup) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned grandchild comes back to us
  Command command("/bin/sh");
  command.args({"-c", "sleep 100 & echo $!; sleep 100"}).standard_output(Stdio::pipe);
  auto spawned = spawn(command);
  ASSERT_TRUE(spawned);
  // Holding the pair in an optional lets the test destroy guard and child at an exact point.
  auto started = std::make_optional(std::move(*spawned));
  const int group = *started->first.id();
  auto read_line = [&]() -> asio::awaitable<std::string> {
    std::string line;
    co_await asio::async_read_until(*started->first.standard_output, asio::dynamic_buffer(line), '\n',
                                    asio::use_awaitable);
    co_return line;
  };
  // The line still has its newline, where stoi stops.
  const int grandchild = std::stoi(run(read_line()));
  // Signal 0 delivers nothing and only tests that the process exists.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ASSERT_EQ(::getpgid(grandchild), group);

  started.reset();  // the guard kills the group, the child's release has it reaped
  EXPECT_TRUE(group_emptied(group, std::chrono::seconds(30)));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(OwnedProcess, UnwaitedChildIsKilledAndReapedWhenDropped) {
  Command command("/bin/sleep");
  command.arg("100");
  auto spawned = spawn(command);
  ASSERT_TRUE(spawned);
  auto started = std::make_optional(std::move(*spawned));
  const int pid = *started->first.id();
  started->second.disarm();  // only the child's own release is at work here
  started.reset();
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(30)));
}

TEST_F(OwnedProcess, DescriptorsAreReleasedOnEveryPath) {
  // The runtime's reactor and the program's reaper open their descriptors once, on first use.
  Command sleeper("/bin/sleep");
  sleeper.arg("100").standard_input(Stdio::pipe).standard_output(Stdio::pipe).standard_error(Stdio::pipe);
  { auto warm_up = spawn(sleeper); }
  // Polls because the reaper works in its own time. It returns a fresh count even after the
  // deadline, so a mismatch shows up as a number in the caller's check.
  auto settles_at = [](int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open_fd_count() != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return open_fd_count();
  };
  // With 12 descriptors open now, this waits for 11.
  const int before = settles_at(open_fd_count() - 1);  // the reaper lets go of the warm-up's pidfd

  Command missing("/nonexistent/provider");
  missing.standard_input(Stdio::pipe).standard_output(Stdio::pipe).standard_error(Stdio::pipe);
  auto failed = spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, std::error_code(ENOENT, std::system_category()));
  // No settling time is given here: a failed launch must have closed its three pipes before it
  // returns.
  EXPECT_EQ(open_fd_count(), before);

  {
    auto started = spawn(sleeper);
    ASSERT_TRUE(started);
    // The parent keeps one end of each pipe, so three ends and one pidfd make four.
    EXPECT_EQ(open_fd_count(), before + 4);  // three pipes and the pidfd
  }
  EXPECT_EQ(settles_at(before), before);

  {
    Command done("/bin/true");
    done.standard_output(Stdio::pipe);
    auto started = spawn(done);
    ASSERT_TRUE(started);
    ASSERT_TRUE(run(started->first.wait()));
  }
  // The child was already waited for, so nothing is left to the reaper and the count must match at
  // once.
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(OwnedProcess, SupervisedFlagTakesTheSupervisedLaunch) {
  // The relative name makes the launch refuse, and the wording of the refusal shows which route
  // was taken.
  Command relative("provider");
  auto started = common::owned_process::spawn_provider(io_.get_executor(), relative, true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "An exact native provider path is required.");
}

}  // namespace
