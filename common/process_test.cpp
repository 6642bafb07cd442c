/*
 * Exercises the process primitives against real children and checks what the system reports about
 * them: wait statuses, /proc entries, process groups and descriptor counts. Most spawn tests build
 * a command, pass it to run(), which captures its output until end of file and then collects its
 * status, and compare both. The guard tests go through start_family(), which yields a shell
 * leading its own group plus a background sleeper, and then let a guard go out of scope. Signal
 * masks, the SIGPIPE action and the subreaper setting belong to the whole test process, so tests
 * that change the latter or the mask put them back.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process_group.h"

namespace {

using qm_testing::gone_within;
using qm_testing::group_emptied;
using qm_testing::wait_for;
namespace fs = std::filesystem;
using common::process::Command;
using common::process::ExitStatus;
using common::process::Fd;
using common::process::ProcessTreeGuard;
using common::process::Stdio;

// Compared before and after a failed spawn: an equal count means that no pipe end or other
// descriptor stayed open in the parent.
int open_fd_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the iterator's own descriptor
}

// Reads until end of file, which comes only when every holder of the write end has closed it. A
// background process that inherited the pipe would therefore keep this blocked. A read error also
// ends the loop, and the text so far is returned.
std::string read_all(const Fd& fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Runs `command` to its end and returns its standard output and raw status.
std::pair<std::string, int> run(Command command) {
  command.standard_output(Stdio::pipe);
  auto child = common::process::spawn(command);
  // A failed spawn yields the raw status -1, so a test expecting status 0 fails and shows the
  // system's message as the output.
  if (!child) return {"spawn failed: " + child.error().message, -1};
  // Drain the pipe before waiting: a child that writes more than the pipe holds blocks until
  // someone reads, so waiting first could hang both sides.
  std::string out = read_all(child->standard_output);
  return {out, wait_for(child->pid)};
}

TEST(ExitStatus, DescribesExitsAndSignals) {
  struct Case {
    int raw;
    std::optional<int> code;
    std::optional<int> signal;
    const char* text;
  };
  // Raw wait statuses keep the exit code in the second byte, the signal in the low seven bits and
  // the core-dump mark in 0x80. So 3 << 8 (768) is exit code 3, and SIGSEGV | 0x80 (139) is signal
  // 11 with a core dump.
  const Case cases[] = {
      {0, 0, std::nullopt, "exit status: 0"},
      {3 << 8, 3, std::nullopt, "exit status: 3"},
      {SIGKILL, std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, std::nullopt, SIGSEGV, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) {
    ExitStatus status(c.raw);
    EXPECT_EQ(status.code(), c.code) << c.text;
    EXPECT_EQ(status.signal(), c.signal) << c.text;
    EXPECT_EQ(status.success(), c.raw == 0) << c.text;
    EXPECT_EQ(status.to_string(), c.text);
  }
}

TEST(Command, RecordsOnlyExplicitEnvironmentChangesInNameOrder) {
  Command command("/bin/true");
  // Four calls leave three entries: the second ALPHA replaces the first, and the removal of MIDDLE
  // counts as an entry without a value.
  command.env("ZED", "1").env("ALPHA", "2").env_remove("MIDDLE").env("ALPHA", "3");
  ASSERT_EQ(command.env_changes().size(), 3u);
  auto it = command.env_changes().begin();
  EXPECT_EQ(it->first, "ALPHA");
  EXPECT_EQ(it->second, "3");
  ++it;
  EXPECT_EQ(it->first, "MIDDLE");
  EXPECT_FALSE(it->second.has_value());
  ++it;
  EXPECT_EQ(it->first, "ZED");
  EXPECT_FALSE(command.env_cleared());
  command.env_clear();
  EXPECT_TRUE(command.env_cleared());
  EXPECT_TRUE(command.env_changes().empty());
}

TEST(Spawn, EnvironmentIsInheritedWithTheCommandsChanges) {
  ::setenv("QM_PROCESS_KEPT", "kept", 1);
  ::setenv("QM_PROCESS_DROPPED", "dropped", 1);
  Command command("/usr/bin/env");
  command.env_remove("QM_PROCESS_DROPPED").env("QM_PROCESS_ADDED", "added");
  auto [out, status] = run(command);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("QM_PROCESS_KEPT=kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("QM_PROCESS_ADDED=added\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("QM_PROCESS_DROPPED"), std::string::npos) << out;

  Command cleared("/usr/bin/env");
  // Clear first, then set: env_clear() also empties the changes recorded so far, so a variable set
  // before it would be lost. The exact comparison below shows that nothing else is passed.
  cleared.env_clear().env("ONLY", "1");
  EXPECT_EQ(run(cleared).first, "ONLY=1\n");
}

TEST(Spawn, BareNamesAreFoundThroughPath) {
  Command command("sh");
  command.args({"-c", "echo found"});
  EXPECT_EQ(run(command), (std::pair<std::string, int>("found\n", 0)));

  // The lookup must use the PATH set on the command. The parent's PATH does find sh, as the first
  // half shows, so ENOENT here proves that the parent's value was not used.
  Command own_path("sh");
  own_path.env("PATH", "/nonexistent-folder");
  auto missing = common::process::spawn(own_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
}

TEST(Spawn, WorkingDirectoryIsApplied) {
  Command command("/bin/pwd");
  command.current_dir("/usr");
  EXPECT_EQ(run(command).first, "/usr\n");
}

TEST(Spawn, FailuresAreTheSystemsErrorsAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    Command command;
    int err;
  };
  // The process id keeps parallel test runs apart. The file gets mode 0644 whatever the umask;
  // with no execute bit at all, even root is refused with EACCES.
  const fs::path plain_file = fs::temp_directory_path() / ("qm-process-plain-" + std::to_string(::getpid()));
  { Fd made(::open(plain_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }
  ::chmod(plain_file.c_str(), 0644);
  // The explicit lengths keep the bytes after the NUL, where a plain literal would stop. The exec
  // interface takes C strings, so such a value would be cut short silently; it must be refused
  // with EINVAL instead.
  Case cases[] = {
      {"missing program", Command("/nonexistent/program"), ENOENT},
      {"missing directory", Command("/bin/true").current_dir("/nonexistent/folder"), ENOENT},
      {"not executable", Command(plain_file.string()), EACCES},
      {"NUL in an argument", Command("/bin/true").arg(std::string("a\0b", 3)), EINVAL},
      {"NUL in the program", Command(std::string("/bin/true\0x", 11)), EINVAL},
      {"NUL in a variable's value", Command("/bin/true").env("A", std::string("1\0B=2", 5)), EINVAL},
      {"NUL in a variable's name", Command("/bin/true").env(std::string("A\0B", 3), "1"), EINVAL},
      {"NUL in the working directory", Command("/bin/true").current_dir(std::string("/\0tmp", 5)), EINVAL},
  };
  for (auto& c : cases) {
    // Asking for pipes gives each failing launch descriptors to clean up, which makes the count
    // below meaningful.
    c.command.standard_input(Stdio::pipe).standard_output(Stdio::pipe).standard_error(Stdio::null);
    const int before = open_fd_count();
    auto started = common::process::spawn(c.command);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().code, std::error_code(c.err, std::system_category())) << c.name;
    EXPECT_EQ(started.error().message, std::system_category().message(c.err)) << c.name;
    EXPECT_EQ(open_fd_count(), before) << c.name;
  }
  fs::remove(plain_file);
}

TEST(Spawn, ChildGetsDefaultSigpipeAndAnEmptySignalMask) {
  // Ignored signals and the blocked mask both survive fork and exec. Setting them up in the parent
  // first shows that the spawn resets them.
  common::process::ignore_sigpipe();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto [out, status] = run(Command("/bin/grep").args({"-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Asserted only after the mask is restored, since a failing ASSERT returns at once and would
  // leave SIGUSR1 blocked for later tests.
  ASSERT_EQ(status, 0) << out;
  auto mask = [&](const std::string& key) {
    auto at = out.find(key + ":");
    return std::stoull(out.substr(at + key.size() + 1), nullptr, 16);
  };
  // Signal n is bit n - 1 of the hexadecimal mask, so SIGPIPE (13) is bit 12, or 0x1000.
  EXPECT_EQ(mask("SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << out;
  EXPECT_EQ(mask("SigBlk"), 0u) << out;
  // The parent itself still ignores SIGPIPE.
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(Spawn, OnlyStandardAndPassedDescriptorsReachTheChild) {
  Fd stray(::open("/dev/null", O_RDONLY));  // deliberately without close-on-exec
  // The opposite of the stray one: marked close-on-exec, yet it must arrive in the child as
  // descriptor 7 because it is passed explicitly.
  Fd handed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stray && handed);
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(stray.get()) + " ] && echo stray; [ -e /proc/$$/fd/7 ] && echo handed; true";
  Command command("/bin/sh");
  command.args({"-c", probe}).pass_descriptor(handed.get(), 7);
  EXPECT_EQ(run(command).first, "handed\n");
}

TEST(Spawn, NewProcessGroupIsLedByTheChild) {
  Command command("/bin/sleep");
  command.arg("5").new_process_group();
  auto child = common::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  // Checked without any delay, so the group must already exist when spawn returns. Callers rely on
  // that to signal the group at once.
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  ::kill(child->pid, SIGKILL);
  EXPECT_EQ(ExitStatus(wait_for(child->pid)).signal(), SIGKILL);

  Command same_group("/bin/sleep");
  same_group.arg("5");
  auto other = common::process::spawn(same_group);
  ASSERT_TRUE(other);
  EXPECT_EQ(::getpgid(other->pid), ::getpgrp());
  ::kill(other->pid, SIGKILL);
  wait_for(other->pid);
}

TEST(Spawn, NewSessionLeadsItsSessionAndGroupWithoutATerminal) {
  // Fields 6 and 7 of /proc/PID/stat: the session id and the controlling terminal (0: none).
  Command command("/bin/sh");
  // The cut also takes field 5, the process group id. For a shell with id 1234 the output is
  // "1234", then "1234 1234 0".
  command.args({"-c", "echo $$; cut -d' ' -f5-7 /proc/$$/stat"}).new_session().standard_output(Stdio::pipe);
  auto child = common::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  const std::string out = read_all(child->standard_output);
  wait_for(child->pid);
  const std::string pid = std::to_string(child->pid);
  EXPECT_EQ(out, pid + "\n" + pid + " " + pid + " 0\n");
}

TEST(Reaper, CollectsChildrenThatNobodyWaitsFor) {
  Command command("/bin/sh");
  command.args({"-c", "exit 0"});
  auto child = common::process::spawn(command);
  ASSERT_TRUE(child);
  const int pid = child->pid;
  // From here on the reaper owns the exit descriptor and collects the status, so the test only
  // watches for the process to vanish and never waits for it itself.
  common::process::reap_in_background(pid, std::move(child->exit_watch));
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(30)));
}

// A guard over a real process group, with a grandchild that the shell started in the background.
struct Family {
  int shell = -1;
  int grandchild = -1;
};

Family start_family() {
  Command command("/bin/sh");
  // The shell execs its last command: a shell that stays would collect the grandchild itself when
  // the group's kill reaches the grandchild first, and the test could no longer wait for it.
  command.args({"-c", "sleep 100 & echo $!; exec sleep 100"}).new_process_group().standard_output(Stdio::pipe);
  auto child = common::process::spawn(command);
  if (!child) return {};
  Family family;
  family.shell = child->pid;
  // Read byte by byte up to the newline: both sleepers hold the write end open, so reading to end
  // of file would take 100 seconds. An empty line becomes 0, which the callers reject along with
  // the -1 of a failed start.
  std::string line;
  char c;
  while (::read(child->standard_output.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  family.grandchild = std::atoi(line.c_str());
  return family;
}

TEST(ProcessTreeGuard, DroppingTheGuardKillsTheWholeGroup) {
  // Orphans come back to us, so that the killed grandchild can be collected and the group is
  // really empty afterwards.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Family family = start_family();
  ASSERT_GT(family.grandchild, 0);
  ASSERT_EQ(::kill(-family.shell, 0), 0);
  {
    auto guard = ProcessTreeGuard::for_process_group(family.shell);
    EXPECT_EQ(guard.process_group(), family.shell);
  }
  EXPECT_EQ(ExitStatus(wait_for(family.shell)).signal(), SIGKILL);
  // The grandchild becomes our child only once the shell has died, so the shell has to be waited
  // for first.
  EXPECT_EQ(ExitStatus(wait_for(family.grandchild)).signal(), SIGKILL);
  EXPECT_TRUE(group_emptied(family.shell, std::chrono::seconds(30)));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  // Once the group is gone, another guard over it reports nothing and hurts nobody.
  { auto late = ProcessTreeGuard::for_process_group(family.shell); }
}

TEST(ProcessTreeGuard, DisarmedOrMovedFromGuardsKillNothing) {
  Family family = start_family();
  ASSERT_GT(family.grandchild, 0);
  {
    auto guard = ProcessTreeGuard::for_process_group(family.shell);
    // Both guards are destroyed at the end of this block. The move must empty the source and
    // disarm() the target, or either destructor would kill the family.
    ProcessTreeGuard moved = std::move(guard);
    EXPECT_FALSE(guard.process_group().has_value());
    moved.disarm();
    EXPECT_FALSE(moved.process_group().has_value());
  }
  EXPECT_EQ(::kill(family.shell, 0), 0);
  EXPECT_EQ(::kill(family.grandchild, 0), 0);
  ::kill(-family.shell, SIGKILL);
  // Only the shell is our child here; this test does not make itself a subreaper, so the orphaned
  // grandchild is not ours to collect.
  wait_for(family.shell);
}

TEST(ProcessTreeGuard, NeverSignalsGroupZeroOrNegativeIds) {
  // Group 0 would be the caller's own group: try it in a process that leads a group of its own.
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    ::setpgid(0, 0);
    { auto guard = ProcessTreeGuard::for_process_group(0); }
    ::_exit(0);
  }
  const int status = wait_for(tester);
  // A kill of group 0 would have hit the tester itself, and the status would then show SIGKILL
  // instead of exit code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ExitStatus(status).to_string();

  // A negative id negated would name a single process: here a sleeper of ours.
  Command command("/bin/sleep");
  command.arg("100");
  auto sleeper = common::process::spawn(command);
  ASSERT_TRUE(sleeper);
  { auto guard = ProcessTreeGuard::for_process_group(-sleeper->pid); }
  { auto guard = ProcessTreeGuard::for_process_group(std::numeric_limits<std::int32_t>::min()); }
  // Gives a wrongly sent signal time to take effect. For a sleeper with id 1234 the guard held
  // -1234, whose negation is 1234; the smallest 32-bit value has no 32-bit negation at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int early;
  // With WNOHANG, 0 means that the child exists and has not ended; nothing is reaped, so the wait
  // below still works.
  EXPECT_EQ(::waitpid(sleeper->pid, &early, WNOHANG), 0) << "the sleeper was signalled";
  ::kill(sleeper->pid, SIGKILL);
  wait_for(sleeper->pid);
}

TEST(ProcessTreeGuard, WitnessesStartEmptyAndStayUntouchedForPlainGroups) {
  auto witness = std::make_shared<std::atomic<std::uint8_t>>(0);
  {
    ProcessTreeGuard guard;
    EXPECT_TRUE(guard.witnesses().empty());
    EXPECT_FALSE(guard.supervised());
    guard.add_witness(witness);
  }
  // The guard had neither a group nor a supervisor, so no cleanup was confirmed and the 4 must not
  // appear. Our own shared pointer keeps the cell alive for this check.
  EXPECT_EQ(witness->load(), 0);
}

}  // namespace
