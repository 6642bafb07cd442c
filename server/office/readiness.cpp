// Provider readiness of the `Office` handle (server/office/office.h): for each enabled member,
// whether its provider is installed, supported and signed in, and whether a genuine office turn
// already ran with the same profile file and provider version.

#include <map>
#include <string>
#include <vector>

#include "client/backend/launch_gate.h"
#include "client/config.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/profile.h"
#include "server/office/office.h"
#include "server/office/providers.h"

namespace server::office {

namespace {

using common::json::Value;

constexpr const char* kNote =
    "Installation/login and verified tool-free execution are separate gates. Matching profile revision must "
    "complete a genuine Office turn before activation. Readiness cannot promise future quota or availability.";
constexpr const char* kSmokeNeeded =
    "Run one explicit tool-free readiness smoke with this profile before schedule activation. Installation/login "
    "alone does not prove execution.";

// The profile file's bytes, through the office's resolver.
std::expected<std::string, std::string> profile_bytes(const Office& office, const std::string& relative) {
  auto path = office.profile_path(relative);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = common::file_io::read_file(*path, 16u << 20);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// A fixed declaration, not the result of a probe; streaming and usage are the two entries that
// depend on the provider.
Value capabilities(bool codex) {
  Value out = Value::object();
  out.add("cancellation", "process_tree");
  out.add("external_writes", false);
  out.add("session_continuation", false);
  out.add("streaming", codex);
  out.add("structured_output", "host_validated_json");
  out.add("timeout", true);
  out.add("tool_restrictions", "tools_disabled");
  out.add("unattended", true);
  out.add("usage", codex ? "reported_tokens" : "unknown");
  return out;
}

// This short form has no "version" or "capabilities", so readers must go through member_or_null.
Value failed(std::string reason) {
  Value out = Value::object();
  out.add("ready", false);
  out.add("reason", std::move(reason));
  return out;
}

// The provider entry of one provider name; probes run only outside fixture mode.
Value provider_entry(const std::string& name, bool fixture) {
  // Comes before the name check, so in fixture mode even "unsupported-cli" gets a ready entry and
  // no process is started.
  if (fixture) {
    Value out = Value::object();
    out.add("ready", true);
    out.add("synthetic", true);
    out.add("version", "deterministic fixture");
    return out;
  }
  if (name == "unsupported-cli") return failed("Generic CLIs have no unattended contract");
  auto executable = providers::office_executable(name);
  if (!executable) return failed(std::move(executable.error()));
  const bool claude = name == "claude";

  // Ends up holding the first failure, with a version problem taking precedence over a sign-in
  // problem.
  std::optional<std::string> reason;
  Value version;
  auto output = providers::probe(*executable, {"--version"}, claude);
  if (!output) {
    reason = output.error();
  } else {
    // Kept even when the version is then refused, so the answer still shows what is installed; it
    // stays null if the probe itself failed.
    version = Value(*output);
    if (auto supported = client::backend::verify_provider_version(name, *output); !supported) {
      reason = supported.error();
    }
  }
  // The sign-in probe runs even when the version was refused, so the owner sees both states.
  std::optional<std::string> signin;
  // For Claude a successful probe is not enough: the output must parse and hold the boolean true
  // under "loggedIn", so a missing member or the string "true" counts as signed out. The other
  // provider is judged by the success of its probe alone.
  if (claude) {
    auto status = providers::probe(*executable, {"auth", "status", "--json"}, true);
    if (!status) {
      signin = status.error();
    } else {
      auto parsed = common::json::parse(*status, {.keep_source = false, .one_member_per_key = true});
      if (!parsed) {
        signin = "Malformed CLI authentication status";
      } else if (const Value* in = parsed->find("loggedIn"); !(in && in->is_bool() && in->as_bool())) {
        signin = "Claude authentication is unavailable";
      }
    }
  } else {
    auto status = providers::probe(*executable, {"login", "status"}, false);
    if (!status) signin = status.error();
  }
  if (!reason) reason = signin;

  Value out = Value::object();
  out.add("capabilities", capabilities(!claude));
  out.add("mode", "tool_free_research");
  out.add("ready", !reason.has_value());
  out.add("reason", reason ? Value(*reason) : Value());
  out.add("version", std::move(version));
  return out;
}

// Returns a reference into the object, or to a static null that lives as long as the program. The
// object must therefore outlive the result, so do not pass a temporary.
const Value& member_or_null(const Value& object, std::string_view key) {
  static const Value null;
  const Value* found = object.find(key);
  return found ? *found : null;
}

// An integer 1 exactly: not 1.0, not "1".
bool integer_one(const Value& value) {
  if (value.kind() == common::json::Kind::UInt) return value.as_uint() == 1;
  if (value.kind() == common::json::Kind::Int) return value.as_int() == 1;
  return false;
}

}  // namespace

// Answers for each enabled member by combining two gates: the provider entry, and a completed job
// that proves this profile and version have run. An unreadable or invalid profile fails the whole
// call, while a provider problem becomes that member's reason. With no enabled members the lists
// are empty and "ready" stays true.
std::expected<Value, std::string> Office::readiness(std::span<const common::office::Member> members) const {
  Value answers = Value::array();
  std::map<std::string, Value> entries;
  bool all_ready = true;
  for (const auto& member : members) {
    if (!member.enabled) continue;
    auto text = profile_bytes(*this, member.profile_path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto profile = common::profile::AgentProfile::from_toml(*text);
    if (!profile) return std::unexpected(std::move(profile.error()));
    client::Config config = client::Config::defaults();
    if (auto applied = config.apply_profile(*profile); !applied) return std::unexpected(std::move(applied.error()));

    std::string provider = "codex";
    if (config.backend == client::BackendKind::Cli) provider = config.as_profile().is_claude() ? "claude" : "unsupported-cli";
    // Copied before the configuration is handed to constrain, so the answer shows the model the
    // profile asked for.
    const std::optional<std::string> model = config.model;
    auto constrained = providers::constrain(config, fixture_);

    // Entries are kept per provider name for the length of this call, so three members on "claude"
    // cause one round of probes, not three.
    auto entry = entries.find(provider);
    if (entry == entries.end()) entry = entries.emplace(provider, provider_entry(provider, fixture_)).first;
    const Value& provided = entry->second;
    const Value& entry_ready = member_or_null(provided, "ready");
    // Despite its name this also covers sign-in, the supported version and the profile's
    // acceptance by constrain.
    const bool installed = constrained && entry_ready.is_bool() && entry_ready.as_bool();

    // The execution check reads the file again: what was verified is what is on disk now.
    auto again = profile_bytes(*this, member.profile_path);
    if (!again) return std::unexpected(std::move(again.error()));
    // Changing a single byte of the profile gives another digest, so earlier runs stop counting
    // until a new one completes.
    const std::string revision = common::digest::sha256_hex(*again);
    bool verified = fixture_;
    if (!verified) {
      // Taken after this member's probes and file reads and released at the end of the block, so
      // the store is not held while a provider process runs.
      auto guard = locked();
      if (!guard) return std::unexpected(std::move(guard.error()));
      auto completed = (*guard)->statuses<common::office::Job>("job", "completed");
      if (!completed) return std::unexpected(std::move(completed.error()));
      for (const auto& job : *completed) {
        if (!job.profile_revision || *job.profile_revision != revision || job.kind == "meeting_turn") continue;
        // The key names the job's last attempt: a job "job-1" with attempts 2 looks up "job-1:2".
        // A snapshot that is absent or cannot be read just skips the job, unlike a failure to list
        // the jobs.
        auto snapshot = (*guard)->maybe<Value>("run_snapshot", job.id + ":" + std::to_string(job.attempts));
        if (!snapshot || !*snapshot) continue;
        const Value& synthetic = member_or_null(**snapshot, "synthetic");
        if (!integer_one(member_or_null(**snapshot, "unattended_contract"))) continue;
        // Must be an explicit false; a snapshot without the member is skipped rather than taken as
        // genuine.
        if (!(synthetic.is_bool() && !synthetic.as_bool())) continue;
        // Compared with the version probed in this call, so updating the provider also calls for a
        // new run.
        if (!(member_or_null(**snapshot, "provider_version") == member_or_null(provided, "version"))) continue;
        verified = true;
        break;
      }
    }

    Value reason;
    // Picks one reason in order: the refused profile, then the missing run if the provider is
    // ready, then the provider's own failure. It stays null when the member is ready.
    if (!constrained) {
      reason = Value(constrained.error());
    } else if (entry_ready.is_bool() && entry_ready.as_bool()) {
      if (!verified) reason = Value(kSmokeNeeded);
    } else {
      reason = member_or_null(provided, "reason");
    }
    const bool ready = installed && verified;
    all_ready = all_ready && ready;

    Value answer = Value::object();
    answer.add("execution_verified", verified);
    answer.add("installation_login_ready", installed);
    answer.add("member_id", member.id);
    answer.add("model", model ? Value(*model) : Value());
    answer.add("provider", provider);
    answer.add("ready", ready);
    answer.add("reason", std::move(reason));
    answers.push_back(std::move(answer));
  }
  Value providers = Value::object();
  // The entries can be moved out now because no member refers to them any more. The map yields
  // them sorted by name, and a provider no enabled member uses does not appear.
  for (auto& [name, entry] : entries) providers.add(name, std::move(entry));
  Value out = Value::object();
  out.add("members", std::move(answers));
  out.add("note", kNote);
  out.add("providers", std::move(providers));
  out.add("ready", all_ready);
  return out;
}

}  // namespace server::office
