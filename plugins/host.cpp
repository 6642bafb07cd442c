#include "plugins/host.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <functional>
#include <set>

#include "plugins/manifest.h"

namespace quillmarsh_plugins {

namespace json = common::json;

std::shared_ptr<Semaphore> Semaphore::make(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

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

std::expected<Permit, Error> PluginHost::admit_locked(const PluginInstallation& installation,
                                                      const PluginManifest& manifest) {
  const std::uint64_t max_concurrent = manifest.runtime.max_concurrent;
  auto it = budgets_.find(installation.id);
  if (it == budgets_.end()) {
    if (budgets_.size() >= kMaxBudgets) return std::unexpected(Error::Busy);
    Budget fresh{installation.manifest_hash, now_(), Semaphore::make(max_concurrent), max_concurrent, 0};
    it = budgets_.emplace(installation.id, std::move(fresh)).first;
  }
  Budget& budget = it->second;
  if (budget.manifest_hash != installation.manifest_hash) {
    if (budget.semaphore->available() != budget.permits) return std::unexpected(Error::Busy);
    budget.semaphore = Semaphore::make(max_concurrent);
    budget.permits = max_concurrent;
    budget.manifest_hash = installation.manifest_hash;
  }
  std::optional<Permit> permit = budget.semaphore->try_acquire();
  if (!permit) return std::unexpected(Error::Busy);
  const auto now = now_();
  if (std::chrono::duration_cast<std::chrono::seconds>(now - budget.window_start) >= std::chrono::seconds(60)) {
    budget.window_start = now;
    budget.requests = 0;
  }
  if (budget.requests < manifest.runtime.requests_per_minute) {
    ++budget.requests;
    return std::move(*permit);
  }
  permit->release();
  return std::unexpected(Error::RateLimited);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Object members ordered by key (stable, so repeated keys keep their order).
std::vector<const json::Member*> sorted_members(const json::Value& v) {
  std::vector<const json::Member*> out;
  out.reserve(v.size());
  for (const json::Member& m : v.as_object()) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  return out;
}

}  // namespace

bool same_json(const json::Value& a, const json::Value& b) {
  std::vector<std::pair<const json::Value*, const json::Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->is_object() && y->is_object()) {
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

std::expected<void, Error> review_tools(const PluginManifest& manifest, const json::Value& result) {
  if (result.find("nextCursor") != nullptr) return std::unexpected(Error::ReviewRequired);
  const json::Value* tools = result.find("tools");
  if (tools == nullptr || !tools->is_array()) return std::unexpected(Error::Protocol);
  if (tools->size() != manifest.actions.size()) return std::unexpected(Error::ReviewRequired);
  std::set<std::string_view> seen;
  for (const json::Value& tool : tools->as_array()) {
    const json::Value* name = tool.find("name");
    if (name == nullptr || !name->is_string()) return std::unexpected(Error::Protocol);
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
    if (const json::Value* output = tool.find("outputSchema"); output && !same_json(*output, action->output_schema))
      return std::unexpected(Error::ReviewRequired);
    if (tool.find("annotations") != nullptr) return std::unexpected(Error::ReviewRequired);
    if (!manifest::validate_schema(*input)) return std::unexpected(Error::InvalidManifest);
  }
  return {};
}

Error network_error(const boost::system::error_code& error) {
  if (error == boost::beast::error::timeout || error == boost::asio::error::timed_out) return Error::Timeout;
  return Error::Unavailable;
}

// ---------------------------------------------------------------------------------------------

namespace detail {

namespace {
std::atomic<SecretReleaseObserver> release_observer{nullptr};
}

void set_secret_release_observer(SecretReleaseObserver observer) { release_observer.store(observer); }

void release_secret_memory(unsigned char* bytes, std::size_t size) {
  OPENSSL_cleanse(bytes, size);
  if (SecretReleaseObserver observer = release_observer.load()) observer(bytes, size);
  ::operator delete(bytes);
}

}  // namespace detail

namespace {

// The first value of a header, its name matched regardless of ASCII letter case.
const std::string* first_header(std::span<const Header> headers, std::string_view name) {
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
  const std::size_t size = 4 * ((bytes.size() + 2) / 3);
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
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace

CredentialList reflected_credentials(std::span<const Header> headers) {
  CredentialList out;
  for (std::string_view name : {std::string_view("authorization"), std::string_view("x-api-key")}) {
    const std::string* found = first_header(headers, name);
    if (found == nullptr || found->empty() || !header_text(*found)) continue;
    std::string_view value = *found;
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    if (value.empty()) continue;
    out.reserve(8);
    out.emplace_back(value);
    out.push_back(base64(value));
    out.push_back(base64url(out.back()));
    out.push_back(form_encoded(value));
  }
  return out;
}

namespace {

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
        number.clear();
        json::write_compact(number, *v);
        if (holds_secret(number, credentials)) return true;
        break;
      case json::Kind::Array:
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

}  // namespace quillmarsh_plugins
