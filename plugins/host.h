#pragma once

// The plugin host's checks around one action call: whether the call may start (a per-installation
// budget of concurrent calls and calls per minute), whether a remote MCP server's tool list is the
// one the manifest declares, which category a failed HTTP exchange is, and whether a result echoes
// a credential of the request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "common/json.h"
#include "plugins/contracts.h"
#include "plugins/metadata.h"

namespace quillmarsh_plugins {

class Permit;

/// A counting semaphore whose permits are only ever taken without waiting. Shared: a permit keeps
/// its semaphore alive, so a budget may replace its semaphore while old permits are still out.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> make(std::size_t permits);

  /// One permit, or none when all are out.
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(std::memory_order_acquire); }
  std::size_t permits() const { return permits_; }

 private:
  explicit Semaphore(std::size_t permits) : permits_(permits), available_(permits) {}
  friend class Permit;
  void release() { available_.fetch_add(1, std::memory_order_acq_rel); }

  const std::size_t permits_;
  std::atomic<std::size_t> available_;
};

/// One taken permit; gives it back when released or destroyed. Movable between threads.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  /// Whether this holds a permit.
  explicit operator bool() const { return semaphore_ != nullptr; }
  void release() {
    if (semaphore_) std::exchange(semaphore_, nullptr)->release();
  }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> s) : semaphore_(std::move(s)) {}
  std::shared_ptr<Semaphore> semaphore_;
};

/// The call budget of one installation.
struct Budget {
  std::string manifest_hash;                            ///< the hash the semaphore was made for
  std::chrono::steady_clock::time_point window_start;   ///< start of the current rate window
  std::shared_ptr<Semaphore> semaphore;                 ///< one permit per concurrent call
  std::uint64_t permits = 0;                            ///< "maxConcurrent" it was made with
  std::uint32_t requests = 0;                           ///< calls admitted in the window
};

class PluginHost {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxBudgets = 512;

  /// `now` is the monotonic clock of the rate windows (tests inject their own).
  explicit PluginHost(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  /// Takes a permit of the installation's budget (made on its first call, keyed by its "id"):
  /// `Busy` when 512 budgets exist and this is a new installation, when the manifest hash
  /// changed while a permit of the old one is out, or when no permit is free; `RateLimited` when
  /// "requestsPerMinute" calls were admitted since the window started (a window lasts until 60
  /// whole seconds have passed). Refused calls are not counted. After an exception left these
  /// steps (the clock, an allocation), the budgets are poisoned and every call is `Unavailable`.
  std::expected<Permit, Error> admit(const PluginInstallation& installation, const PluginManifest& manifest);

  /// The number of budgets kept (they are never removed).
  std::size_t budgets() const;

 private:
  std::expected<Permit, Error> admit_locked(const PluginInstallation& installation, const PluginManifest& manifest);

  Clock now_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, Budget, std::less<>> budgets_;
};

/// Checks the result of a remote MCP server's "tools/list" against the manifest: `ReviewRequired`
/// for a "nextCursor", another number of tools than of actions, a tool no action names by
/// "mcpTool", or one whose input schema, description or output schema differ or that carries
/// "annotations"; `Protocol` when "tools" is no array or a name is not a string or repeats;
/// `InvalidManifest` when a tool's input schema is not one an action may have. Schemas compare as
/// JSON values: object member order does not matter, and an integer never equals a float.
std::expected<void, Error> review_tools(const PluginManifest& manifest, const common::json::Value& result);

/// Whether two JSON values are equal with objects compared regardless of member order; numbers
/// compare by kind (10 differs from 10.0).
bool same_json(const common::json::Value& a, const common::json::Value& b);

/// `Timeout` for a time-out of the HTTP exchange (Beast's or Asio's), else `Unavailable`.
Error network_error(const boost::system::error_code& error);

namespace detail {
/// Called with each secret buffer just before its memory is freed (after it was wiped); tests
/// install one to see the wipe. Null: none.
using SecretReleaseObserver = void (*)(const unsigned char* bytes, std::size_t size);
void set_secret_release_observer(SecretReleaseObserver observer);
void release_secret_memory(unsigned char* bytes, std::size_t size);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    release_secret_memory(reinterpret_cast<unsigned char*>(p), n * sizeof(T));
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) = default;
};
}  // namespace detail

/// A secret held in memory that is overwritten with zeros when released. It has no small-buffer
/// form, so its bytes never live inside the object itself.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) { append(bytes); }
  void append(std::string_view bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void push_back(char c) { bytes_.push_back(c); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::vector<char, detail::WipingAllocator<char>> bytes_;
};

/// The credential values of a request, in order.
using CredentialList = std::vector<Secret>;

/// One request header: a name and a value.
using Header = std::pair<std::string, std::string>;

/// The secrets of the request's headers "authorization" and then "x-api-key" (the first of each;
/// names match regardless of letter case): for each usable value, the value (less a leading
/// "Bearer "), its standard base64 form with padding, its URL-safe base64 form without padding and
/// its form-encoded form. A value that is empty (also after "Bearer "), or holds a byte other than
/// a tab or 0x20 to 0x7E, adds nothing. So 0, 4 or 8 secrets.
CredentialList reflected_credentials(std::span<const Header> headers);

/// Whether some secret occurs, as bytes, in a string, a number's JSON text or an object key
/// anywhere in `value`. Nothing reflects an empty list.
bool reflects(const common::json::Value& value, const CredentialList& credentials);

}  // namespace quillmarsh_plugins
