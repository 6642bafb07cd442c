#include "plugins/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <expected>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "common/storage_security.h"
#include "plugins/manifest.h"

namespace quillmarsh_plugins::registry {

namespace {

constexpr std::uint64_t kMaxRevision = 9007199254740991ull;  // 2^53 - 1

bool revision_ok(std::uint64_t r) { return r >= 1 && r <= kMaxRevision; }

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

// Decodes one UTF-8 sequence at `at`; none for a malformed one. The readers only hand over valid
// UTF-8, but a record built in code may hold anything.
bool next_code_point(std::string_view s, std::size_t& at, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || at + len > s.size()) return false;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  at += len;
  return true;
}

// No control character: nothing below U+0020 and nothing from U+007F to U+009F.
bool free_of_controls(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    char32_t cp = 0;
    if (!next_code_point(s, at, cp)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "credential-" and 32 hexadecimal digits of either case.
bool credential_reference(std::string_view s) {
  constexpr std::string_view prefix = "credential-";
  if (s.size() != prefix.size() + 32 || !s.starts_with(prefix)) return false;
  for (char c : s.substr(prefix.size()))
    if (!hex_digit(c)) return false;
  return true;
}

// The owner-only check on an open descriptor: this user's regular file with one link, then 0600.
bool private_lock_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  return ::fchmod(fd, 0600) == 0;
}

// The manifest hash of every definition, each checked against the manifest schema on the way.
// The definitions are independent and checking them is most of a registry read (a full registry
// holds 256 of them with 64 actions each), so a large registry is split among a few threads that
// join before this returns; the results stay in definition order, so the first failure reported
// is the same as one by one.
std::vector<std::expected<std::string, Error>> hash_definitions(const std::vector<PluginManifest>& definitions) {
  std::vector<std::expected<std::string, Error>> out(definitions.size(), std::unexpected(Error::Storage));
  auto hash_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = manifest::manifest_hash(definitions[i]);
  };
  constexpr std::size_t kPerThread = 16;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>({8, cores, definitions.size() / kPerThread});
  if (threads <= 1) {
    hash_range(0, definitions.size());
    return out;
  }
  std::vector<std::exception_ptr> failures(threads);
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    const std::size_t share = (definitions.size() + threads - 1) / threads;
    auto run = [&](std::size_t t) {
      try {
        hash_range(t * share, std::min(definitions.size(), (t + 1) * share));
      } catch (...) {
        failures[t] = std::current_exception();
      }
    };
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(run, t);
    run(0);
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace

std::expected<const PluginManifest*, Error> Registry::definition(std::string_view plugin_id,
                                                                 std::string_view plugin_version) const {
  for (const PluginManifest& d : definitions)
    if (d.id == plugin_id && d.version == plugin_version) return &d;
  return fail(Error::NotFound);
}

std::expected<void, Error> Registry::validate() const {
  if (contract_version != 1) return fail(Error::UnsupportedVersion);
  if (!revision_ok(revision) || definitions.size() > 256 || installations.size() > 512 ||
      connections.size() > 1024 || grants.size() > 4096 || audit.size() > 10000)
    return fail(Error::Storage);

  // Definitions: each validated and hashed once; the first of each (id, version) is the one
  // definition() finds, so the map keeps the first index.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> by_name;
  std::vector<std::expected<std::string, Error>> checked = hash_definitions(definitions);
  std::vector<std::string> hashes;
  hashes.reserve(definitions.size());
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const PluginManifest& d = definitions[i];
    if (!checked[i]) return fail(checked[i].error());
    hashes.push_back(std::move(*checked[i]));
    if (!by_name.emplace(std::pair<std::string_view, std::string_view>(d.id, d.version), i).second)
      return fail(Error::Storage);
  }
  auto find_definition = [&](std::string_view id, std::string_view version) -> const std::size_t* {
    auto it = by_name.find({id, version});
    return it == by_name.end() ? nullptr : &it->second;
  };

  std::map<std::string_view, std::size_t> installation_at;
  for (std::size_t i = 0; i < installations.size(); ++i) {
    const PluginInstallation& in = installations[i];
    if (in.contract_version != 1 || !revision_ok(in.revision)) return fail(Error::Storage);
    if (!installation_at.emplace(in.id, i).second) return fail(Error::Storage);
    if (!identity(in.id) || !identity(in.owner_id) || !identity(in.workspace_id)) return fail(Error::Storage);
    const std::size_t* d = find_definition(in.plugin_id, in.plugin_version);
    if (d == nullptr) return fail(Error::NotFound);
    if (hashes[*d] != in.manifest_hash) return fail(Error::Storage);
  }

  std::map<std::string_view, std::size_t> connection_at;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const PluginConnection& c = connections[i];
    auto owner = installation_at.find(c.installation_id);
    if (owner == installation_at.end()) return fail(Error::Storage);
    const PluginInstallation& in = installations[owner->second];
    if (c.contract_version != 1 || !revision_ok(c.revision)) return fail(Error::Storage);
    if (!connection_at.emplace(c.id, i).second || !identity(c.id)) return fail(Error::Storage);
    if (c.label.empty() || c.label.size() > 100) return fail(Error::Storage);
    if (c.owner_id != in.owner_id || c.workspace_id != in.workspace_id) return fail(Error::Storage);
    const std::size_t* d = find_definition(in.plugin_id, in.plugin_version);
    if (d == nullptr) return fail(Error::NotFound);
    const PluginManifest& m = definitions[*d];
    for (const auto& [slot, reference] : c.credential_refs) {
      bool known = false;
      for (const CredentialSlot& s : m.credentials) known = known || s.name == slot;
      if (!known || !credential_reference(reference)) return fail(Error::Storage);
    }
    if (c.connected) {
      for (const CredentialSlot& s : m.credentials)
        if (s.required && !c.credential_refs.contains(s.name)) return fail(Error::Storage);
    }
  }

  std::set<std::string_view> grant_ids;
  for (const PluginGrant& g : grants) {
    auto via = connection_at.find(g.connection_id);
    if (via == connection_at.end()) return fail(Error::Storage);
    const PluginConnection& c = connections[via->second];
    if (c.installation_id != g.installation_id) return fail(Error::Storage);
    auto owner = installation_at.find(g.installation_id);
    if (owner == installation_at.end()) return fail(Error::Storage);
    const PluginInstallation& in = installations[owner->second];
    const std::size_t* d = find_definition(in.plugin_id, in.plugin_version);
    if (d == nullptr) return fail(Error::NotFound);
    const PluginManifest& m = definitions[*d];
    if (g.contract_version != 1 || !revision_ok(g.revision)) return fail(Error::Storage);
    if (!grant_ids.insert(g.id).second || !identity(g.id)) return fail(Error::Storage);
    if (g.owner_id != c.owner_id || g.workspace_id != c.workspace_id) return fail(Error::Storage);
    if (g.agent_id.empty() || g.agent_revision.empty()) return fail(Error::Storage);
    if (g.action_ids.empty() || g.action_ids.size() > 32 || g.allowed_resources.size() > 64)
      return fail(Error::Storage);
    std::set<std::string_view> seen(g.action_ids.begin(), g.action_ids.end());
    if (seen.size() != g.action_ids.size()) return fail(Error::Storage);
    for (const std::string& r : g.allowed_resources) {
      if (r.empty() || r.size() > 512 || r.find('*') != std::string::npos || !free_of_controls(r))
        return fail(Error::Storage);
    }
    bool scoped = false;
    for (const PluginAction& a : m.actions)
      scoped = scoped || (a.resource_parameter.has_value() && seen.contains(a.id));
    if (scoped && g.allowed_resources.empty()) return fail(Error::Storage);
    for (const std::string& id : g.action_ids) {
      bool known = false;
      for (const PluginAction& a : m.actions) known = known || a.id == id;
      if (!known) return fail(Error::Storage);
    }
  }

  for (const PluginAuditEvent& e : audit)
    if (e.contract_version != 1) return fail(Error::UnsupportedVersion);
  return {};
}

// The text is checked whole first (the nesting limit of 127 levels is the parser's), then read
// record by record straight from it, so the registry's whole tree never exists: peak memory is
// the text and the records. The category is all a caller learns of an error.
std::expected<Registry, Error> read_text(std::string_view text) {
  auto registry = common::json::read_from_text<Registry>(text, common::json::ReadContext());
  if (!registry) return fail(Error::Storage);
  return std::move(*registry);
}

Scope Scope::local() { return Scope{"local-owner", "local"}; }

bool identity(std::string_view text) {
  return !text.empty() && text.size() <= 256 && free_of_controls(text);
}

Store Store::local() { return Store(common::paths::data_dir() / "plugins" / "registry-v1.json"); }

std::filesystem::path Store::lock_path() const {
  std::filesystem::path p = path_;
  p.replace_extension("lock");
  return p;
}

std::expected<common::UniqueFd, Error> Store::lock() const {
  if (!path_.has_parent_path() || path_.parent_path() == path_) return fail(Error::Storage);
  const std::filesystem::path folder = path_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // 0777 before the umask; an existing folder is fine
  if (ec) return fail(Error::Storage);
  if (!common::storage_security::owner_only(folder)) return fail(Error::Storage);
  // Not following a link, so a planted link can neither redirect the creation nor pass the check,
  // which runs on this very descriptor.
  common::UniqueFd fd(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd || !private_lock_file(fd.get())) return fail(Error::Storage);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::Busy);
  return fd;
}

std::expected<Registry, Error> Store::load() const {
  struct stat seen;
  if (::stat(path_.c_str(), &seen) != 0) {
    // Only a missing file means "nothing installed"; any other failure must not read as that.
    if (errno == ENOENT) return Registry{};
    return fail(Error::Storage);
  }
  // One descriptor for the checks and the read; non-blocking so a FIFO planted there cannot hang
  // the open (it is then refused as not a regular file).
  common::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(Error::Storage);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error::Storage);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return fail(Error::Oversized);
  // At most one byte more than the limit, so a file growing after the check is still bounded.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (have > kMaxFileBytes) break;
      text.resize(std::min<std::size_t>(text.size() * 2 + 1, kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::Storage);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxFileBytes) return fail(Error::Oversized);
  text.resize(have);
  fd.reset();
  auto registry = read_text(text);
  std::string().swap(text);
  if (!registry) return registry;
  if (auto valid = registry->validate(); !valid) return fail(valid.error());
  return registry;
}

std::expected<Registry, Error> Store::read() const {
  auto held = lock();
  if (!held) return fail(held.error());
  auto result = load();
  held->reset();
  return result;
}

}  // namespace quillmarsh_plugins::registry
