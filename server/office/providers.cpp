#include "server/office/providers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <span>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "client/backend/environment.h"
#include "client/backend/launch_gate.h"
#include "common/executable_discovery.h"
#include "common/process.h"
#include "common/unicode.h"

namespace server::office::providers {

namespace {

namespace process = common::process;
using common::profile::Capability;

constexpr std::string_view kTimedOut = "CLI readiness check timed out; interactive login was not attempted";
constexpr std::string_view kReaderFailed = "CLI readiness reader failed";
constexpr std::string_view kCheckFailed =
    "CLI readiness/authentication check failed; login interactively before activation";
constexpr std::string_view kUnsupported = "Unsupported unattended provider";
constexpr std::string_view kFixtureOnlyGeneric =
    "Fixture mode accepts only explicitly configured generic test CLIs; production Codex/Claude adapters and "
    "their accounts cannot be selected accidentally";
constexpr std::string_view kChooseModel =
    "Choose an explicit model in this profile before unattended Office use; the host will not silently "
    "replace your model or use a fallback";
constexpr std::string_view kCustomRoute =
    "{} selects a custom provider/account/funding route without an Office contract. Use manual mode or an "
    "explicitly validated adapter; Office will not silently substitute the default route.";
constexpr std::string_view kNoContract =
    "This provider has no enforceable unattended Office contract. Use its existing manual mode or a supported "
    "tool-free provider.";

// The server-side variables that point a provider at another endpoint, account or billing route.
constexpr std::array<std::string_view, 4> kClaudeRoutes = {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                                                           "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};
constexpr std::array<std::string_view, 3> kOpenAiRoutes = {"OPENAI_BASE_URL", "OPENAI_ORG_ID",
                                                           "OPENAI_PROJECT_ID"};

std::string os_text(int err) { return process::IoError::from_errno(err).message; }

// Reads the child's output to its end or to one byte past the limit, whichever comes first. The
// thread owns the descriptor, so a probe that gives up on it can leave it behind safely.
std::thread start_reader(process::Fd output, std::promise<std::string> result) {
  return std::thread([output = std::move(output), result = std::move(result)]() mutable {
    try {
      std::string bytes(kMaxOutput + 1, '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::read(output.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or a read error: what was read stands
        got += static_cast<std::size_t>(n);
      }
      output.reset();
      bytes.resize(got);
      result.set_value(std::move(bytes));
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
}

// Whether the child has ended, without collecting it: a child left unreaped keeps its process id,
// and with it the group id, from being reused until the group has been killed.
std::expected<bool, int> ended(int pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(errno);
  return info.si_pid != 0;
}

int reap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool set_nonempty(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && *value != '\0';
}

}  // namespace

std::expected<std::string, std::string> probe_with_environment(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  process::Command command(program);
  command.args(arguments).env_clear();
  for (const auto& [name, value] : environment) command.env(name, value);
  command.standard_input(process::Stdio::null)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::null)
      .new_session();  // its own group, and no controlling terminal to prompt on

  auto spawned = process::spawn(command);
  if (!spawned) return std::unexpected(fmt::format("CLI unavailable: {}", spawned.error().message));
  const int pid = spawned->pid;
  // From here on every way out kills the whole group; the child's own descendants included.
  auto group = process::ProcessTreeGuard::for_process_group(pid);
  if (!spawned->standard_output) {
    ::kill(pid, SIGKILL);
    group = {};
    reap(pid);
    return std::unexpected(std::string("CLI stdout unavailable"));
  }

  std::promise<std::string> promise;
  std::future<std::string> output = promise.get_future();
  std::thread reader;
  try {
    reader = start_reader(std::move(spawned->standard_output), std::move(promise));
  } catch (const std::system_error&) {
    ::kill(pid, SIGKILL);
    group = {};
    reap(pid);
    return std::unexpected(std::string(kReaderFailed));
  }

  const auto start = std::chrono::steady_clock::now();
  while (true) {
    auto done = ended(pid);
    if (!done) {
      // The child is still ours: take its group down and collect it before reporting.
      group = {};
      reap(pid);
      reader.detach();
      return std::unexpected(os_text(done.error()));
    }
    if (*done) break;
    if (std::chrono::steady_clock::now() - start >= kProbeLimit) {
      ::kill(pid, SIGKILL);
      group = {};
      reap(pid);
      // The reader ends once the last writer of the pipe is gone; it owns its descriptor.
      reader.detach();
      return std::unexpected(std::string(kTimedOut));
    }
    std::this_thread::sleep_for(kProbePoll);
  }

  // Whatever the child left running in its group goes before its output is taken, so a
  // descendant that holds the pipe open cannot keep the reader waiting.
  group = {};
  const int status = reap(pid);
  reader.join();
  std::string bytes;
  try {
    bytes = output.get();
  } catch (...) {
    return std::unexpected(std::string(kReaderFailed));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() > kMaxOutput) {
    return std::unexpected(std::string(kCheckFailed));
  }
  return std::string(common::unicode::trim(common::unicode::to_valid_utf8(bytes)));
}

std::expected<std::string, std::string> probe(const std::string& program, const std::vector<std::string>& arguments,
                                              bool claude) {
  return probe_with_environment(program, arguments, client::backend::office_environment_values(claude));
}

std::expected<std::string, std::string> office_executable(std::string_view provider) {
  auto found = common::executable_discovery::mac_provider(provider);
  if (!found) return std::unexpected(std::move(found.error()));
  return common::unicode::to_valid_utf8(found->native());
}

std::expected<std::string, std::string> verify_version(const client::Config& config) {
  std::string provider = "codex";
  if (config.backend == client::BackendKind::Cli) {
    if (!config.as_profile().is_claude()) return std::unexpected(std::string(kUnsupported));
    provider = "claude";
  }
  auto executable = office_executable(provider);
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto output = probe(*executable, {"--version"}, provider == "claude");
  if (!output) return output;
  if (auto supported = client::backend::verify_provider_version(provider, *output); !supported) {
    return std::unexpected(std::move(supported.error()));
  }
  return output;
}

std::expected<void, std::string> constrain(client::Config& config, bool fixture) {
  const bool cli = config.backend == client::BackendKind::Cli;
  const bool claude = config.as_profile().is_claude();
  if (fixture) {
    // A fixture run starts the configured test program itself, so it must be named outright.
    const bool generic = cli && !claude && config.command && !config.command->empty();
    if (!generic) return std::unexpected(std::string(kFixtureOnlyGeneric));
  } else {
    if (!config.model || common::unicode::is_blank(*config.model)) {
      return std::unexpected(std::string(kChooseModel));
    }
    const auto routes = claude ? std::span<const std::string_view>(kClaudeRoutes)
                               : std::span<const std::string_view>(kOpenAiRoutes);
    for (const auto name : routes) {
      if (set_nonempty(name)) return std::unexpected(fmt::format(fmt::runtime(kCustomRoute), name));
    }
  }

  config.unattended = true;
  config.fixture = fixture;
  config.initial.reset();
  config.peer.reset();
  config.max_turns = 1;
  config.permissions = {};
  config.additional_writable_folders.clear();

  if (cli && claude) {
    config.capability = Capability::Discuss;
    auto executable = office_executable("claude");
    if (!executable) return std::unexpected(std::move(executable.error()));
    config.command = std::move(*executable);
    config.args = {"-p"};
    if (config.model) {
      config.args.push_back("--model");
      config.args.push_back(*config.model);
    }
    return {};
  }
  if (cli) {
    if (fixture) return {};
    return std::unexpected(std::string(kNoContract));
  }
  const bool draft = config.library && config.library->work_mode == "supervised_draft";
  config.capability = draft ? Capability::Discuss : Capability::Inspect;
  return {};
}

}  // namespace server::office::providers
