#include "server/office/office.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "common/digest.h"
#include "common/file_io.h"
#include "common/office_transport.h"
#include "common/storage_security.h"
#include "common/unique_fd.h"
#include "client/backend/connections.h"
#include "server/office/actions.h"
#include "server/office/readouts.h"

namespace server::office {

namespace fs = std::filesystem;
using common::json::Value;

// What every copy of one office shares.
struct Shared {
  std::mutex lock;
  bool poisoned = false;  // guarded by lock
  // Feed pages queue here, one at a time, before they take `lock`: fifty readers waking on the
  // same tick would otherwise all queue on the store's lock and a command arriving among them
  // would wait behind every page instead of at most one.
  std::mutex feed;
  store::Store store;
  std::string owner_key;

  Shared(store::Store s, std::string key) : store(std::move(s)), owner_key(std::move(key)) {}
};

namespace {

constexpr std::string_view kKeyFile = "owner.key";
constexpr std::string_view kMarkerFile = "OFFICE-TEST-FIXTURE";
constexpr std::string_view kMarkerText = "synthetic only\n";
constexpr const char* kInvalidKey = "Invalid office owner credential; restore its backup";

std::string errno_text(int error) { return std::system_category().message(error); }

constexpr const char* kNotPrivate = "Private storage must be owned by this user and cannot be a link.";

// owner_only, with a link at the name refused by the same sentence as any other unsafe object.
std::expected<void, std::string> protect(const fs::path& path) {
  auto done = common::storage_security::owner_only(path);
  if (done) return {};
  if (done.error().os_error == ELOOP) return std::unexpected(std::string(kNotPrivate));
  return std::unexpected(done.error().message);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Reads a whole small file without following a final link; a FIFO or device does not block.
// Errno on failure.
std::expected<std::string, int> read_small(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  common::UniqueFd hold(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > (1u << 20)) return std::unexpected(EFBIG);
  }
  return text;
}

// 32 lowercase hexadecimal digits of a fresh random version 4 UUID.
std::string simple_uuid() {
  std::string text = id("k").substr(2);
  std::erase(text, '-');
  return text;
}

// The owner key: read (trimmed), or created exclusively with mode 0600 and synced when missing.
// A start that loses the creation race reads the winner's key.
std::expected<std::string, std::string> owner_key_text(const fs::path& office_dir) {
  const fs::path path = office_dir / kKeyFile;
  auto read = read_small(path);
  if (read) return std::string(trim(*read));
  if (read.error() == ELOOP || read.error() == EINVAL) {
    // A link or a non-file at the key's name: the protection step names what is wrong.
    if (read.error() == ELOOP) return std::unexpected(std::string("Cannot protect owner credential: ") + kNotPrivate);
    auto protected_ = protect(path);
    if (!protected_) return std::unexpected("Cannot protect owner credential: " + protected_.error());
    return std::unexpected("Cannot protect owner credential: " + errno_text(read.error()));
  }
  if (read.error() != ENOENT) return std::unexpected(errno_text(read.error()));

  const std::string key = simple_uuid() + simple_uuid();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
    auto again = read_small(path);
    if (!again) return std::unexpected(errno_text(again.error()));
    return std::string(trim(*again));
  }
  common::UniqueFd hold(fd);
  std::string_view rest = key;
  while (!rest.empty()) {
    ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
  // The name must survive a crash as well as the bytes.
  int dir = ::open(office_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

// Whether `path` is `folder` or lies inside it, compared component by component.
bool within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

}  // namespace

bool available() { return true; }

// ---- the store guard ----------------------------------------------------------------------------

StoreGuard::StoreGuard(std::shared_ptr<Shared> shared, std::unique_lock<std::mutex> hold)
    : shared_(std::move(shared)), hold_(std::move(hold)), exceptions_(std::uncaught_exceptions()) {}

StoreGuard::StoreGuard(StoreGuard&& other) noexcept
    : shared_(std::move(other.shared_)), hold_(std::move(other.hold_)), exceptions_(other.exceptions_) {}

StoreGuard::~StoreGuard() {
  // Unwinding past a held guard means a command stopped half-way: nobody may use the store after.
  if (hold_.owns_lock() && std::uncaught_exceptions() > exceptions_) shared_->poisoned = true;
}

store::Store& StoreGuard::operator*() const { return shared_->store; }
store::Store* StoreGuard::operator->() const { return &shared_->store; }

// ---- the handle ---------------------------------------------------------------------------------

std::expected<Office, std::string> Office::open(const fs::path& data_dir) {
  Office office;
  office.office_dir_ = data_dir / "office";
  office.profiles_dir_ = data_dir / "agent-profiles";

  std::error_code ec;
  fs::create_directories(office.office_dir_ / "artifacts", ec);
  if (ec) return std::unexpected(ec.message());
  if (auto done = protect(office.office_dir_); !done) {
    return std::unexpected("Cannot protect Office storage: " + done.error());
  }

  auto key = owner_key_text(office.office_dir_);
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->size() != 64 || !is_hex(*key)) return std::unexpected(std::string(kInvalidKey));
  if (auto done = protect(office.office_dir_ / kKeyFile); !done) {
    return std::unexpected("Cannot protect owner credential: " + done.error());
  }

  const fs::path database = office.office_dir_ / "office.sqlite3";
  auto opened = store::Store::open(database);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto done = protect(database); !done) {
    return std::unexpected("Cannot protect Office database: " + done.error());
  }

  office.host_id_ = id("host");
  office.principal_ = "local-owner:" + common::digest::sha256_hex(*key);
  office.shared_ = std::make_shared<Shared>(std::move(*opened), std::move(*key));
  {
    auto guard = office.locked();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Written only when it changed, so an unchanged office opens without writing (a full disk
    // still lets the server start).
    auto stored = (*guard)->meta("owner_principal");
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored != office.principal_) {
      if (auto set = (*guard)->set_meta("owner_principal", office.principal_); !set) {
        return std::unexpected(std::move(set.error()));
      }
    }
  }
  if (auto imported = office.import_legacy(data_dir); !imported) return std::unexpected(std::move(imported.error()));
  return office;
}

std::expected<void, std::string> Office::enable_fixture_mode() {
  const fs::path data_dir = office_dir_.parent_path();
  if (data_dir.empty()) return std::unexpected(std::string("Missing fixture data root"));
  auto marker = read_small(data_dir / kMarkerFile);
  if (!marker || *marker != kMarkerText) {
    return std::unexpected(std::string(
        "Test providers require an isolated data directory marked OFFICE-TEST-FIXTURE; production Office never "
        "enables generic CLIs"));
  }
  fixture_ = true;
  return {};
}

std::expected<StoreGuard, std::string> Office::locked() const {
  std::unique_lock hold(shared_->lock);
  if (shared_->poisoned) return std::unexpected(std::string(kLockFailed));
  return StoreGuard(shared_, std::move(hold));
}

const std::string& Office::owner_key() const { return shared_->owner_key; }

std::expected<fs::path, std::string> Office::profile_path(std::string_view relative) const {
  return resolve_profile(profiles_dir_, relative);
}

Context Office::context(store::Store& store) const {
  return Context{store, office_dir_, profiles_dir_, principal_, shared_->owner_key, host_id_, fixture_};
}

std::expected<Value, std::string> Office::identity(std::string_view nonce) const {
  auto proof = common::office_transport::proof(shared_->owner_key, nonce, host_id_);
  if (!proof) return std::unexpected(std::move(proof.error()));
  Value answer = Value::object();
  answer.add("host_id", host_id_);
  answer.add("nonce", std::string(nonce));
  answer.add("proof", std::move(*proof));
  answer.add("protocol", 1);
  return answer;
}

std::expected<Value, std::string> Office::events(std::uint64_t after, std::uint64_t limit) const {
  std::lock_guard one_page(shared_->feed);
  auto guard = locked();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return operations::events((*guard)->db(), after, limit);
}

// ---- the one-time import of the chat workspace ------------------------------------------------

std::expected<void, std::string> Office::import_legacy(const fs::path& data_dir) const {
  auto guard = locked();
  if (!guard) return std::unexpected(std::move(guard.error()));
  store::Store& store = **guard;
  auto marker = store.meta("legacy_import");
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (*marker) return {};

  const fs::path workspace = data_dir / "workspace.json";
  struct stat info {};
  if (::stat(workspace.c_str(), &info) != 0) {
    // Only a workspace that is not there means there is nothing to import; any other failure is
    // reported and the import is tried again at the next start.
    if (errno != ENOENT) return std::unexpected(errno_text(errno));
    return store.set_meta("legacy_import", "no legacy data");
  }
  std::string text;
  {
    int fd = ::open(workspace.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    common::UniqueFd hold(fd);
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  auto parsed = common::json::parse(text, {.max_depth = common::json::kUnlimitedDepth, .keep_source = false});
  if (!parsed) return std::unexpected(parsed.error().to_string());

  const fs::path copy = office_dir_ / "workspace.before-office.json";
  {
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      common::UniqueFd hold(fd);
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t wrote = ::write(fd, rest.data(), rest.size());
        if (wrote < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno_text(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
      }
      if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
    } else if (errno != EEXIST) {
      return std::unexpected(errno_text(errno));
    }
  }

  // Channels and task ids in ascending byte order; the JSON object keeps file order.
  auto sorted_members = [](const Value& object) {
    std::vector<const common::json::Member*> members;
    for (const auto& member : object.as_object()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    return members;
  };
  // Every row is written once, in one transaction of a few large statements (see
  // `Store::put_all`): a savepoint per entity made SQLite write each page it touched again into
  // its statement journal, about a hundred times the workspace's size in all.
  std::vector<store::Store::NewEntity> entities;
  if (const Value* history = parsed->find("history"); history && history->is_object()) {
    for (const auto* channel : sorted_members(*history)) {
      if (!channel->second.is_array()) continue;
      const std::string team = "legacy:" + channel->first;
      std::size_t index = 0;
      for (const Value& message : channel->second.as_array()) {
        std::uint64_t at = 0;
        if (const Value* stamp = message.find("timestamp"); stamp && stamp->kind() == common::json::Kind::UInt) {
          at = stamp->as_uint();
        } else if (stamp && stamp->kind() == common::json::Kind::Int && stamp->as_int() >= 0) {
          at = static_cast<std::uint64_t>(stamp->as_int());
        }
        std::string entity = team + ":" + std::to_string(index++);
        entities.push_back({"legacy_event", entity, team, "imported", at, entity, &message});
      }
    }
  }
  if (const Value* tasks = parsed->find("tasks"); tasks && tasks->is_object()) {
    for (const auto* channel : sorted_members(*tasks)) {
      if (!channel->second.is_object()) continue;
      const std::string team = "legacy:" + channel->first;
      for (const auto* task : sorted_members(channel->second)) {
        std::string entity = "legacy-task:" + channel->first + ":" + task->first;
        entities.push_back({"legacy_task", entity, team, "imported", 0, entity, &task->second});
      }
    }
  }
  return store.transaction([&](store::Store& s) -> std::expected<void, std::string> {
    if (auto put = s.put_all(entities); !put) return put;
    return s.set_meta("legacy_import", "completed");
  });
}

// ---- profile paths ------------------------------------------------------------------------------

std::uint64_t Context::now() const { return office::now(); }

std::expected<fs::path, std::string> Context::profile_path(std::string_view relative) const {
  return resolve_profile(profiles_dir, relative);
}

std::expected<fs::path, std::string> resolve_profile(const fs::path& profiles_dir, std::string_view relative) {
  const std::string refusal = "Profile must be a relative path inside agent-profiles";
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::unexpected(refusal);
  const fs::path given{std::string(relative)};
  if (given.has_root_path()) return std::unexpected(refusal);
  for (const auto& part : given) {
    const std::string name = part.string();
    // Empty parts come from doubled or trailing slashes; a leading "." marks "." and "..".
    if (name.empty() || name == "." || name == "..") return std::unexpected(refusal);
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(profiles_dir, ec);
  if (ec) return std::unexpected(std::string("Agent profiles directory is unavailable"));
  const fs::path resolved = fs::canonical(folder / given, ec);
  if (ec) return std::unexpected("Profile not found: " + std::string(relative));
  if (!within(folder, resolved)) return std::unexpected(std::string("Profile path escapes agent-profiles"));
  return resolved;
}

std::string redact_visible(std::string_view text) { return client::backend::connections::redact(text, {}); }

}  // namespace server::office
