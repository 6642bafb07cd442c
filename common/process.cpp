/*
 * Starts outside programs with fork and execve, follows their end and takes down process trees. A
 * `Command` gathers settings through chained calls; `spawn` turns them into argument, environment
 * and descriptor data before the fork, so that the child need not allocate, and learns of a failed
 * start through a close-on-exec pipe. The caller receives the pid, our pipe ends and, where
 * available, a pidfd. It then polls with `try_wait` or hands the pid to `reap_in_background`,
 * which passes a running child to one shared thread. A child's status can be collected only once,
 * so the two must not compete for the same pid.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>


extern char** environ;

namespace common::process {

IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::system_category()), std::system_category().message(err)};
}

// The error code stays zero here, so testing the code alone would not reveal a failure; the text
// carries it.
IoError IoError::sentence(std::string text) { return IoError{std::error_code(), std::move(text)}; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

// A raw status of 256 reads "exit status: 1". A raw 139 is signal 11 plus the core flag 128 and
// reads "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    // Returns null for a number without an abbreviation; the text then shows the number alone.
    const char* abbrev = ::sigabbrev_np(*s);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} ({:#x})", raw_, raw_);
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  return *this;
}

// Removal is stored as an entry without a value in the map that `env` also writes, so for one name
// the later call wins.
Command& Command::env_remove(std::string name) {
  env_[std::move(name)] = std::nullopt;
  return *this;
}

// Also drops changes recorded so far, so the order of calls counts: `env` before `env_clear` is
// lost, `env` after it is kept.
Command& Command::env_clear() {
  env_clear_ = true;
  env_.clear();
  return *this;
}

Command& Command::current_dir(std::string directory) {
  directory_ = std::move(directory);
  return *this;
}

Command& Command::standard_input(Stdio how) {
  stdin_ = how;
  return *this;
}

Command& Command::standard_output(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::standard_error(Stdio how) {
  stderr_ = how;
  return *this;
}

Command& Command::new_session(bool on) {
  new_session_ = on;
  return *this;
}

Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}

// Only the two numbers are recorded. The caller must keep `parent_fd` open until `spawn` has
// returned, because the child takes it over at the fork.
Command& Command::pass_descriptor(int parent_fd, int child_fd) {
  passed_.emplace_back(parent_fd, child_fd);
  return *this;
}

namespace {

// Moves a descriptor that the child must receive above the three standard numbers, so that
// placing the standard streams in the child never overwrites it.
std::expected<void, IoError> keep_above_stdio(Fd& fd) {
  if (!fd || fd.get() > 2) return {};
  // The 3 is the lowest number the duplicate may get. The old descriptor is closed by the `reset`
  // that follows.
  int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (raised < 0) return std::unexpected(IoError::from_errno(errno));
  fd.reset(raised);
  return {};
}

struct StreamEnds {
  Fd parent;  // kept by us (pipe only)
  Fd child;   // placed on the child's standard descriptor (pipe or /dev/null)
};

// For `inherit` both ends stay empty, which `run_child` later sees as a negative number and leaves
// the stream alone.
std::expected<StreamEnds, IoError> prepare_stream(Stdio how, bool child_reads) {
  StreamEnds ends;
  if (how == Stdio::inherit) return ends;
  if (how == Stdio::null) {
    int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    ends.child.reset(fd);
  } else {
    int fds[2];
    // Close-on-exec matters for our end: if the program kept a copy of the write end of its own
    // standard input, it would never see end of file there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
    Fd read_end(fds[0]), write_end(fds[1]);
    ends.child = child_reads ? std::move(read_end) : std::move(write_end);
    ends.parent = child_reads ? std::move(write_end) : std::move(read_end);
  }
  if (auto raised = keep_above_stdio(ends.child); !raised) return std::unexpected(raised.error());
  return ends;
}

// The test for a regular file is needed because a directory usually carries execute permission as
// well.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program given without a slash is looked up in PATH, as a shell would: the command's own PATH
// when it sets one, otherwise ours. The search happens here, before fork, so the child only execs.
std::expected<std::string, IoError> locate_program(const Command& command) {
  const std::string& program = command.program();
  if (program.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  // Returned without checking that it exists; a wrong path shows up when execve fails in the child
  // and is reported from there.
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  auto own = command.env_changes().find("PATH");
  if (own != command.env_changes().end()) {
    search = own->second.value_or("");
  } else if (const char* inherited = command.env_cleared() ? nullptr : ::getenv("PATH")) {
    search = inherited;
  } else {
    search = "/usr/bin:/bin";
  }
  std::string_view rest = search;
  while (true) {
    auto colon = rest.find(':');
    // Without a further colon the length is `npos` and the rest is taken whole. An empty element
    // means the current directory: with PATH ":/bin" and program "ls" the candidates are "./ls"
    // and then "/bin/ls".
    std::string_view folder = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", folder.empty() ? "." : folder, program);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(IoError::from_errno(ENOENT));
}

std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> vars;
  if (!command.env_cleared()) {
    // `emplace` keeps the first of two entries with the same name. Entries without a name or
    // without `=` are left out.
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  // Applied after the inherited variables so that the command's own settings win over them.
  for (const auto& [name, value] : command.env_changes()) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Only async-signal-safe calls below: the child of a threaded program may not allocate or lock.
int place_descriptor(int from, int to) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the mark is
  // cleared directly. A real dup2 gives a copy without the mark.
  if (from == to) return ::fcntl(to, F_SETFD, 0);
  return ::dup2(from, to) < 0 ? -1 : 0;
}

[[noreturn]] void fail_in_child(int report_fd) {
  // Saved first, since the write could change errno.
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const Command& command, const char* path, char* const* argv, char* const* envp,
                            const int stdio[3], int report_fd) {
  // A new session already brings a new process group, and setpgid would fail for a session leader,
  // so the two requests exclude each other and the session wins.
  if (command.leads_new_session()) {
    if (::setsid() < 0) fail_in_child(report_fd);
  } else if (command.leads_new_group() && ::setpgid(0, 0) != 0) {
    fail_in_child(report_fd);
  }

  // An ignored signal stays ignored across execve. After `ignore_sigpipe` the program would
  // otherwise inherit that setting and not be stopped by writing to a closed pipe.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // The signal mask survives execve too, so signals blocked in the calling thread would stay
  // blocked in the program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Descriptors that other parts of the program opened without close-on-exec must not leak into
  // an outside program; the ones we hand over get the mark cleared again below.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  for (int i = 0; i < 3; ++i) {
    if (stdio[i] >= 0 && place_descriptor(stdio[i], i) != 0) fail_in_child(report_fd);
  }
  for (const auto& [from, to] : command.passed_descriptors()) {
    if (place_descriptor(from, to) != 0) fail_in_child(report_fd);
  }
  // Since the directory changes before execve, a relative program path containing a slash is
  // resolved against the new directory.
  if (command.directory() && ::chdir(command.directory()->c_str()) != 0) fail_in_child(report_fd);
  ::execve(path, argv, envp);
  // Reached only when execve has failed, because it does not return on success.
  fail_in_child(report_fd);
}

}  // namespace

std::expected<Spawned, IoError> spawn(const Command& command) {
  auto path = locate_program(command);
  if (!path) return std::unexpected(path.error());

  std::vector<std::string> arg_texts;
  // The program sees its name as the caller wrote it, not the path found in PATH.
  arg_texts.push_back(command.program());
  arg_texts.insert(arg_texts.end(), command.arguments().begin(), command.arguments().end());
  std::vector<std::string> env_texts = child_environment(command);
  // The child gets NUL-terminated texts, so an embedded NUL would cut an argument short, run a
  // program from a cut path, smuggle a second variable into the environment or change into
  // another folder: refused before anything starts.
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (std::any_of(arg_texts.begin(), arg_texts.end(), has_nul) ||
      std::any_of(env_texts.begin(), env_texts.end(), has_nul) ||
      (command.directory() && has_nul(*command.directory()))) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  // These hold pointers into `arg_texts` and `env_texts`, so neither may change before the fork.
  // execve needs the null entry at the end of both lists.
  std::vector<char*> argv, envp;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  auto in = prepare_stream(command.stdin_mode(), true);
  if (!in) return std::unexpected(in.error());
  auto out = prepare_stream(command.stdout_mode(), false);
  if (!out) return std::unexpected(out.error());
  auto err = prepare_stream(command.stderr_mode(), false);
  if (!err) return std::unexpected(err.error());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  Fd report_read(report[0]), report_write(report[1]);
  // The child reports a failed exec on this pipe, so its number must stay clear of every
  // descriptor number that the child is handed.
  int highest_target = 2;
  for (const auto& passed : command.passed_descriptors()) highest_target = std::max(highest_target, passed.second);
  if (report_write.get() <= highest_target) {
    // If the highest target is 5 and this end has number 4, the copy gets 6 or above. Otherwise
    // placing a handed-over descriptor could overwrite the pipe and the error would be lost.
    int raised = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, highest_target + 1);
    if (raised < 0) return std::unexpected(IoError::from_errno(errno));
    report_write.reset(raised);
  }

  const int stdio[3] = {in->child.get(), out->child.get(), err->child.get()};
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::from_errno(errno));
  if (pid == 0) run_child(command, path->c_str(), argv.data(), envp.data(), stdio, report_write.get());

  // Our copy must go before the read below, or the pipe would never report end of file after a
  // successful exec.
  report_write.reset();
  // While we held the child's end of an output pipe, reading our end would not reach end of file
  // after the program is gone.
  in->child.reset();
  out->child.reset();
  err->child.reset();

  int child_errno = 0;
  ssize_t got;
  do {
    // Blocks until the child has run execve or failed. Zero bytes mean the exec closed the pipe;
    // an errno value means the start failed. A requested session or group therefore exists by the
    // time `spawn` returns.
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int ignored;
    // The failed child is collected here, since the caller gets no pid for it and it would remain
    // a zombie.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::from_errno(got == sizeof child_errno ? child_errno : EIO));
  }

  Spawned spawned;
  spawned.pid = pid;
  spawned.standard_input = std::move(in->parent);
  spawned.standard_output = std::move(out->parent);
  spawned.standard_error = std::move(err->parent);
  // Failure is tolerated: the watch stays empty, and the reaper then polls this child at
  // intervals.
  int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (watch >= 0) spawned.exit_watch.reset(watch);
  return spawned;
}

// An empty optional means still running, a value means ended and now collected. Asking again for a
// collected pid gives an error.
std::expected<std::optional<ExitStatus>, IoError> try_wait(int pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(IoError::from_errno(errno));
  if (got == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(ExitStatus(status));
}

namespace {

// Collects the status of children that nobody waits for any more. One thread for the whole
// program; it sleeps in poll on the children's pidfds and on an eventfd that announces new work.
class Reaper {
 public:
  static Reaper* instance() {
    // Initialised once, even with several threads calling. The object is not destroyed, because
    // the detached thread goes on using it; a failed start is remembered as null and not tried
    // again.
    static Reaper* reaper = [] {
      auto* r = new Reaper;
      if (!r->start()) {
        delete r;
        return static_cast<Reaper*>(nullptr);
      }
      return r;
    }();
    return reaper;
  }

  void add(int pid, Fd watch) {
    {
      std::lock_guard lock(incoming_lock_);
      incoming_.push_back(Entry{pid, std::move(watch)});
    }
    // The entry must be in the list before the wake-up. The other way round, the thread could find
    // nothing and sleep on without knowing of this child.
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }

 private:
  struct Entry {
    int pid;
    Fd watch;
  };

  bool start() {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    wake_.reset(wake);
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      return false;
    }
    return true;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "qm-reaper");
    std::vector<Entry> pending;
    std::vector<pollfd> fds;
    while (true) {
      fds.clear();
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      bool unwatched = false;
      for (const auto& entry : pending) {
        if (entry.watch) fds.push_back(pollfd{entry.watch.get(), POLLIN, 0});
        else unwatched = true;
      }
      // Children without a pidfd are polled every 20 ms instead.
      ::poll(fds.data(), fds.size(), unwatched ? 20 : -1);
      std::uint64_t count;
      // The first read resets the counter and the next one fails, which ends the loop. That relies
      // on the eventfd being non-blocking.
      while (::read(wake_.get(), &count, sizeof count) > 0) {
      }
      {
        std::lock_guard lock(incoming_lock_);
        for (auto& entry : incoming_) pending.push_back(std::move(entry));
        incoming_.clear();
      }
      // Tries all pending children, new arrivals included, so one that ended before it was handed
      // over is collected in this pass. An error also removes the entry, as there is nothing left
      // to wait for.
      std::erase_if(pending, [](const Entry& entry) {
        auto status = try_wait(entry.pid);
        return !status || status->has_value();
      });
    }
  }

  // Set in `start` before the thread exists and not changed afterwards, so it is used without the
  // lock.
  Fd wake_;
  std::mutex incoming_lock_;  // guards incoming_
  std::vector<Entry> incoming_;
};

}  // namespace

void reap_in_background(int pid, Fd exit_watch) {
  // To waitpid, zero or a negative number means a group or any child, which could take a status
  // that somebody else is waiting for.
  if (pid <= 0) return;
  // A child that has already ended is settled here without starting the thread.
  if (auto status = try_wait(pid); !status || status->has_value()) return;
  if (Reaper* reaper = Reaper::instance()) reaper->add(pid, std::move(exit_watch));
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

ProcessTreeGuard ProcessTreeGuard::for_process_group(std::int32_t group) {
  ProcessTreeGuard guard;
  guard.process_group_ = group;
  return guard;
}

ProcessTreeGuard ProcessTreeGuard::for_supervisor(std::shared_ptr<Supervision> owner) {
  ProcessTreeGuard guard;
  guard.owner_ = std::move(owner);
  return guard;
}

// Moving an optional leaves the source holding its value, so `exchange` is needed to empty it.
// Otherwise both guards would name the same group and the old one could kill it.
ProcessTreeGuard::ProcessTreeGuard(ProcessTreeGuard&& other) noexcept
    : witnesses_(std::move(other.witnesses_)),
      process_group_(std::exchange(other.process_group_, std::nullopt)),
      owner_(std::move(other.owner_)) {
  other.witnesses_.clear();
}

ProcessTreeGuard& ProcessTreeGuard::operator=(ProcessTreeGuard&& other) noexcept {
  if (this != &other) {
    // The tree guarded so far is ended before the new one is taken over; overwriting the fields
    // would lose track of it.
    cleanup();
    witnesses_ = std::move(other.witnesses_);
    other.witnesses_.clear();
    process_group_ = std::exchange(other.process_group_, std::nullopt);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void ProcessTreeGuard::cleanup() {
  // A supervisor takes precedence over a process group. The witnesses are marked only when `stop`
  // returns true, and dropping the owner makes a second call do nothing here.
  if (owner_) {
    if (owner_->stop()) {
      for (const auto& witness : witnesses_) {
        if (witness) witness->store(4, std::memory_order_seq_cst);
      }
    }
    owner_.reset();
    return;
  }
  // Only a real group: kill(0) would be our own group and a negative id means "every process".
  if (process_group_ && *process_group_ > 0) ::kill(-*process_group_, SIGKILL);
  // Forgetting the group keeps a repeated call from signalling a number that may since belong to
  // other processes.
  process_group_.reset();
}

}  // namespace common::process
