/*
 * Runs a provider under a supervising process. The parent checks the command into a launch record,
 * starts the supervisor with one end of a socket pair on descriptor 3, sends the record and waits
 * for the started message before it hands out a child and a guard that share one Owner. The
 * supervisor reads the record, forks and confines the provider, then watches both it and the
 * socket. Its messages follow a fixed order: started, exited with the raw wait status, finished.
 * The parent ends a launch by shutting down its sending side, which the supervisor sees as end of
 * stream.
 */
#include "common/owned_process_macos.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include <openssl/crypto.h>

#include "common/executable_discovery.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/macos_provider_principal.h"
#include "common/storage_security.h"
#include "common/unicode.h"

namespace common::owned_process_macos {

namespace fs = std::filesystem;
using process::ExitStatus;
using process::Fd;

namespace {

// Pause between two non-blocking checks of whether the supervisor has ended, in `stop` and in the
// destructor of Startup.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

IoError end_of_stream() { return IoError{std::make_error_code(std::errc::io_error), "unexpected end of file"}; }

IoError utf8_required() { return IoError::sentence("Provider launch requires UTF-8 arguments."); }

// Overwrites a record that may carry credentials before its memory is given back.
struct Wiped {
  // Refers to the caller's string, so the guard has to be declared after it: it is then destroyed
  // first, while the bytes still exist.
  std::string& text;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Reads exactly `size` bytes. Ends of stream before the first byte give `false` in `clean_end`
// so that callers can tell a closed peer from a torn record.
std::expected<void, IoError> read_exact(int fd, char* out, std::size_t size, bool* clean_end = nullptr) {
  std::size_t filled = 0;
  while (filled < size) {
    // A stream may give fewer bytes than asked, so reading goes on where the last call stopped. On
    // a socket with a receive timeout, its expiry comes back as an errno error like any other.
    ssize_t got = ::read(fd, out + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) {
      // With 8 bytes wanted, an end after 0 bytes is a closed peer and an end after 3 is a torn
      // record. Both return the same error, and this flag tells them apart.
      if (clean_end && filled == 0) *clean_end = true;
      return std::unexpected(end_of_stream());
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL: a supervisor that went away must not end us with SIGPIPE.
    ssize_t put = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    // `send` works on sockets alone, so for another kind of descriptor, such as a pipe, plain
    // `write` takes over.
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd, data + sent, size - sent);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    sent += static_cast<std::size_t>(put);
  }
  return {};
}

// One record, or nothing when the peer closed the socket before sending one.
std::expected<std::optional<std::pair<std::uint32_t, std::uint32_t>>, IoError> read_message_or_end(int fd) {
  // A message is two 32-bit numbers, kind and then value, in the machine's own byte order. That is
  // enough because both ends of the socket pair are on the same machine.
  std::array<char, 8> bytes{};
  bool clean_end = false;
  if (auto read = read_exact(fd, bytes.data(), bytes.size(), &clean_end); !read) {
    if (clean_end) return std::optional<std::pair<std::uint32_t, std::uint32_t>>();
    return std::unexpected(read.error());
  }
  std::uint32_t kind, value;
  std::memcpy(&kind, bytes.data(), 4);
  std::memcpy(&value, bytes.data() + 4, 4);
  return std::optional(std::pair(kind, value));
}

// Bounds a single blocking read or write by kSocketTimeout. A transfer that keeps making progress
// may take longer in total.
std::expected<void, IoError> set_timeouts(int fd) {
  timeval limit{};
  limit.tv_sec = kSocketTimeout.count();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Whether the program's first bytes are a native executable of this machine. The sandbox runs
// only 64-bit or universal Mach-O images; a non-Mac host also accepts an ELF executable of its
// own processor, so that the supervised path can run real programs there.
std::expected<bool, IoError> native_program(const std::string& program) {
  Fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  std::array<char, 20> head{};
  // A file shorter than 4 bytes is an error here, while an ELF file shorter than 20 bytes further
  // down is merely not native.
  if (auto read = read_exact(fd.get(), head.data(), 4); !read) return std::unexpected(read.error());
  const std::string_view magic(head.data(), 4);
  static constexpr std::array<std::string_view, 6> mach_o = {
      "\xcf\xfa\xed\xfe", "\xfe\xed\xfa\xcf", "\xca\xfe\xba\xbe",
      "\xca\xfe\xba\xbf", "\xbe\xba\xfe\xca", "\xbf\xba\xfe\xca",
  };
  for (auto known : mach_o) {
    if (magic == known) return true;
  }
#if defined(__APPLE__)
  return false;
#else
  // The literal is split because a hexadecimal escape takes in as many digits as follow, and the E
  // would become part of it.
  if (magic != "\x7f" "ELF") return false;
  // The 20 bytes reach to the end of the ELF header's machine field, at offsets 18 and 19.
  if (auto read = read_exact(fd.get(), head.data() + 4, head.size() - 4); !read) return false;
  return executable_discovery::is_host_elf(std::string_view(head.data(), head.size()));
#endif
}

// A code point below 32 or from 127 to 159 (the C0 and C1 controls and DEL).
bool has_control_character(std::string_view text) {
  // The scan goes by bytes and relies on the text being valid UTF-8, where C2 can only begin a
  // two-byte character. The bytes C2 85 are refused as U+0085, while C3 85, a letter, passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string json_string(std::string_view text) {
  std::string literal;
  json::append_string(literal, text);
  return literal;
}

std::expected<fs::path, IoError> running_executable() {
  std::error_code ec;
  // The kernel's link names the program file that is running now, whatever the search path or the
  // working directory says.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return self;
}

}  // namespace

// The order of the checks matters: the control character scan needs text already known to be
// UTF-8. Both `from_command` and `supervise` call this for its refusals and do not use the
// returned text.
std::expected<std::string, IoError> LaunchRecord::profile(const std::string& program) {
  auto native = native_program(program);
  if (!native) return std::unexpected(native.error());
  if (!*native) return std::unexpected(IoError::sentence("Mac hosting requires a native Mach-O provider executable."));
  if (!unicode::valid_utf8(program)) return std::unexpected(utf8_required());
  if (has_control_character(program)) return std::unexpected(IoError::sentence("Invalid native provider path."));
  const std::string literal_program = json_string(program);

  auto home = macos_provider_principal::home();
  if (!home) return std::unexpected(IoError::sentence(home.error()));
  const std::string images = (*home / macos_provider_principal::kCapacityFolder / "images").string();
  if (!unicode::valid_utf8(images)) return std::unexpected(utf8_required());

  // In this profile language the last matching rule wins, so exec is denied in general before the
  // one literal path is allowed again.
  return "(version 1)(allow default)(deny process-fork)(deny process-exec)(allow process-exec (literal " +
         literal_program + "))(deny signal (target others))(deny file-write* (subpath " + json_string(images) + "))";
}

// Checks everything before a process is started, so a refused command launches nothing. The path
// must start with a slash and is then resolved, so the later checks and the exec use the real file
// and not a symbolic link to it. A path that does not exist fails at the resolving step.
std::expected<LaunchRecord, IoError> LaunchRecord::from_command(const Command& command, std::optional<std::uint64_t> resident_limit) {
  if (command.program().empty() || command.program().front() != '/') {
    return std::unexpected(IoError::sentence("An exact native provider path is required."));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(command.program(), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));

  LaunchRecord launch;
  launch.program = canonical.string();
  if (!unicode::valid_utf8(launch.program)) return std::unexpected(utf8_required());
  for (const auto& arg : command.arguments()) {
    if (!unicode::valid_utf8(arg)) return std::unexpected(utf8_required());
    launch.args.push_back(arg);
  }
  for (const auto& [name, value] : command.env_changes()) {
    // An entry without a value has nothing to pass on, because the provider's environment is built
    // from these pairs alone.
    if (!value) continue;
    if (!unicode::valid_utf8(name) || !unicode::valid_utf8(*value)) return std::unexpected(utf8_required());
    launch.env.emplace_back(name, *value);
  }
  if (command.directory()) {
    if (!unicode::valid_utf8(*command.directory())) return std::unexpected(utf8_required());
    launch.directory = *command.directory();
  }
  launch.resident_limit = resident_limit;

  if (auto profile = LaunchRecord::profile(launch.program); !profile) return std::unexpected(profile.error());

  // Serialized here just to measure it, since escaping can make the JSON longer than the strings
  // it holds. `start_supervised` builds the text that is sent anew.
  std::string record = launch.to_json();
  Wiped wipe{record};
  if (record.size() > kMaxLaunchRecord) return std::unexpected(IoError::sentence("Native launch exceeds its bound."));
  return launch;
}

// The field names and shapes must agree with the RecordFields table that `from_json` reads with.
// Variables become two-element arrays in their given order, so A=1 is written as [["A","1"]], and
// an absent directory or limit is written as null.
std::string LaunchRecord::to_json() const {
  json::Array arg_values;
  for (const auto& arg : args) arg_values.emplace_back(arg);
  json::Array env_values;
  for (const auto& [name, value] : env) env_values.emplace_back(json::Array{json::Value(name), json::Value(value)});
  json::Object record;
  record.emplace_back("program", json::Value(program));
  record.emplace_back("args", json::Value(std::move(arg_values)));
  record.emplace_back("env", json::Value(std::move(env_values)));
  record.emplace_back("directory", directory ? json::Value(*directory) : json::Value(nullptr));
  record.emplace_back("resident_limit", resident_limit ? json::Value(*resident_limit) : json::Value(nullptr));
  return json::write_compact(json::Value(std::move(record)));
}

// Here a closed peer is an error like a torn message. Callers for whom closing is an answer of its
// own use `read_message_or_end`.
std::expected<std::pair<std::uint32_t, std::uint32_t>, IoError> read_message(int fd) {
  auto message = read_message_or_end(fd);
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::unexpected(end_of_stream());
  return **message;
}

std::expected<void, IoError> write_message(int fd, std::uint32_t kind, std::uint32_t value) {
  // The layout mirrors `read_message_or_end`: kind in bytes 0 to 3, value in bytes 4 to 7.
  std::array<char, 8> bytes{};
  std::memcpy(bytes.data(), &kind, 4);
  std::memcpy(bytes.data() + 4, &value, 4);
  return write_all(fd, bytes.data(), bytes.size());
}

std::expected<void, IoError> write_launch_record(int fd, std::string& record) {
  // The caller's string is overwritten on each way out, errors included, so it cannot be sent a
  // second time.
  Wiped wipe{record};
  if (record.empty() || record.size() > kMaxLaunchRecord) {
    return std::unexpected(IoError::sentence("Native launch exceeds its bound."));
  }
  // A stream socket keeps no record boundaries, so the length goes ahead of the text as 32 bits in
  // host order.
  const auto length = static_cast<std::uint32_t>(record.size());
  char prefix[4];
  std::memcpy(prefix, &length, 4);
  if (auto put = write_all(fd, prefix, sizeof prefix); !put) return put;
  return write_all(fd, record.data(), record.size());
}

std::expected<std::string, IoError> read_launch_record(int fd) {
  char prefix[4];
  if (auto read = read_exact(fd, prefix, sizeof prefix); !read) return std::unexpected(read.error());
  std::uint32_t length;
  std::memcpy(&length, prefix, 4);
  // Checked before the allocation below, since a bad prefix could otherwise ask for almost 4 GiB.
  if (length == 0 || length > kMaxLaunchRecord) return std::unexpected(IoError::sentence("Invalid native launch record."));
  std::string record(length, '\0');
  if (auto read = read_exact(fd, record.data(), record.size()); !read) {
    // Part of the text may have arrived before the failure, so the partial record is wiped too.
    OPENSSL_cleanse(record.data(), record.size());
    return std::unexpected(read.error());
  }
  return record;
}

Owner::Owner(int supervisor_pid, Fd socket) {
  state_.supervisor_pid = supervisor_pid;
  state_.socket = std::move(socket);
}

Owner::~Owner() {
  // A supervisor without a collected status may still be running or waiting to be reaped, so the
  // background reaper gets its pid. After collection the pid may belong to another process and is
  // left alone.
  if (state_.supervisor_pid > 0 && !state_.supervisor_status) process::reap_in_background(state_.supervisor_pid, Fd());
}

std::expected<bool, IoError> Owner::supervisor_exited() {
  // Both callers hold lock_. The status is stored because a process can be collected just once;
  // asking the system again would fail.
  if (state_.supervisor_status) return true;
  auto status = process::try_wait(state_.supervisor_pid);
  if (!status) return std::unexpected(status.error());
  if (!*status) return false;
  state_.supervisor_status = **status;
  return true;
}

bool Owner::stop() {
  // The first call does the work and keeps the lock throughout, so a concurrent call waits and
  // then gets the stored answer. That answer is true only if the finished message with value 0
  // arrived and no check of the supervisor failed afterwards.
  std::lock_guard lock(lock_);
  if (state_.stopped) return state_.cleanup_confirmed;
  // The shutdown that follows closes the sending direction alone. The supervisor sees end of
  // stream, while its last messages can still come back.
  state_.stopped = true;
  ::shutdown(state_.socket.get(), SHUT_WR);

  // One deadline covers both loops: first the remaining messages, then the supervisor's own end.
  const auto deadline = std::chrono::steady_clock::now() + kSocketTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = read_message(state_.socket.get());
    if (!message) break;
    // For a provider killed by the stop the messages are exited with 9, the raw status of SIGKILL,
    // and then finished with 0. The status is stored so that a `wait` polling on another thread
    // still receives it.
    if (message->first == message_exited) {
      state_.exit_status = message->second;
      continue;
    }
    if (*message == std::pair(message_finished, 0u)) state_.cleanup_confirmed = true;
    break;
  }
  // The finished message comes before the supervisor's process ends, so its exit is awaited
  // separately. If time runs out the answer stands, and the destructor passes the pid to the
  // reaper.
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = supervisor_exited();
    if (!exited) {
      state_.cleanup_confirmed = false;
      break;
    }
    if (*exited) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return state_.cleanup_confirmed;
}

std::expected<std::optional<std::uint32_t>, IoError> Owner::poll_receipt() {
  std::lock_guard lock(lock_);
  // The exited message arrives once. Later calls answer from the stored value and leave the socket
  // alone, so a finished message is not mistaken for a receipt.
  if (state_.exit_status) return state_.exit_status;

  pollfd watch{state_.socket.get(), POLLIN, 0};
  // A timeout of zero makes this a question and not a wait. An interrupted poll counts as a quiet
  // socket, and the caller's next round asks again.
  int ready = ::poll(&watch, 1, 0);
  if (ready < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  if (ready > 0) {
    auto message = read_message_or_end(state_.socket.get());
    if (!message) return std::unexpected(message.error());
    // A closed socket carries no record: whether the supervisor is gone decides below.
    if (*message) {
      if ((*message)->first != message_exited) {
        return std::unexpected(IoError::sentence("Unrecognized native provider receipt."));
      }
      state_.exit_status = (*message)->second;
    }
  }

  auto exited = supervisor_exited();
  if (!exited) return std::unexpected(exited.error());
  // A running supervisor without a receipt gives an empty answer. One that has ended can send no
  // more, so this is an error; otherwise `wait` would poll forever.
  if (*exited && !state_.exit_status) {
    return std::unexpected(IoError::sentence("Provider supervisor exited without a completion receipt."));
  }
  return state_.exit_status;
}

Startup::~Startup() {
  // Has work to do only while a supervisor is still held, as when `start_supervised` returns
  // early. It gets up to kSocketTimeout to end by itself before a background thread takes over the
  // waiting.
  if (supervisor_.pid <= 0) return;
  // This descriptor is a duplicate of the parent's end, but shutdown acts on the connection
  // itself, so the supervisor sees end of stream even while another copy is open.
  if (socket_) ::shutdown(socket_.get(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kSocketTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = process::try_wait(supervisor_.pid);
    if (!status || *status) return;  // gone (or unanswerable): the pipe ends close with us
    std::this_thread::sleep_for(kPollInterval);
  }
  // Copied first, because `take` moves the process into the thread's closure and the catch block
  // still needs the pid if no thread can be started.
  const int pid = supervisor_.pid;
  try {
    // The closure owns everything that was started, so the pipe ends stay open until the
    // supervisor has been collected.
    std::thread([held = take()]() mutable {
      // Thread names are limited to 15 bytes here: "mac-provider-reaper" shortened.
      ::pthread_setname_np(::pthread_self(), "mac-provider-re");
      int status;
      while (::waitpid(held.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the program's reaper collects the supervisor instead.
    process::reap_in_background(pid, Fd());
  }
}

namespace {

// Starts the supervisor for a record that passed its checks and waits for the provider's start.
std::expected<std::pair<owned_process::Child, process::ProcessTreeGuard>, IoError> start_supervised(
    const boost::asio::any_io_executor& executor, const std::string& supervisor_program, const LaunchRecord& launch) {
  // The text may carry credentials. `write_launch_record` wipes it after sending, and the guard
  // below covers the returns before that.
  std::string record = launch.to_json();
  Wiped wipe{record};

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(IoError::from_errno(errno));
  Fd parent_end(ends[0]), supervisor_end(ends[1]);
  if (supervisor_end.get() < 3) {
    // Placing the supervisor's standard streams must not overwrite its socket end.
    supervisor_end.reset(::fcntl(supervisor_end.get(), F_DUPFD_CLOEXEC, 3));
    if (!supervisor_end) return std::unexpected(IoError::from_errno(errno));
  }
  if (auto timeouts = set_timeouts(parent_end.get()); !timeouts) return std::unexpected(timeouts.error());

  Command supervisor(supervisor_program);
  // The flag is what `entrypoint` looks for, and descriptor 3 is the `channel` that `supervise`
  // uses. The environment is emptied because the provider's variables travel in the record.
  supervisor.arg(std::string(supervisor_flag))
      .env_clear()
      .standard_input(process::Stdio::pipe)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::pipe)
      .pass_descriptor(supervisor_end.get(), 3);

  // Duplicated before the spawn, so that a failure here leaves no process behind.
  Fd startup_socket(::fcntl(parent_end.get(), F_DUPFD_CLOEXEC, 0));
  if (!startup_socket) return std::unexpected(IoError::from_errno(errno));
  auto started = process::spawn(supervisor);
  if (!started) return std::unexpected(started.error());
  // The parent must not keep a copy of the supervisor's end: with it open, a supervisor that died
  // would not show as end of stream.
  supervisor_end.reset();
  // The supervisor's end is found by asking about its pid, so the pidfd is not needed.
  started->exit_watch.reset();
  // From here until `take`, an early return ends and collects the supervisor through this object's
  // destructor.
  Startup startup(std::move(*started), std::move(startup_socket));

  if (auto sent = write_launch_record(parent_end.get(), record); !sent) return std::unexpected(sent.error());
  // A supervisor that could not confine the provider closes the socket without a record.
  auto first = read_message_or_end(parent_end.get());
  if (!first) return std::unexpected(first.error());
  // A closed socket, another kind of message and a nonzero value all count as a failed start.
  if (!*first || **first != std::pair(message_started, 0u)) {
    return std::unexpected(IoError::sentence("Native provider containment could not start."));
  }

  // The start is confirmed, so the process leaves Startup and the Owner takes over its pid and the
  // socket. The child asks this Owner for the receipt, and the guard is built on the same one.
  process::Spawned running = startup.take();
  auto owner = std::make_shared<Owner>(running.pid, std::move(parent_end));
  auto child = owned_process::Child::macos(owner, std::move(running.standard_input), std::move(running.standard_output),
                                           std::move(running.standard_error), executor);
  return std::pair<owned_process::Child, process::ProcessTreeGuard>(std::move(child),
                                                                    process::ProcessTreeGuard::for_supervisor(owner));
}

}  // namespace

// Lets the caller choose the supervisor's program; `spawn_inner` differs only in using the running
// one.
std::expected<std::pair<owned_process::Child, process::ProcessTreeGuard>, IoError> spawn_with_supervisor(
    const boost::asio::any_io_executor& executor, const std::string& supervisor_program, const Command& command,
    std::optional<std::uint64_t> resident_limit) {
  auto launch = LaunchRecord::from_command(command, resident_limit);
  if (!launch) return std::unexpected(launch.error());
  return start_supervised(executor, supervisor_program, *launch);
}

std::expected<std::pair<owned_process::Child, process::ProcessTreeGuard>, IoError> spawn_inner(
    const boost::asio::any_io_executor& executor, const Command& command,
    std::optional<std::uint64_t> resident_limit) {
  auto launch = LaunchRecord::from_command(command, resident_limit);
  if (!launch) return std::unexpected(launch.error());
  auto self = running_executable();
  if (!self) return std::unexpected(self.error());
  return start_supervised(executor, self->string(), *launch);
}

}  // namespace common::owned_process_macos

// ---- The supervisor ----

namespace common::owned_process_macos {

namespace {

// The number under which `start_supervised` passes the socket end.
constexpr int channel = 3;
// Longest sleep of one pass in `supervise`, and so roughly the delay before an ended or oversized
// provider is noticed.
constexpr auto supervision_pass = std::chrono::milliseconds(10);

IoError invalid_record() { return IoError::sentence("Invalid native launch record."); }

using Pair = std::pair<std::string, std::string>;

std::expected<Pair, json::ParseError> read_env_entry(const json::Value& v, const json::ReadContext& ctx) {
  // Exactly the shape `to_json` writes: ["A","1"] is read, while ["A"] or a third element fails
  // the whole record.
  if (!v.is_array() || v.size() != 2) return std::unexpected(ctx.invalid_type(v, "a [name, value] pair"));
  auto name = json::read_string(v.as_array()[0], ctx);
  if (!name) return std::unexpected(name.error());
  auto value = json::read_string(v.as_array()[1], ctx);
  if (!value) return std::unexpected(value.error());
  return Pair(std::move(*name), std::move(*value));
}

std::expected<std::vector<Pair>, json::ParseError> read_env(const json::Value& v, const json::ReadContext& ctx) {
  return json::read_list(v, ctx, read_env_entry);
}

// The text for the provider's argument and environment vectors; NUL bytes and variable names
// that the system cannot carry are refused rather than cut short.
std::expected<std::vector<std::string>, IoError> vectors(const LaunchRecord& launch, std::vector<std::string>& env) {
  const IoError unfit = IoError::sentence("The launch record holds text the system cannot pass.");
  // The program's path is argument zero, as is the custom, so the record's own arguments start at
  // one.
  std::vector<std::string> argv{launch.program};
  for (const auto& arg : launch.args) {
    if (arg.find('\0') != std::string::npos) return std::unexpected(unfit);
    argv.push_back(arg);
  }
  for (const auto& [name, value] : launch.env) {
    // The explicit length 2 keeps the NUL in the search set. An equals sign in a name would move
    // the split: name "A=B" with value "C" would reach the provider as A with the value "B=C".
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return std::unexpected(unfit);
    }
    env.push_back(name + "=" + value);
  }
  return argv;
}

// The pointers lead into the strings, so the vector must stay alive and unchanged until `execve`.
// The closing null pointer marks the end of the list, as `execve` requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Forks the provider, confines it and executes the program. The child reports a failure before
// its exec as an errno on a close-on-exec pipe; an empty pipe means the exec happened.
std::expected<void, IoError> start_provider(const LaunchRecord& launch, const containment::Layers& layers,
                                           std::optional<supervise::Held>& provider) {
  // The preparation happens before the fork, so its failures come back as full errors and not as
  // the bare errno the child can send.
  auto base = macos_provider_principal::base();
  if (!base) return std::unexpected(IoError::sentence(base.error()));
  containment::Plan plan;
  plan.program = launch.program;
  plan.images = *base / "images";
  plan.layers = layers;
  if (auto made = storage_security::private_::create_dir(plan.images); !made) {
    return std::unexpected(IoError::sentence(made.error().message));
  }
  auto interpreter = containment::interpreter(launch.program);
  if (!interpreter) return std::unexpected(interpreter.error());
  plan.interpreter = *interpreter;

  std::vector<std::string> env;
  auto argv = vectors(launch, env);
  if (!argv) return std::unexpected(argv.error());
  std::vector<char*> argv_pointers = pointers(*argv);
  std::vector<char*> env_pointers = pointers(env);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  Fd report_read(report[0]), report_write(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::from_errno(errno));
  if (pid == 0) {
    // The higher descriptors are marked close-on-exec below and not closed at once, so
    // report_write stays usable until the exec.
    report_read.reset();
    // Nothing but the standard streams reaches the provider, whatever the supervisor inherited.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The provider starts with default signal handling (the client ignores SIGPIPE).
    ::signal(SIGPIPE, SIG_DFL);
    // The set of blocked signals survives an exec, so it is emptied for the provider.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (auto confined = containment::apply(plan); !confined) {
      // A confinement error without a system code is sent as EPERM, since an errno of 0 would name
      // no error.
      err = confined.error().code ? confined.error().code.value() : EPERM;
    } else if (launch.directory && ::chdir(launch.directory->c_str()) != 0) {
      // Changed into only now, so that a folder below the images folder is the read-only one.
      err = errno;
    } else {
      ::execve(launch.program.c_str(), argv_pointers.data(), env_pointers.data());
      err = errno;
    }
    // Reached only when confinement, the folder change or the exec failed. `_exit` then ends the
    // copy without running exit handlers or flushing buffers inherited from the supervisor.
    [[maybe_unused]] auto put = ::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  // Has to come before the read below: the parent's own open write end would keep the pipe from
  // reaching its end.
  report_write.reset();
  // Stored before the outcome is known, so that after a failed exec the Held in `supervise` still
  // collects the child.
  provider.emplace(pid);
  // The variables may carry credentials: the child has its copy now.
  for (auto& entry : env) OPENSSL_cleanse(entry.data(), entry.size());
  int err = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  // A positive count means err holds the child's errno; a negative one means the read itself
  // failed and errno says why.
  if (got != 0) return std::unexpected(IoError::from_errno(got > 0 ? err : errno));
  return {};
}

}  // namespace

supervise::Held::~Held() {
  // Collects a provider that has already ended, and otherwise kills it and waits. Until it is
  // collected the system does not give its pid to another process, so the signal cannot reach a
  // stranger.
  if (reaped_ || pid_ <= 0) return;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<std::optional<std::uint32_t>, IoError> supervise::Held::try_wait() {
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got < 0) return std::unexpected(IoError::from_errno(errno));
  if (got == 0) return std::optional<std::uint32_t>();
  // From now on the pid is spent, and this mark keeps the destructor from using it. The value
  // passed on is the raw wait status: exit code 3 reads as 768 and a death by SIGKILL as 9.
  reaped_ = true;
  return std::optional(static_cast<std::uint32_t>(status));
}

std::expected<std::uint32_t, IoError> supervise::Held::kill_and_wait() {
  // The provider must not have been collected yet. If it ended by itself a moment ago the signal
  // still succeeds without effect, and the wait gives its own status and not 9.
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::from_errno(errno));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  reaped_ = true;
  return static_cast<std::uint32_t>(status);
}

// The kernel gives these sizes in pages, the resident one second. A text starting with "2500 600"
// and pages of 4096 bytes make 600 * 4096 = 2457600 bytes. Failures give nothing, which
// `supervise` treats as over the limit.
std::optional<std::uint64_t> resident_bytes(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[128];
  // One byte stays free for the terminator that `sscanf` needs.
  const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  unsigned long long total = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &total, &resident) != 2) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace common::owned_process_macos

// Links the record's JSON names to the fields for `from_json`. It has to stand before that
// function, which uses the specialization, and outside the module's namespace, which is why that
// is closed and opened again around it. The variables go through `read_env` because they are
// written as pairs.
template <>
struct common::json::RecordFields<common::owned_process_macos::LaunchRecord> {
  using R = common::owned_process_macos::LaunchRecord;
  static constexpr std::string_view expecting = "struct LaunchRecord";
  static constexpr bool accept_array = false;
  static constexpr FieldSpec fields[] = {
      field<&R::program>("program"),
      field<&R::args>("args"),
      field<&R::env, Via<common::owned_process_macos::read_env>>("env"),
      field<&R::directory>("directory"),
      field<&R::resident_limit>("resident_limit"),
  };
};

namespace common::owned_process_macos {

std::expected<LaunchRecord, IoError> LaunchRecord::from_json(std::string_view text) {
  auto launch = json::read_text_as<LaunchRecord>(text);
  // Text of the wrong shape and a path that is not absolute are refused with the same sentence.
  // The program file itself is examined afterwards in `supervise`.
  if (!launch || launch->program.empty() || launch->program.front() != '/') return std::unexpected(invalid_record());
  return std::move(*launch);
}

// Serves one launch on descriptor 3 from beginning to end. A failure before the started message
// sends nothing, and the parent learns of it when the process ends and the socket closes.
// Afterwards one exited message is sent when the provider ends or is killed, and finished follows
// once the parent has let go.
std::expected<void, IoError> supervise(const containment::Layers& layers) {
  // Keeps the socket out of the provider after its exec, and fails at once if descriptor 3 is not
  // open.
  if (::fcntl(channel, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  timeval limit{};
  limit.tv_sec = kSocketTimeout.count();
  // Bounds the wait for the launch record. The read in the loop below comes after a successful
  // poll.
  if (::setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  auto record = read_launch_record(channel);
  if (!record) return std::unexpected(record.error());
  auto launch = LaunchRecord::from_json(*record);
  // Wiped before the result of the parse is looked at, so a refused record is overwritten as well.
  OPENSSL_cleanse(record->data(), record->size());
  if (!launch) return std::unexpected(launch.error());
  if (auto profile = LaunchRecord::profile(launch->program); !profile) return std::unexpected(profile.error());

  // Lives until the function returns, so an early return on an error also kills and collects a
  // provider that is still running.
  std::optional<supervise::Held> held;
  if (auto started = start_provider(*launch, layers, held); !started) return started;
  supervise::Held& provider = *held;
  // The provider received its own copy with the exec, so the values kept here are no longer
  // needed.
  for (auto& [name, value] : launch->env) OPENSSL_cleanse(value.data(), value.size());
  // Only the provider holds the parent's pipes from now on.
  ::close(0);
  ::close(1);
  ::close(2);
  // Sent only after the exec has happened; `start_supervised` hands out the child on receiving it.
  if (auto sent = write_message(channel, message_started, 0); !sent) return sent;

  bool reported = false;
  const auto report = [&](std::uint32_t status) -> std::expected<void, IoError> {
    // Once set, the loop no longer asks about the provider, and the code after the loop does not
    // try to kill a pid that was already collected.
    reported = true;
    return write_message(channel, message_exited, status);
  };
  // A pass looks at the provider first and then sleeps in the poll. The end of the provider does
  // not end the loop: the supervisor stays until the parent lets go, so that `stop` can still be
  // answered.
  while (true) {
    if (!reported) {
      auto ended = provider.try_wait();
      if (!ended) return std::unexpected(ended.error());
      if (*ended) {
        if (auto sent = report(**ended); !sent) return sent;
      } else if (launch->resident_limit) {
        // An unreadable size counts as over the limit; a size equal to it is allowed.
        auto size = resident_bytes(provider.pid());
        if (!size || *size > *launch->resident_limit) {
          auto status = provider.kill_and_wait();
          if (!status) return std::unexpected(status.error());
          if (auto sent = report(*status); !sent) return sent;
        }
      }
    }
    pollfd watch{channel, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(supervision_pass.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (ready == 0) continue;
    // A byte or the end of the stream: the parent let go.
    char byte;
    if (::read(channel, &byte, 1) >= 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
  // The parent let go while the provider was running. It is killed now, and its status goes out
  // ahead of the finished message, the order in which `stop` reads them.
  if (!reported) {
    auto status = provider.kill_and_wait();
    if (!status) return std::unexpected(status.error());
    if (auto sent = report(*status); !sent) return sent;
  }
  // The provider has been collected on each path to this line, so the message is the confirmation
  // that `stop` returns as true.
  return write_message(channel, message_finished, 0);
}

void entrypoint(const std::vector<std::string>& args) {
  // An ordinary start returns here with nothing done. The list must not include the program's own
  // name, because the flag has to be its single entry.
  if (args.size() != 1 || args[0] != supervisor_flag) return;
  const bool supervised = supervise().has_value();
  // Ends the process without static destructors or exit handlers, so with the flag control does
  // not return to the caller.
  std::_Exit(supervised ? 0 : 1);
}

}  // namespace common::owned_process_macos

namespace common::owned_process {

std::expected<std::pair<Child, ProcessTreeGuard>, IoError> spawn(const boost::asio::any_io_executor& executor,
                                                                 const Command& command, bool supervised) {
  // Without a limit the supervisor skips the memory check and watches only for the provider's end
  // and the parent's.
  if (supervised) return owned_process_macos::spawn_inner(executor, command, std::nullopt);
  return spawn_plain(executor, command);
}

std::expected<std::pair<Child, ProcessTreeGuard>, IoError> spawn_provider(const boost::asio::any_io_executor& executor,
                                                                          const Command& command, bool supervised) {
  return spawn(executor, command, supervised);
}

}  // namespace common::owned_process
