/*
 * Carries out one plugin action call, from the first check to the vetted result.
 * PluginHost::invoke() compares the request with its manifest and installation, takes a permit
 * from the installation's budget through admit(), and runs host::exchange() under a single time
 * limit. exchange() picks the REST, remote MCP or builtin path by manifest type, and what that
 * path produces leaves only through vet_output(), which applies the size limit, the output schema
 * and the search for echoed credentials. The budgets and the builtin adapter share one mutex,
 * which is held for short steps only and not while a call waits on the network.
 */
#include "plugins/host.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <functional>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "client/async.h"
#include "common/unicode.h"
#include "plugins/manifest.h"

namespace quillmarsh_plugins {

namespace json = common::json;

// try_acquire() calls shared_from_this(), which works only on an object that a shared_ptr already
// owns, so semaphores are made here rather than on the stack or as plain members.
std::shared_ptr<Semaphore> Semaphore::make(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

// Takes a permit without waiting, or returns none when all are out. A failed exchange reloads
// `have` with the current count, so the loop retries on fresh data and stops at 0; the count
// therefore cannot wrap below zero when several threads compete.
std::optional<Permit> Semaphore::try_acquire() {
  std::size_t have = available_.load(std::memory_order_acquire);
  while (have > 0) {
    if (available_.compare_exchange_weak(have, have - 1, std::memory_order_acq_rel)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

std::size_t PluginHost::budgets() const {
  std::lock_guard lock(mutex_);
  return budgets_.size();
}

// Serializes all admissions on the mutex. After an exception has set the flag, later calls that
// see it get Unavailable instead of working on a budget in an unknown state. The exception itself
// is passed on; invoke() turns it into Unavailable too.
std::expected<Permit, Error> PluginHost::admit(const PluginInstallation& installation,
                                               const PluginManifest& manifest) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(Error::Unavailable);
  try {
    return admit_locked(installation, manifest);
  } catch (...) {
    // A std::mutex does not remember a holder that failed: the flag does, since the budget may
    // have been left half changed.
    poisoned_ = true;
    throw;
  }
}

// The caller must hold mutex_. The budget is keyed by installation id, so two installations of the
// same plugin do not share limits. The concurrency permit is taken first and the rate is counted
// second, so a call refused as Busy uses up none of the minute's requests.
std::expected<Permit, Error> PluginHost::admit_locked(const PluginInstallation& installation,
                                                      const PluginManifest& manifest) {
  const std::uint64_t max_concurrent = manifest.runtime.max_concurrent;
  auto it = budgets_.find(installation.id);
  if (it == budgets_.end()) {
    // The cap applies to new installations only; one that already has a budget is still admitted
    // when the map is full.
    if (budgets_.size() >= kMaxBudgets) return std::unexpected(Error::Busy);
    Budget fresh{installation.manifest_hash, now_(), Semaphore::make(max_concurrent), max_concurrent, 0};
    it = budgets_.emplace(installation.id, std::move(fresh)).first;
  }
  Budget& budget = it->second;
  // A changed manifest hash means the limits may have changed, so the semaphore is rebuilt. That
  // waits until every permit is back: with 4 permits and 3 available, one call still runs under
  // the old manifest and the new one gets Busy. Otherwise old and new calls together could exceed
  // the limit. The window start and request count carry over, so a new manifest does not reset the
  // rate.
  if (budget.manifest_hash != installation.manifest_hash) {
    if (budget.semaphore->available() != budget.permits) return std::unexpected(Error::Busy);
    budget.semaphore = Semaphore::make(max_concurrent);
    budget.permits = max_concurrent;
    budget.manifest_hash = installation.manifest_hash;
  }
  // A manifest with max_concurrent 0 yields a semaphore without permits, so its calls end here as
  // Busy.
  std::optional<Permit> permit = budget.semaphore->try_acquire();
  if (!permit) return std::unexpected(Error::Busy);
  const auto now = now_();
  // A fixed window, not a sliding one: it restarts at the first admission 60 or more whole seconds
  // after its start. With a limit of 2 and a window starting at 0 s, calls at 0 s and 10 s pass,
  // one at 20 s is RateLimited, and one at 60 s opens a new window with the count at 1.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - budget.window_start) >= std::chrono::seconds(60)) {
    budget.window_start = now;
    budget.requests = 0;
  }
  if (budget.requests < manifest.runtime.requests_per_minute) {
    ++budget.requests;
    return std::move(*permit);
  }
  // The refused call will not run, so its concurrency slot goes back at once.
  permit->release();
  return std::unexpected(Error::RateLimited);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Object members ordered by key (stable, so repeated keys keep their order).
std::vector<const json::Member*> sorted_members(const json::Value& v) {
  // The pointers refer into `v`, which must stay unchanged while the result is in use.
  std::vector<const json::Member*> out;
  out.reserve(v.size());
  for (const json::Member& m : v.as_object()) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  return out;
}

}  // namespace

// Compares two JSON values regardless of the member order of objects: {"a":1,"b":2} equals
// {"b":2,"a":1}, while [1,2] and [2,1] differ. Pairs still to compare wait in a list instead of on
// the call stack, so deeply nested values cannot exhaust the stack.
bool same_json(const json::Value& a, const json::Value& b) {
  std::vector<std::pair<const json::Value*, const json::Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->is_object() && y->is_object()) {
      // Equal sizes are checked first because the loop below indexes both sorted lists by the
      // length of the first.
      if (x->size() != y->size()) return false;
      auto xs = sorted_members(*x);
      auto ys = sorted_members(*y);
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (xs[i]->first != ys[i]->first) return false;
        work.push_back({&xs[i]->second, &ys[i]->second});
      }
    } else if (x->is_array() && y->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) work.push_back({&x->as_array()[i], &y->as_array()[i]});
    } else if (!(*x == *y)) {  // scalars (kind-strict), or containers of different kinds
      return false;
    }
  }
  return true;
}

// Compares the server's tool list with the actions in the manifest. ReviewRequired means the
// server offers something other than what the manifest describes; Protocol means the answer is
// malformed.
std::expected<void, Error> review_tools(const PluginManifest& manifest, const json::Value& result) {
  // A cursor announces further pages, so this list would not be the whole set; its mere presence
  // is refused.
  if (result.find("nextCursor") != nullptr) return std::unexpected(Error::ReviewRequired);
  const json::Value* tools = result.find("tools");
  if (tools == nullptr || !tools->is_array()) return std::unexpected(Error::Protocol);
  // Equal counts, distinct tool names and a matching action for each tool together prove that
  // every action is covered: n different names can only match n different actions. Without this
  // check a tool missing on the server would go unnoticed.
  if (tools->size() != manifest.actions.size()) return std::unexpected(Error::ReviewRequired);
  std::set<std::string_view> seen;
  for (const json::Value& tool : tools->as_array()) {
    const json::Value* name = tool.find("name");
    if (name == nullptr || !name->is_string()) return std::unexpected(Error::Protocol);
    // A repeated name could hide a missing tool behind the right count, so the set refuses it.
    if (!seen.insert(name->as_string()).second) return std::unexpected(Error::Protocol);
    const PluginAction* action = nullptr;
    for (const PluginAction& a : manifest.actions) {
      if (a.mcp_tool && *a.mcp_tool == name->as_string()) {
        action = &a;
        break;
      }
    }
    if (action == nullptr) return std::unexpected(Error::ReviewRequired);
    const json::Value* input = tool.find("inputSchema");
    if (input == nullptr || !same_json(*input, action->input_schema)) return std::unexpected(Error::ReviewRequired);
    const json::Value* description = tool.find("description");
    if (description == nullptr || !description->is_string() || description->as_string() != action->description)
      return std::unexpected(Error::ReviewRequired);
    // Unlike the input schema and the description, the output schema may be missing from the
    // server's list; when given it must match.
    if (const json::Value* output = tool.find("outputSchema"); output && !same_json(*output, action->output_schema))
      return std::unexpected(Error::ReviewRequired);
    if (tool.find("annotations") != nullptr) return std::unexpected(Error::ReviewRequired);
    // The schema equals the manifest's own at this point, so a failure here is the manifest's
    // fault and is reported as InvalidManifest.
    if (!manifest::validate_schema(*input)) return std::unexpected(Error::InvalidManifest);
  }
  return {};
}

// Keeps timeouts apart from other transport failures, which all become Unavailable. Beast and Asio
// each have a timeout code of their own, so both are tested.
Error network_error(const boost::system::error_code& error) {
  if (error == boost::beast::error::timeout || error == boost::asio::error::timed_out) return Error::Timeout;
  return Error::Unavailable;
}

// ---------------------------------------------------------------------------------------------

namespace detail {

namespace {
// One observer for the whole process; atomic, since secrets can be released on any thread while it
// is being set.
std::atomic<SecretReleaseObserver> release_observer{nullptr};
}

void set_secret_release_observer(SecretReleaseObserver observer) { release_observer.store(observer); }

// The order matters: the bytes are wiped, then the observer sees the wiped memory, and only then
// is it freed. OPENSSL_cleanse is used because a plain memset just before a free may be optimized
// away. The memory must come from the global operator new.
void release_secret_memory(unsigned char* bytes, std::size_t size) {
  OPENSSL_cleanse(bytes, size);
  if (SecretReleaseObserver observer = release_observer.load()) observer(bytes, size);
  ::operator delete(bytes);
}

}  // namespace detail

namespace {

// The first value of a header, its name matched regardless of ASCII letter case.
const std::string* first_header(std::span<const Header> headers, std::string_view name) {
  // Only the header's own letters are lowered, so `name` must be given in lower case. The length
  // test first keeps the index within both strings.
  for (const Header& h : headers) {
    if (h.first.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = h.first[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return &h.second;
  }
  return nullptr;
}

// Accepts the tab and 0x20 to 0x7E. An empty text passes, so callers that need a value must test
// for that themselves.
bool header_text(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Standard base64 with padding, written straight into secret memory.
Secret base64(std::string_view bytes) {
  Secret out;
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  const std::size_t size = 4 * ((bytes.size() + 2) / 3);
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; the result is cut to
  // `size` so that the NUL does not become part of the text to search for. The temporary buffer
  // uses the wiping allocator because it holds the secret too.
  std::vector<unsigned char, detail::WipingAllocator<unsigned char>> buffer(size + 1);
  EVP_EncodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.append(std::string_view(reinterpret_cast<const char*>(buffer.data()), size));
  return out;
}

// The URL-safe alphabet ("-" and "_") without padding.
Secret base64url(const Secret& standard) {
  Secret out;
  out.reserve(standard.size());
  for (char c : standard.view()) {
    // Padding stands only at the end, so the first "=" ends the text: "+/8=" becomes "-_8".
    if (c == '=') break;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, a blank as "+", every
// other byte as %XX in upper case.
Secret form_encoded(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  Secret out;
  // Three characters per byte is the worst case, so the secret does not have to move to a larger
  // buffer while it is built.
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high and low half of the byte each give one digit: "/" is 0x2F and becomes "%2F", so
      // "a b/c" is written as "a+b%2Fc".
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace

// Lists the forms in which a credential sent in a request could come back in an answer: as it is,
// in both base64 alphabets and form-encoded. reflects() later searches for them.
CredentialList reflected_credentials(std::span<const Header> headers) {
  CredentialList out;
  for (std::string_view name : {std::string_view("authorization"), std::string_view("x-api-key")}) {
    const std::string* found = first_header(headers, name);
    if (found == nullptr || found->empty() || !header_text(*found)) continue;
    std::string_view value = *found;
    // The scheme word is dropped so that an answer repeating the token alone is still found;
    // "Bearer abc" is searched for as "abc".
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    // An empty entry would match every non-empty text and so make reflects() refuse ordinary
    // answers.
    if (value.empty()) continue;
    // Two headers with four forms each give at most 8 entries, so the list does not reallocate
    // while it fills.
    out.reserve(8);
    out.emplace_back(value);
    out.push_back(base64(value));
    // back() is the standard base64 text added on the line above, so these two steps must stay
    // together and in this order.
    out.push_back(base64url(out.back()));
    out.push_back(form_encoded(value));
  }
  return out;
}

namespace {

// A plain substring search on bytes, sensitive to letter case. A needle longer than the text
// cannot match and is skipped before the searcher's table is built.
bool holds_secret(std::string_view text, const CredentialList& credentials) {
  for (const Secret& s : credentials) {
    const std::string_view needle = s.view();
    if (needle.size() > text.size()) continue;
    if (std::search(text.begin(), text.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
        text.end())
      return true;
  }
  return false;
}

}  // namespace

// Tells whether any string, member name or number in the value contains one of the credential
// forms. It walks with its own work list, so nesting depth does not use the call stack.
bool reflects(const json::Value& value, const CredentialList& credentials) {
  if (credentials.empty()) return false;
  std::vector<const json::Value*> work{&value};
  std::string number;
  while (!work.empty()) {
    const json::Value* v = work.back();
    work.pop_back();
    switch (v->kind()) {
      case json::Kind::String:
        if (holds_secret(v->as_string(), credentials)) return true;
        break;
      case json::Kind::Int:
      case json::Kind::UInt:
      case json::Kind::Float:
        // A credential made of digits can come back as a JSON number, so numbers are searched in
        // their written form: "12345" is found in 9123450.
        number.clear();
        json::write_compact(number, *v);
        if (holds_secret(number, credentials)) return true;
        break;
      case json::Kind::Array:
        // The list is taken from its end, so pushing children in reverse visits them in document
        // order.
        for (auto it = v->as_array().rbegin(); it != v->as_array().rend(); ++it) work.push_back(&*it);
        break;
      case json::Kind::Object:
        for (const json::Member& m : v->as_object())
          if (holds_secret(m.first, credentials)) return true;
        for (auto it = v->as_object().rbegin(); it != v->as_object().rend(); ++it) work.push_back(&it->second);
        break;
      default:
        break;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// One call.

void PluginHost::set_adapter(std::shared_ptr<host::BuiltinAdapter> adapter) {
  std::lock_guard lock(mutex_);
  adapter_ = std::move(adapter);
}

std::shared_ptr<host::BuiltinAdapter> PluginHost::adapter() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the pointer, so a running call keeps its adapter alive even if set_adapter()
  // replaces it meanwhile.
  return adapter_;
}

boost::asio::awaitable<std::expected<json::Value, Error>> PluginHost::invoke(PluginInstallation installation,
                                                                             PluginManifest manifest,
                                                                             std::string action_id, json::Value input,
                                                                             PluginFlags flags) {
  using Result = std::expected<json::Value, Error>;
  // The parameters are taken by value, so they live in the coroutine's frame across every
  // suspension; `action` points into that copy of the manifest.
  const PluginAction* action = nullptr;
  for (const PluginAction& a : manifest.actions) {
    if (a.id == action_id) {
      action = &a;
      break;
    }
  }
  if (action == nullptr) co_return Result(std::unexpected(Error::NotFound));
  if (!manifest.credentials.empty()) co_return Result(std::unexpected(Error::CredentialsUnavailable));
  if (manifest.type != PluginType::Rest || action->effect != Effect::Read || !action->http)
    co_return Result(std::unexpected(Error::Unauthorized));
  if (!flags.framework_enabled || !installation.enabled || installation.uninstalled)
    co_return Result(std::unexpected(Error::Disabled));
  if (installation.contract_version != 1) co_return Result(std::unexpected(Error::Conflict));
  // The hash is computed from the manifest at hand and compared with the one recorded at
  // installation, so a manifest altered in any hashed field since then ends as Conflict. Id and
  // version are compared as well, because the installation stores them separately.
  auto hash = manifest::manifest_hash(manifest);
  if (!hash) co_return Result(std::unexpected(hash.error()));
  if (*hash != installation.manifest_hash || manifest.id != installation.plugin_id ||
      manifest.version != installation.plugin_version)
    co_return Result(std::unexpected(Error::Conflict));
  // The writer cannot fail on a value read from JSON; a string that is not UTF-8 (only code can
  // build one) is refused here as unwritable.
  const std::string written = json::write_canonical(input);
  if (!common::unicode::valid_utf8(written)) co_return Result(std::unexpected(Error::InvalidInput));
  // The limit counts the canonical text, not the text the caller once sent: {"a": 1} counts as the
  // 7 bytes of {"a":1}.
  if (written.size() > manifest.runtime.max_input_bytes) co_return Result(std::unexpected(Error::Oversized));
  if (auto valid = manifest::validate_data(action->input_schema, input, Error::InvalidInput); !valid)
    co_return Result(std::unexpected(valid.error()));

  // No credential is ever put on a request in this build: the map stays empty, so does the list.
  const host::HeaderMap credentials;
  // An empty list makes reflects() return false at once.
  const CredentialList secrets = reflected_credentials(credentials);

  // Declared outside the try so that the permit outlives it, with an error as its starting value.
  // Admission comes after all the checks above, so an invalid call uses neither a slot nor a
  // request of the minute.
  std::expected<Permit, Error> permit = std::unexpected(Error::Unavailable);
  try {
    permit = admit(installation, manifest);
  } catch (...) {
    co_return Result(std::unexpected(Error::Unavailable));
  }
  if (!permit) co_return Result(std::unexpected(permit.error()));

  // One total limit covers the whole exchange: connecting, every request of a multi-step protocol
  // and reading the answers.
  const auto limit = network::timeouts(manifest.runtime.timeout_ms).total;
  std::shared_ptr<host::BuiltinAdapter> builtin = adapter();
  // exchange() holds references to locals of this coroutine, so it has to be awaited before
  // invoke() returns.
  auto exchanged = host::exchange(manifest, *action, input, flags, std::move(builtin), credentials, secrets);
  std::optional<Result> outcome = co_await client::async::with_timeout(
      std::move(exchanged), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  // The slot is held until the exchange has ended or timed out, and given back before the outcome
  // is examined so that each path below has released it.
  permit->release();
  if (!outcome) co_return Result(std::unexpected(Error::Timeout));
  co_return std::move(*outcome);
}

namespace host {

namespace {

using Result = Outcome;

// The characters HTTP allows in a token, that is in a method or a header name. Blanks, colons and
// line breaks are not among them.
bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header names are equal regardless of ASCII letter case; here both sides are lowered, so neither
// has to be in lower case.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Visible ASCII in the header sense: 0x20 to 0x7E, and the tab.
bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Any parse failure becomes an empty result, which the callers report as InvalidOutput.
std::optional<json::Value> parse_body(std::string_view text) {
  json::ParseOptions options;
  options.keep_source = false;
  // A plugin's answer is a free value: one member per key, so that the output schema judges,
  // and the agent is shown, the same members.
  options.one_member_per_key = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool json_media(std::string_view media) {
  // The two affixes have 12 and 5 characters, so a size above 17 demands something between them:
  // "application/problem+json" passes, "application/+json" does not. The comparison expects lower
  // case, which response_http() provides.
  return media == "application/json" ||
         (media.starts_with("application/") && media.ends_with("+json") && media.size() > 17);
}

network::HttpRequest json_post(const HeaderMap& credentials, const json::Value& body) {
  network::HttpRequest request;
  request.method = "POST";
  request.headers = credentials;
  // The MCP transport over HTTP asks clients to accept both types. rpc() still takes only a JSON
  // answer, since response_json() refuses an event stream.
  request.headers.emplace_back("accept", "application/json, text/event-stream");
  request.headers.emplace_back("content-type", "application/json");
  request.body = json::write_canonical(body);
  return request;
}

}  // namespace

// Cuts off parameters and surrounding blanks: "text/html ; charset=utf-8" gives "text/html".
// Letter case is kept, and a value with control or non-ASCII bytes gives an empty string, which
// matches no media type.
std::string media_type(std::string_view content_type) {
  if (!visible(content_type)) return {};
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return std::string(t);
}

// The last gate for the output of all plugin types. Size is measured on the canonical text, as for
// the input, so blanks in the server's answer do not count. An output that contains a credential
// is refused whole, not masked.
Outcome vet_output(const PluginAction& action, json::Value output, const CredentialList& secrets) {
  const std::string written = json::write_canonical(output);
  if (!common::unicode::valid_utf8(written)) return std::unexpected(Error::InvalidOutput);
  if (written.size() > action.max_response_bytes) return std::unexpected(Error::Oversized);
  if (auto valid = manifest::validate_data(action.output_schema, output, Error::InvalidOutput); !valid)
    return std::unexpected(valid.error());
  if (reflects(output, secrets)) return std::unexpected(Error::InvalidOutput);
  return output;
}

boost::asio::awaitable<Outcome> exchange(const PluginManifest& manifest, const PluginAction& action,
                                         const json::Value& input, const PluginFlags& flags,
                                         std::shared_ptr<BuiltinAdapter> adapter, const HeaderMap& credentials,
                                         const CredentialList& secrets) {
  // Starting from an error means that a type value outside the switch ends as Disabled.
  Result produced = std::unexpected(Error::Disabled);
  switch (manifest.type) {
    case PluginType::Rest:
      if (!flags.rest_enabled) co_return Result(std::unexpected(Error::Disabled));
      produced = co_await rest(manifest, action, input, credentials);
      break;
    case PluginType::RemoteMcp:
      if (!flags.remote_mcp_enabled) co_return Result(std::unexpected(Error::Disabled));
      produced = co_await remote_mcp(manifest, action, input, credentials);
      break;
    case PluginType::Builtin: {
      // A builtin handler has no parameter for credentials, so a call that carries some is refused
      // rather than run without them.
      if (!adapter || !adapter->handles(manifest.id, manifest.version) || !credentials.empty())
        co_return Result(std::unexpected(Error::Disabled));
      // The handler gets copies of its own, so it does not depend on the lifetime of the caller's
      // action and input.
      PluginAction copy = action;
      json::Value arguments = input;
      auto running = adapter->run(std::move(copy), std::move(arguments));
      produced = co_await std::move(running);
      break;
    }
  }
  if (!produced) co_return produced;
  co_return vet_output(action, std::move(*produced), secrets);
}

// Builds everything of the request except its URL. Bad method or header text is the manifest's
// fault (InvalidManifest); a missing body property is the caller's (InvalidInput).
std::expected<network::HttpRequest, Error> rest_request(const HttpOperation& http, const json::Value& input,
                                                        const HeaderMap& credentials) {
  if (http.method.empty() || !std::all_of(http.method.begin(), http.method.end(), tchar))
    return std::unexpected(Error::InvalidManifest);
  network::HttpRequest request;
  request.method = http.method;
  request.headers = credentials;
  request.headers.emplace_back("accept", "application/json");
  bool content_type = false;
  for (const auto& [name, value] : http.headers) {
    // A line break or another control byte would let a fixed value write headers of its own.
    if (name.empty() || !std::all_of(name.begin(), name.end(), tchar) || !visible(value))
      return std::unexpected(Error::InvalidManifest);
    request.headers.emplace_back(name, value);
    content_type = content_type || same_name(name, "content-type");
  }
  const json::Value* body = nullptr;
  // A null `body` means none is sent. Without a body rule, POST sends the whole input and GET
  // sends nothing; mode "none" matches neither branch, so even a POST then goes out without a
  // body; mode "json" sends just the named property.
  if (!http.body) {
    if (http.method != "GET" && http.method != "HEAD") body = &input;
  } else if (const auto* parameter = std::get_if<HttpBodyJson>(&http.body->base())) {
    if (!input.is_object()) return std::unexpected(Error::InvalidInput);
    body = input.find(parameter->parameter);
    if (body == nullptr) return std::unexpected(Error::InvalidInput);
  }
  if (body != nullptr) {
    request.body = json::write_canonical(*body);
    // The default type is added only when the manifest's fixed headers name none, in any letter
    // case, so that the request does not carry two.
    if (!content_type) request.headers.emplace_back("content-type", "application/json");
  }
  return request;
}

// Accepts only a 2xx answer with a JSON media type. A 204 without a content type therefore ends as
// InvalidOutput.
boost::asio::awaitable<Outcome> response_json(network::HttpResponse& response, std::uint64_t limit) {
  const unsigned status = response.status();
  if (status == 401 || status == 403) co_return Result(std::unexpected(Error::AuthenticationFailed));
  if (status == 429) co_return Result(std::unexpected(Error::RateLimited));
  if (status < 200 || status > 299) co_return Result(std::unexpected(Error::Unavailable));
  const auto content_type = response.header("content-type");
  if (!content_type || media_type(*content_type) != "application/json")
    co_return Result(std::unexpected(Error::InvalidOutput));
  // A declared length above the limit is refused before any body is read; read_body() applies the
  // limit again for answers that declare none or a wrong one.
  if (auto declared = response.content_length(); declared && *declared > limit)
    co_return Result(std::unexpected(Error::Oversized));
  auto body = co_await response.read_body(limit);
  if (!body) {
    co_return Result(
        std::unexpected(body.error().fault == network::BodyFault::Oversized ? Error::Oversized : Error::Unavailable));
  }
  auto parsed = parse_body(*body);
  if (!parsed) co_return Result(std::unexpected(Error::InvalidOutput));
  co_return Result(std::move(*parsed));
}

// Returns the answer as a record of status, headers and body. The status is data here, so a 404 or
// 500 is a result and not an error, unlike in response_json().
boost::asio::awaitable<Outcome> response_http(network::HttpResponse& response, std::string_view method,
                                              std::uint64_t limit) {
  json::Object headers;
  std::size_t total = 0;
  for (std::string_view name : kKeptHeaders) {
    const auto value = response.header(name);
    if (!value) continue;
    if (!visible(*value)) co_return Result(std::unexpected(Error::InvalidOutput));
    // Names count towards the total as well as values; each value also has a limit of its own.
    total += name.size() + value->size();
    if (value->size() > kKeptValueLimit || total > kKeptHeadersLimit)
      co_return Result(std::unexpected(Error::Oversized));
    headers.emplace_back(std::string(name), json::Value(std::string(*value)));
  }
  const auto content_type = response.header("content-type");
  const std::string media = content_type ? lower(media_type(*content_type)) : std::string();
  const unsigned status = response.status();
  json::Value body;
  // Answers to HEAD and those with status 204 or 205 carry no body. The length check must stay
  // inside this branch, because a HEAD answer may declare the length a GET would have had.
  if (method != "HEAD" && status != 204 && status != 205) {
    if (auto declared = response.content_length(); declared && *declared > limit)
      co_return Result(std::unexpected(Error::Oversized));
    auto read = co_await response.read_body(limit);
    if (!read) {
      co_return Result(std::unexpected(read.error().fault == network::BodyFault::Oversized
                                           ? Error::Oversized
                                           : network_error(read.error().error)));
    }
    if (!read->empty()) {
      // JSON media is parsed and must be valid; other text is passed on as one string, and bytes
      // that are not UTF-8 are refused since a JSON string cannot hold them.
      if (json_media(media)) {
        auto parsed = parse_body(*read);
        if (!parsed) co_return Result(std::unexpected(Error::InvalidOutput));
        body = std::move(*parsed);
      } else if (common::unicode::valid_utf8(*read)) {
        body = json::Value(std::move(*read));
      } else {
        co_return Result(std::unexpected(Error::InvalidOutput));
      }
    }
  }
  json::Value record(json::Object{{"body", std::move(body)},
                                  {"headers", json::Value(std::move(headers))},
                                  {"status", json::Value(status)}});
  // The limit covers the whole record. With a limit of 1000, a text body of 1000 bytes passes the
  // read above but not this check, since the keys, the status and the quotes add to it.
  if (json::write_canonical(record).size() > limit) co_return Result(std::unexpected(Error::Oversized));
  co_return Result(std::move(record));
}

// Needs action.http to be set, which invoke() has checked before. The client is made for the very
// URL that the request is then sent to.
boost::asio::awaitable<Outcome> rest(const PluginManifest& manifest, const PluginAction& action,
                                     const json::Value& input, const HeaderMap& credentials) {
  auto url = network::rest_url(manifest, action, input);
  if (!url) co_return Result(std::unexpected(url.error()));
  auto pinning = network::pinned_client(*url, manifest.runtime.timeout_ms);
  auto client = co_await std::move(pinning);
  if (!client) co_return Result(std::unexpected(client.error()));
  auto request = rest_request(*action.http, input, credentials);
  if (!request) co_return Result(std::unexpected(request.error()));
  // The request is moved into send(), but response_http() still needs the method to recognise
  // HEAD.
  const std::string method = request->method;
  auto sending = client->send(*url, std::move(*request));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpected(network_error(response.error())));
  // An absent mode does not compare equal to Http, so it takes the JSON path.
  if (action.http->response_mode == HttpResponseMode::Http)
    co_return co_await response_http(*response, method, action.max_response_bytes);
  co_return co_await response_json(*response, action.max_response_bytes);
}

// Sends one JSON-RPC request and returns its "result" member; anything that is not a proper answer
// to this id becomes an error.
boost::asio::awaitable<Outcome> rpc(network::HttpClient& client, const common::url::Url& endpoint,
                                    const HeaderMap& credentials, std::string method, json::Value params,
                                    std::uint64_t id) {
  json::Value message(json::Object{{"id", json::Value(id)},
                                   {"jsonrpc", json::Value("2.0")},
                                   {"method", json::Value(std::move(method))},
                                   {"params", std::move(params)}});
  network::HttpRequest request = json_post(credentials, message);
  auto sending = client.send(endpoint, std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpected(network_error(response.error())));
  // A session id would have to be repeated on later requests, which this client does not do, so a
  // server that opens a session is refused.
  if (response->header("mcp-session-id")) co_return Result(std::unexpected(Error::UnsupportedVersion));
  // The answer wraps the tool's output or lists all tools, so it has a limit of its own;
  // remote_mcp() applies the action's limit to the inner text.
  auto reply = co_await response_json(*response, kRpcAnswerLimit);
  if (!reply) co_return reply;
  const json::Value* version = reply->find("jsonrpc");
  const json::Value* reply_id = reply->find("id");
  const json::Value* result = reply->find("result");
  // The id must be the same non-negative integer that was sent: "1" as a string fails. Negative
  // values are excluded before as_uint() is called. An "error" member, whatever its value, refuses
  // the answer even when a result is there.
  if (!reply->is_object() || version == nullptr || !version->is_string() || version->as_string() != "2.0" ||
      reply_id == nullptr || !reply_id->is_integer() || (reply_id->kind() == json::Kind::Int && reply_id->as_int() < 0) ||
      reply_id->as_uint() != id || reply->find("error") != nullptr || result == nullptr)
    co_return Result(std::unexpected(Error::Protocol));
  co_return Result(*result);
}

// Runs the full MCP sequence on every call: initialize, the initialized notification, the tool
// list, then the tool itself. Each step must succeed before the next is sent, and all of them use
// the same client.
boost::asio::awaitable<Outcome> remote_mcp(const PluginManifest& manifest, const PluginAction& action,
                                           const json::Value& input, const HeaderMap& credentials) {
  if (!manifest.mcp) co_return Result(std::unexpected(Error::InvalidManifest));
  auto url = network::endpoint(manifest.mcp->endpoint);
  if (!url) co_return Result(std::unexpected(url.error()));
  auto pinning = network::pinned_client(*url, manifest.runtime.timeout_ms);
  auto client = co_await std::move(pinning);
  if (!client) co_return Result(std::unexpected(client.error()));

  json::Value init_params(json::Object{
      {"protocolVersion", json::Value(manifest.mcp->protocol_version)},
      {"capabilities", json::Value::object()},
      {"clientInfo", json::Value(json::Object{{"name", json::Value("Quillmarsh Plugin Host")},
                                              {"version", json::Value("1.0.0")}})}});
  auto initializing = rpc(*client, *url, credentials, "initialize", std::move(init_params), 1);
  auto initialized = co_await std::move(initializing);
  if (!initialized) co_return initialized;
  const json::Value* version = initialized->find("protocolVersion");
  // The server may answer with another protocol version than the one offered; only the manifest's
  // exact version is accepted.
  if (version == nullptr || !version->is_string() || version->as_string() != manifest.mcp->protocol_version)
    co_return Result(std::unexpected(Error::UnsupportedVersion));

  // A notification has no id and so gets no JSON-RPC answer, which is why it does not go through
  // rpc().
  json::Value notification(
      json::Object{{"jsonrpc", json::Value("2.0")}, {"method", json::Value("notifications/initialized")}});
  network::HttpRequest notify = json_post(credentials, notification);
  auto notifying = client->send(*url, std::move(notify));
  auto noted = co_await std::move(notifying);
  if (!noted) co_return Result(std::unexpected(network_error(noted.error())));
  if (noted->status() != 202 || noted->header("mcp-session-id")) co_return Result(std::unexpected(Error::Protocol));
  // With a limit of 0 any byte of body is too much; the acknowledgement must be a 202 with nothing
  // in it.
  auto rest_of_answer = co_await noted->read_body(0);
  if (!rest_of_answer || !rest_of_answer->empty()) co_return Result(std::unexpected(Error::Protocol));

  auto listing = rpc(*client, *url, credentials, "tools/list", json::Value::object(), 2);
  auto listed = co_await std::move(listing);
  if (!listed) co_return listed;
  // This must come before the call below: the input is sent only to a server whose tools still
  // match the manifest.
  if (auto reviewed = review_tools(manifest, *listed); !reviewed) co_return Result(std::unexpected(reviewed.error()));

  json::Value call_params(json::Object{{"name", action.mcp_tool ? json::Value(*action.mcp_tool) : json::Value()},
                                       {"arguments", input}});
  auto calling = rpc(*client, *url, credentials, "tools/call", std::move(call_params), 3);
  auto called = co_await std::move(calling);
  if (!called) co_return called;
  // An absent or false "isError" passes. True, and also any value that is not a boolean, counts as
  // a failed tool.
  if (const json::Value* error = called->find("isError"); error != nullptr && !(error->is_bool() && !error->as_bool()))
    co_return Result(std::unexpected(Error::Unavailable));
  const json::Value* content = called->find("content");
  // Exactly one content item is accepted, since the action has a single output value; this also
  // makes front() below valid.
  if (content == nullptr || !content->is_array() || content->size() != 1) co_return Result(std::unexpected(Error::Protocol));
  const json::Value& item = content->as_array().front();
  const json::Value* type = item.find("type");
  const json::Value* text = item.find("text");
  if (type == nullptr || !type->is_string() || type->as_string() != "text" || text == nullptr || !text->is_string())
    co_return Result(std::unexpected(Error::Protocol));
  if (text->as_string().size() > action.max_response_bytes) co_return Result(std::unexpected(Error::Oversized));
  // The tool's text must itself be JSON: the text {"n":1} becomes an object with the member n,
  // which vet_output() then checks against the output schema. Plain prose fails to parse and ends
  // as InvalidOutput.
  auto parsed = parse_body(text->as_string());
  if (!parsed) co_return Result(std::unexpected(Error::InvalidOutput));
  co_return Result(std::move(*parsed));
}

}  // namespace host

}  // namespace quillmarsh_plugins
