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

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/json.h"
#include "common/url.h"
#include "plugins/contracts.h"
#include "plugins/metadata.h"
#include "plugins/network.h"

namespace quillmarsh_plugins {

class Permit;

namespace host {
class BuiltinAdapter;
}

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

  /// Runs one action of an installed plugin and gives its vetted output. Admission first, in
  /// this order, the first refusal being the result: the action id names one of the manifest's
  /// actions (`NotFound`); the manifest declares no credential slot (`CredentialsUnavailable`);
  /// the action is a "read" action of a "rest" plugin with an "http" operation (`Unauthorized`);
  /// the framework switch is on and the installation enabled and not uninstalled (`Disabled`);
  /// the installation's contract version is 1 and its hash, plugin id and version are the
  /// manifest's (`Conflict`, or the hash's own category); the input's compact JSON fits
  /// "maxInputBytes" (`Oversized`) and the input satisfies "inputSchema" (`InvalidInput`); the
  /// budget gives a permit (`admit`). Then the exchange (`host::exchange`) runs under the
  /// manifest's "timeoutMs": when that passes, everything still pending is dropped and the
  /// result is `Timeout`. The permit is given back whatever happens, cancellation included. The
  /// host must outlive the call.
  boost::asio::awaitable<std::expected<common::json::Value, Error>> invoke(PluginInstallation installation,
                                                                           PluginManifest manifest,
                                                                           std::string action_id,
                                                                           common::json::Value input,
                                                                           PluginFlags flags);

  /// The in-process implementation of builtin plugins; none unless one is installed here.
  void set_adapter(std::shared_ptr<host::BuiltinAdapter> adapter);
  std::shared_ptr<host::BuiltinAdapter> adapter() const;

 private:
  std::expected<Permit, Error> admit_locked(const PluginInstallation& installation, const PluginManifest& manifest);

  Clock now_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, Budget, std::less<>> budgets_;
  std::shared_ptr<host::BuiltinAdapter> adapter_;  // guarded by mutex_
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

// ---------------------------------------------------------------------------------------------
// The exchange of one admitted call, step by step. Each step gives a value or one category.

namespace host {

using Value = common::json::Value;
using Outcome = std::expected<Value, Error>;

/// The headers added to every request of a call, in order (the credential headers).
using HeaderMap = std::vector<Header>;

/// An in-process implementation of plugins of the type "builtin".
class BuiltinAdapter {
 public:
  virtual ~BuiltinAdapter() = default;
  /// Whether it implements this version of this plugin.
  virtual bool handles(std::string_view plugin_id, std::string_view plugin_version) const = 0;
  /// Runs the action on the input (which passed its schema); the output or a category.
  virtual boost::asio::awaitable<Outcome> run(PluginAction action, Value input) = 0;
};

/// The size limit of each JSON-RPC answer of a remote MCP server.
inline constexpr std::uint64_t kRpcAnswerLimit = 1024 * 1024;
/// The limits of the headers an "http" result keeps: each value, and names plus values together.
inline constexpr std::size_t kKeptValueLimit = 1024;
inline constexpr std::size_t kKeptHeadersLimit = 8192;
/// The headers an "http" result keeps, in this order.
inline constexpr std::string_view kKeptHeaders[] = {"content-type", "content-length", "etag", "last-modified",
                                                    "retry-after", "allow", "location"};

/// Dispatch on the manifest's type, then the output's vetting: "rest" needs the REST switch,
/// "remote_mcp" the remote-MCP switch, "builtin" an adapter that handles the plugin's id and
/// version and no credential headers; otherwise `Disabled`.
boost::asio::awaitable<Outcome> exchange(const PluginManifest& manifest, const PluginAction& action,
                                         const Value& input, const PluginFlags& flags,
                                         std::shared_ptr<BuiltinAdapter> adapter, const HeaderMap& credentials,
                                         const CredentialList& secrets);

/// The request of a REST action, without its URL: the method (any HTTP token, else
/// `InvalidManifest`), the credential headers, "accept: application/json", the manifest's
/// headers in name order, and the body: none for {"mode":"none"}; without a body rule, the whole
/// input except for "GET" and "HEAD"; for {"mode":"json"}, the input's member (else
/// `InvalidInput`). A JSON body is compact with sorted keys and adds "content-type:
/// application/json" unless the manifest sets a content type.
std::expected<network::HttpRequest, Error> rest_request(const HttpOperation& http, const Value& input,
                                                        const HeaderMap& credentials);

/// A REST action's exchange: its URL (`rest_url`), the pinned client, the request, and the answer
/// read by the response mode ("http": `response_http`, else `response_json`). Transport
/// failures through `network_error`.
boost::asio::awaitable<Outcome> rest(const PluginManifest& manifest, const PluginAction& action, const Value& input,
                                     const HeaderMap& credentials);

/// A JSON answer: 401 and 403 `AuthenticationFailed`, 429 `RateLimited`, any other status
/// outside 2xx `Unavailable` (the body unread); the media type exactly "application/json"
/// (parameters after ";" aside; else `InvalidOutput`); a declared length or a body above `limit`
/// `Oversized`; a failed read `Unavailable`; a body that is not JSON `InvalidOutput`.
boost::asio::awaitable<Outcome> response_json(network::HttpResponse& response, std::uint64_t limit);

/// An answer as a record {"body", "headers", "status"} of any status: the kept headers (a value
/// not of visible ASCII `InvalidOutput`, above the limits `Oversized`); a null body for "HEAD",
/// 204 and 205, else the body (above `limit` `Oversized`) parsed as JSON for a JSON media type,
/// else as text (not UTF-8: `InvalidOutput`); the whole record within `limit`.
boost::asio::awaitable<Outcome> response_http(network::HttpResponse& response, std::string_view method,
                                              std::uint64_t limit);

/// One JSON-RPC request to a remote MCP server and its "result": an answer with a session id is
/// `UnsupportedVersion`; the answer is read as JSON within `kRpcAnswerLimit`; a reply that is not
/// "2.0", has another id, has an "error" or has no "result" is `Protocol`.
boost::asio::awaitable<Outcome> rpc(network::HttpClient& client, const common::url::Url& endpoint,
                                    const HeaderMap& credentials, std::string method, Value params, std::uint64_t id);

/// A remote MCP action: "initialize" (the protocol version must be the manifest's, else
/// `UnsupportedVersion`), the "initialized" notification (answered 202 with no body and no
/// session, else `Protocol`), "tools/list" reviewed against the manifest, then "tools/call" of the
/// action's tool, whose one text item is the output (`Unavailable` for an error result,
/// `Protocol` for another shape, `Oversized` above "maxResponseBytes", `InvalidOutput` when the
/// text is not JSON).
boost::asio::awaitable<Outcome> remote_mcp(const PluginManifest& manifest, const PluginAction& action,
                                           const Value& input, const HeaderMap& credentials);

/// The output's vetting: its compact JSON within "maxResponseBytes" (`Oversized`), the output
/// schema satisfied and no secret inside it (`InvalidOutput`).
Outcome vet_output(const PluginAction& action, Value output, const CredentialList& secrets);

/// The media type of a "content-type" value: the text before the first ";", blanks trimmed;
/// empty when the value holds a byte other than a tab or 0x20 to 0x7E.
std::string media_type(std::string_view content_type);

}  // namespace host

}  // namespace quillmarsh_plugins
