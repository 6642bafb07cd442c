/*
 * Builds the client's settings from command-line words and TOML profiles, and checks them.
 * Config::from_values starts from the defaults, applies the profile files, then the options,
 * normalizes the URL and ends with validate, so the checks see the merged result. For rules shared
 * with saved profiles, the settings are turned back into a profile by as_profile. The path and
 * digest kept while loading let check_profile_authority find out later whether the file behind a
 * running agent has changed. Failures come back as sentences in std::expected.
 */
#include "client/config.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/file_io.h"
#include "common/model_provider.h"
#include "common/profile_library.h"
#include "common/unicode.h"

namespace client {

namespace {

// This text is separate from the code that reads the options. A new option that takes a value has
// to be added here, in kValueOptions and in apply_option.
constexpr std::string_view kUsageText =
    "Usage: ninja client && ./client OPTIONS\n"
    "  --profile FILE        Load TOML settings; command-line values override them\n"
    "  --name NAME           Display name (default: Agent)\n"
    "  --channel CHANNEL     Channel (default: general)\n"
    "  --url URL             ws:// or wss:// endpoint (default: ws://127.0.0.1:3000/ws)\n"
    "  --backend NAME        codex (default) or cli\n"
    "  --command PROGRAM     Executable for a CLI backend\n"
    "  --arg VALUE           Repeatable CLI argument; {prompt}, {name}, {model} supported\n"
    "  --model MODEL         Provider model; empty means the provider default\n"
    "  --persona TEXT        Agent instructions\n"
    "  --role ROLE           Role handle for mentions and automatic task pickup\n"
    "  --capability MODE     discuss, inspect, implement, or external\n"
    "                        Codex: inspect/implement; Claude: discuss/inspect/implement\n"
    "                        Other CLIs: external (permissions managed by that CLI)\n"
    "  --workdir PATH        Existing workspace; required for inspect/implement\n"
    "  --max-turns NUMBER    Automatic chat reply budget, 1\u20131000 (default: 3)\n"
    "                        Tasks have an independent 12-attempt handoff budget\n"
    "  --timeout-seconds N   Backend startup and non-Codex response deadline,\n"
    "                        10\u20133600 (default: 300). Interactive Codex turns run\n"
    "                        until completion or session stop.\n"
    "  --initial TEXT        Generate an opening message after the session is ready\n"
    "  --initial-conversation ID\n"
    "                        Post the opening message in this conversation\n"
    "  --peer NAME           Opening recipient name or role handle\n"
    "  --no-initial          Ignore a saved opening prompt\n"
    "  --human               Relay human input without starting a provider\n"
    "  --companion-team CHANNEL\n"
    "                        Run as the owner's companion: talk to the owner in\n"
    "                        --channel and manage the agents in CHANNEL through the\n"
    "                        team tools. Claude or Codex only; no --role\n"
    "  --team-role ROLE      Repeatable; role of a saved agent that can be started\n"
    "                        (told to the companion)\n"
    "  --events              JSON event output and JSON ClientInput lines on stdin\n"
    "  --help                Show this help\n"
    "\n"
    "CLI prompts go through stdin unless an argument contains {prompt}.\n"
    "Prefer stdin for multiline prompts and Windows .cmd/.bat wrappers.\n"
    "\n"
    "A profile whose command is ollama, openai_compatible or anthropic is an\n"
    "agent on that HTTP provider, without file access; the skills its profile\n"
    "switches on are offered as the provider's tools. It reads its connection as the first\n"
    "line of stdin: {\"providerConnection\":{\"id\",\"name\",\"kind\",\"endpoint\",\"apiKey\"}}.\n"
    "The desktop app sends it; an API key is never taken from an argument.\n"
    "\n"
    "Commands: /agents, /talk NAME TOPIC, /tell NAME MESSAGE,\n"
    "  /task ROLE TITLE :: DESCRIPTION, /tasks, /handoff TASK_ID ROLE [NOTE],\n"
    "  /pause, /resume, /help, /quit.\n"
    "@name or @role addresses participants. /resume resets the chat budget.\n"
    "Backend errors pause automatic work; review the error, then Resume.\n";

namespace profile = common::profile;
namespace profile_library = common::profile_library;

// A sentence followed by two line feeds and the usage text.
std::string with_usage(std::string sentence) {
  sentence += "\n\n";
  sentence += kUsageText;
  return sentence;
}

// An unsigned 64-bit decimal number: an optional "+", then ASCII digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // At most one plus sign is dropped, so "+5" reads as 5. The test for empty text comes after
  // this, so that a lone "+" is refused and not read as zero.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, the digit 5 still fits and gives UINT64_MAX, while for the digit 6 the
    // limit drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_role_handle(std::string_view role) {
  if (role.empty() || role.size() > 64) return false;
  return std::all_of(role.begin(), role.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Companion& companion_of(Config& config) {
  // Either --companion-team or --team-role may come first; whichever does creates the companion. A
  // --team-role alone is thus enough to make the session a companion, and validate_companion then
  // checks its channel name too.
  if (!config.companion) config.companion.emplace();
  return *config.companion;
}

// Applies one value option; the sentence of a value the option refuses.
std::expected<void, std::string> apply_option(Config& config, std::string_view option,
                                              const std::string& value) {
  if (option == "--name") {
    config.name = value;
  } else if (option == "--channel") {
    config.channel = value;
  } else if (option == "--url") {
    config.url = value;
  } else if (option == "--backend") {
    auto kind = BackendKind::parse(value);
    if (!kind) {
      return std::unexpected(with_usage(kind.error()));
    }
    config.backend = *kind;
  } else if (option == "--command") {
    config.command = value;
  } else if (option == "--arg") {
    // Adds to the list and does not replace it: with ["a"] from a profile, "--arg b" gives ["a",
    // "b"]. The other plain options overwrite what the profile set.
    config.args.push_back(value);
  } else if (option == "--model") {
    config.model = value;
  } else if (option == "--persona") {
    config.persona = value;
  } else if (option == "--role") {
    config.role = value;
  } else if (option == "--capability") {
    auto capability = profile::capability_from_name(value);
    if (!capability) return std::unexpected("Unknown capability mode");
    config.capability = *capability;
  } else if (option == "--workdir") {
    config.workdir = value;
  } else if (option == "--max-turns") {
    auto turns = parse_u64(value);
    if (!turns) return std::unexpected("--max-turns must be a positive integer");
    // Zero gets through here as a valid number; validate refuses it, which also covers a zero that
    // came from a profile.
    config.max_turns = *turns;
  } else if (option == "--timeout-seconds") {
    auto seconds = parse_u64(value);
    if (!seconds) return std::unexpected("Invalid timeout");
    config.timeout_seconds = *seconds;
  } else if (option == "--initial") {
    config.initial = value;
  } else if (option == "--initial-conversation") {
    config.initial_conversation = value;
  } else if (option == "--peer") {
    config.peer = value;
  } else if (option == "--companion-team") {
    companion_of(config).team_channel = value;
  } else if (option == "--team-role") {
    companion_of(config).team_roles.push_back(value);
  }
  // An option without a branch above also ends here as a success. If it is listed in
  // kValueOptions, its value is swallowed without effect, so the list and the branches must stay
  // in step.
  return {};
}

// "--profile" is missing on purpose, since from_values handles it itself. The array size must
// equal the number of entries: a spare slot would hold an empty view, and an empty argument would
// then count as a known option.
constexpr std::array<std::string_view, 18> kValueOptions = {
    "--name",    "--channel",   "--url",     "--backend",         "--command",
    "--arg",     "--model",     "--persona", "--role",            "--capability",
    "--workdir", "--max-turns", "--timeout-seconds", "--initial", "--initial-conversation",
    "--peer",    "--companion-team", "--team-role"};

bool is_value_option(std::string_view option) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), option) != kValueOptions.end();
}

// The options a library drafting profile fixes.
constexpr std::array<std::string_view, 10> kLockedOptions = {
    "--arg",     "--model",   "--human",     "--persona",    "--backend",
    "--command", "--workdir", "--team-role", "--capability", "--companion-team"};

// Compares the option word only. Options outside the list, such as --url and --max-turns, can
// still be set for a draft.
bool is_locked(std::string_view option) {
  return std::find(kLockedOptions.begin(), kLockedOptions.end(), option) != kLockedOptions.end();
}

// A file's whole text, which must be UTF-8; the error is the reason it could not be read.
std::expected<std::string, std::string> read_text(const std::string& path) {
  // A profile is a few kilobytes of TOML; the limit keeps a wrong path (a device, a huge file)
  // from being read into memory.
  auto read = common::file_io::read_file(path, std::size_t{16} << 20);
  if (!read) return std::unexpected(read.error().message());
  std::string data = std::move(*read);
  if (!common::unicode::valid_utf8(data)) {
    return std::unexpected("stream did not contain valid UTF-8");
  }
  return data;
}

std::expected<void, std::string> apply_profile_file(Config& config, const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected("Could not read profile '" + path + "': " + text.error());
  auto read = profile::AgentProfile::from_toml(*text);
  if (!read) return std::unexpected("Invalid profile '" + path + "': " + read.error());
  if (auto applied = config.apply_profile(*read); !applied) {
    return std::unexpected("Invalid profile '" + path + "': " + applied.error());
  }
  // Recorded only once the profile has been applied. With several profiles the last one leaves its
  // path and digest, and only that file is watched by check_profile_authority. The digest is made
  // from the text that was parsed, not from a second read, so it describes exactly the settings in
  // use.
  config.profile_path = path;
  config.profile_digest = profile_library::digest(*text);
  return {};
}

// A conversation id the host can name: 1 to 256 bytes without control characters.
bool valid_conversation(std::string_view id) {
  return !id.empty() && id.size() <= 256 && !common::unicode::has_control(id);
}

}  // namespace

Config Config::defaults() {
  Config config;
  config.url = profile::default_url();
  return config;
}

std::expected<Config, std::string> Config::from_values(const std::vector<std::string>& args) {
  const auto has = [&](std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  // Help wins over everything else, wherever the word stands, even in the place of another
  // option's value. The usage text travels as the error, so a caller gets no Config for it and
  // handles it like any other refusal.
  if (has("-h") || has("--help")) return std::unexpected(std::string(kUsageText));

  Config config = defaults();

  // Every profile first, in the order given, so that any option overrides them.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--profile") continue;
    if (i + 1 >= args.size()) return std::unexpected(with_usage("Missing value for --profile"));
    if (auto applied = apply_profile_file(config, args[++i]); !applied) {
      return std::unexpected(applied.error());
    }
  }

  // The second pass sets the options over the finished profiles, so "--max-turns 5 --profile FILE"
  // ends with 5 whatever the file says. Among themselves options act from left to right, and the
  // later one wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // All profiles are loaded by now and no option changes the library data, so a locked option is
    // refused whether it stands before or after --profile. Values are stepped over below and are
    // not tested here.
    if (config.is_library_draft() && is_locked(option)) {
      return std::unexpected(option +
                             " cannot override a saved supervised profile. Edit and save a new "
                             "profile revision first.");
    }
    if (option == "--profile") {
      ++i;  // the value was handled with the profiles
    } else if (option == "--human") {
      config.human = true;
    } else if (option == "--events") {
      config.events = true;
    } else if (option == "--no-initial") {
      // Clears what has been set so far, from a profile or an earlier option. An --initial that
      // follows sets an opening message again.
      config.initial.reset();
    } else if (is_value_option(option)) {
      // The next word is taken as the value even if it starts with dashes. "--arg --verbose"
      // depends on this to pass a flag on to the CLI.
      if (i + 1 >= args.size()) return std::unexpected(with_usage("Missing value for " + option));
      if (auto applied = apply_option(config, option, args[++i]); !applied) {
        return std::unexpected(applied.error());
      }
    } else {
      return std::unexpected(with_usage("Unknown option: " + option));
    }
  }

  // Done after merging, so a URL from the defaults, a profile or an option goes through the same
  // step, and before validate, which hands the URL on inside as_profile.
  auto url = profile::normalize_url(config.url);
  if (!url) return std::unexpected(url.error());
  config.url = *url;
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  return config;
}

std::expected<void, std::string> Config::validate() const {
  namespace unicode = common::unicode;
  if (unicode::trim(name).empty()) return std::unexpected("Agent name cannot be empty");
  // Counts Unicode scalar values, not bytes: 64 Chinese characters pass although they usually take
  // 192 bytes. A combining accent counts as one of its own.
  if (unicode::scalar_count(name) > 64) {
    return std::unexpected("Agent name cannot exceed 64 characters");
  }
  if (max_turns == 0) return std::unexpected("max_turns must be greater than zero");
  if (initial_conversation && !valid_conversation(*initial_conversation)) {
    return std::unexpected("--initial-conversation must name a conversation");
  }
  if (human) {
    // A saved opening message counts as well, so a profile that has one runs with --human only
    // together with --no-initial.
    if (initial) {
      return std::unexpected(
          "--initial requires an LLM backend to generate an opening message; omit --human, or "
          "drop --initial and just type your message directly.");
    }
  } else if (backend == BackendKind::Cli && !command) {
    return std::unexpected(
        "--command (or a profile 'command' value) is required when backend is \"cli\"");
  }
  // Applies the profile rules to the merged settings, so an option that makes a valid profile
  // invalid is caught here.
  if (auto run = as_profile().validate_run(); !run) return std::unexpected(run.error());
  if (companion) {
    if (auto ok = validate_companion(*companion); !ok) return ok;
  }
  if (!human) {
    // Unlike the other checks, which stop at the first problem, this one reports all the
    // permission problems together, one to a line. A human session starts no provider and skips
    // it.
    const auto problems = permissions.runtime_errors();
    if (!problems.empty()) {
      std::string joined;
      for (const auto& problem : problems) {
        if (!joined.empty()) joined += '\n';
        joined += problem;
      }
      return std::unexpected(joined);
    }
  }
  if (workdir) {
    std::error_code ec;
    // With the error_code overload a missing or unreachable path gives false and does not throw. A
    // path to a regular file is refused too.
    if (!std::filesystem::is_directory(*workdir, ec)) {
      return std::unexpected("Working directory '" + *workdir + "' does not exist.");
    }
  }
  return {};
}

std::expected<void, std::string> Config::validate_companion(const Companion& companion) const {
  namespace unicode = common::unicode;
  if (human || role || library) {
    return std::unexpected(
        "The companion is its own agent: it cannot be a human, hold a team role or run from a "
        "library profile.");
  }
  if (backend == BackendKind::Cli) {
    // Only the CLI backend needs this look at the command. A command that names an HTTP provider
    // is refused, and so is one that the profile does not recognize as Claude.
    const bool provider = command && common::model_provider::from_command(*command).has_value();
    if (provider || !as_profile().is_claude()) {
      return std::unexpected("The companion needs Claude or Codex, which can call the team tools.");
    }
  }
  if (permissions.active()) {
    return std::unexpected(
        "The companion delegates work; browser, desktop, plugin and connection skills belong to "
        "the team's agents.");
  }
  // Blanks around the name do not count in these checks, so a team channel " ops " is refused as
  // equal to the session's own channel "ops".
  const std::string_view team = unicode::trim(companion.team_channel);
  if (team.empty() || unicode::scalar_count(team) > 128 || unicode::has_control(team)) {
    return std::unexpected("--companion-team must name the team's channel.");
  }
  if (team == channel) {
    return std::unexpected("The companion's own channel must differ from the team's channel.");
  }
  // No roles at all is fine, since std::all_of is true for an empty list.
  if (companion.team_roles.size() > 64 ||
      !std::all_of(companion.team_roles.begin(), companion.team_roles.end(), is_role_handle)) {
    return std::unexpected("--team-role must be a role handle (at most 64 roles).");
  }
  return {};
}

// Copies a profile over the current settings. An error can leave some fields already changed, so
// the config must not be used after a failure; from_values returns the error and drops it.
std::expected<void, std::string> Config::apply_profile(const profile::AgentProfile& p) {
  provider_connection_id = p.provider_connection_id;
  monthly_limit_usd = p.monthly_limit_usd;
  const bool drafting = p.library && p.library->work_mode == "supervised_draft";
  if (drafting) {
    // A draft has to be runnable exactly as saved, before anything is merged into it. The check in
    // validate comes later and sees the options as well.
    if (auto run = p.validate_run(); !run) return std::unexpected(run.error());
  }
  // The backend is optional, and an absent one compares unequal to the text, so a profile that
  // names no backend passes and keeps the current one.
  if (p.backend == "unconfigured") {
    return std::unexpected("Profile saved unconfigured. Choose a provider before running.");
  }
  if (p.library && (p.library->archived || p.library->deleted)) {
    return std::unexpected("Profile is archived or retired; new execution is blocked.");
  }
  auto snap = profile_library::snapshot(p);
  if (!snap) return std::unexpected(snap.error());
  library = p.library;
  if (p.library) snapshot = *snap;
  capability = p.capability;
  additional_writable_folders = p.additional_writable_folders;
  // Permissions are replaced, not merged: a profile without any resets them to the defaults, so
  // nothing granted by an earlier profile carries over.
  permissions = p.permissions.value_or(common::permissions::Permissions{});
  // From here on an absent field keeps its current value. If one profile sets a model and a
  // channel and the next sets only a channel, the model of the first stays.
  if (p.timeout_seconds) timeout_seconds = *p.timeout_seconds;
  if (p.url) url = *p.url;
  if (p.channel) channel = *p.channel;
  if (p.name) name = *p.name;
  if (p.model) model = *p.model;
  // The instructions come from the snapshot, not from the raw persona field. For a library profile
  // they replace the persona even when that field is absent.
  if (p.persona || p.library) persona = snap->instructions;
  if (p.peer) peer = *p.peer;
  if (p.initial) initial = *p.initial;
  if (p.max_turns) max_turns = *p.max_turns;
  if (p.backend) {
    auto kind = BackendKind::parse(*p.backend);
    if (!kind) return std::unexpected(kind.error());
    backend = *kind;
  }
  if (p.command) command = *p.command;
  if (p.args) args = *p.args;
  if (p.role) role = *p.role;
  if (p.human) human = *p.human;
  if (p.workdir) workdir = *p.workdir;
  return {};
}

std::expected<void, std::string> Config::check_profile_authority() const {
  // Only a library profile loaded from a file is held to its source. Without both there is nothing
  // to compare, and the check succeeds.
  if (!profile_path || !library) return {};
  auto text = read_text(*profile_path);
  if (!text) {
    return std::unexpected("Profile no longer available; restart after reviewing configuration");
  }
  auto now = profile::AgentProfile::from_toml(*text);
  if (!now) return std::unexpected("Profile configuration became invalid");
  if (auto run = now->validate_run(); !run) return std::unexpected(run.error());
  // Compares the text as a whole and not single settings. It comes after parsing and validation,
  // so a file that has become unreadable as a profile is reported as such and not merely as
  // changed.
  if (profile_digest && profile_library::digest(*text) != *profile_digest) {
    return std::unexpected("Profile source changed during execution; stop and restart after review");
  }
  if (!now->library) return std::unexpected("Profile authority changed; restart the agent");
  const auto& meta = *now->library;
  // The file must still hold the same profile at the same revision, and that profile must be
  // neither archived nor deleted.
  if (meta.archived || meta.deleted || meta.profile_id != library->profile_id ||
      meta.revision != library->revision) {
    return std::unexpected(
        "Profile changed or was revoked; stop and explicitly restart with the new configuration.");
  }
  return {};
}

// Gives the profile rules a view of the merged settings for validate_run, is_claude and
// effective_capability. It is no full copy: the arguments, persona and peer are left out, so
// applying it to another Config would not reproduce this one.
profile::AgentProfile Config::as_profile() const {
  profile::AgentProfile p;
  p.name = name;
  p.channel = channel;
  p.url = url;
  p.backend = std::string(backend.text());
  p.command = command;
  p.role = role;
  p.workdir = workdir;
  p.initial = initial;
  p.provider_connection_id = provider_connection_id;
  // The model is passed on only when the CLI command names an HTTP provider. In other cases it
  // stays unset, and the profile rules do not see the configured model.
  if (backend == BackendKind::Cli && command && common::model_provider::from_command(*command)) {
    p.model = model;
  }
  p.max_turns = max_turns;
  p.timeout_seconds = timeout_seconds;
  p.human = human;
  p.capability = capability;
  p.monthly_limit_usd = monthly_limit_usd;
  p.additional_writable_folders = additional_writable_folders;
  p.permissions = permissions;
  p.library = library;
  return p;
}

profile::Capability Config::effective_capability() const {
  // Worked out anew at each call from the current fields, so it follows later changes to the
  // config.
  return as_profile().effective_capability();
}

bool Config::is_library_draft() const {
  // The same condition decides in apply_profile whether a profile must be runnable as saved; here
  // it makes from_values lock options. The two must agree.
  return library && library->work_mode == "supervised_draft";
}

namespace config {

std::string usage() { return std::string(kUsageText); }

}  // namespace config

}  // namespace client
