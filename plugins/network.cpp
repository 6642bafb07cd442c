/*
 * Fills REST route templates from JSON input to make https URLs, and sends requests over TLS to
 * addresses checked beforehand. On the URL side, rest_url relies on validate_template and origin,
 * then compares the origin again once path and query are set. On the connection side,
 * pinned_client resolves the host once and refuses it if an address is not public; send connects
 * from that stored list without another lookup. The response takes over the stream and its
 * deadline, so read_body runs under the same total time limit. Test seams, guarded by one mutex,
 * can replace lookups and connect targets and add root certificates.
 */
#include "plugins/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "client/async.h"
#include "common/tls.h"

namespace quillmarsh_plugins::network {

namespace url = common::url;

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The size test comes first because front() and back() are undefined on an empty view. "{}" counts
// as a placeholder with an empty name, which validate_template refuses.
bool placeholder(std::string_view segment) {
  return segment.size() > 1 && segment.front() == '{' && segment.back() == '}';
}

// Splits what follows the leading slash. The path must not be empty, or substr(1) would throw.
// Empty segments are kept, so a trailing slash survives: "/v1/{id}/" gives "v1", "{id}" and "".
std::vector<std::string_view> segments_after_slash(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// A placeholder's value: printable ASCII without the characters that would leave the segment
// or change what the path means, and never a dot segment.
bool acceptable_segment_value(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' is refused so that a value cannot bring an escape of its own; any "%" in the result of
    // encode_segment_value was put there by that function.
    if (c < 0x21 || c > 0x7E || c == '#' || c == '%' || c == '/' || c == '?' || c == '\\') return false;
  }
  return true;
}

// Expects a value that passed acceptable_segment_value and escapes certain printable characters
// which that check lets through: "a<b" becomes "a%3Cb".
std::string encode_segment_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '"': out += "%22"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '`': out += "%60"; break;
      case '{': out += "%7B"; break;
      case '}': out += "%7D"; break;
      default: out += c;
    }
  }
  return out;
}

// Both ends belong to the range.
struct Range4 {
  std::uint32_t first, last;
};

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Range4 block(std::uint32_t base, unsigned prefix) {
  const std::uint32_t size_less_one = prefix == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> prefix);
  return {base, base | size_less_one};
}

constexpr Range4 kNotPublic4[] = {
    block(ip4(0, 0, 0, 0), 8),        // this network
    block(ip4(10, 0, 0, 0), 8),       // private
    block(ip4(100, 64, 0, 0), 10),    // shared address space
    block(ip4(127, 0, 0, 0), 8),      // loopback
    {ip4(168, 63, 129, 16), ip4(168, 63, 129, 16)},  // platform service address
    block(ip4(169, 254, 0, 0), 16),   // link-local
    block(ip4(172, 16, 0, 0), 12),    // private
    {ip4(192, 0, 0, 0), ip4(192, 0, 2, 255)},  // protocol assignments and documentation
    block(ip4(192, 88, 99, 0), 24),   // relay anycast
    block(ip4(192, 168, 0, 0), 16),   // private
    block(ip4(198, 18, 0, 0), 15),    // benchmarking
    block(ip4(198, 51, 100, 0), 24),  // documentation
    block(ip4(203, 0, 113, 0), 24),   // documentation
    {ip4(224, 0, 0, 0), ip4(255, 255, 255, 255)},  // multicast, reserved, broadcast
};

}  // namespace

// Each segment must be empty, a whole placeholder, or plain unreserved characters.
// "/v1/items/{item_id}" passes; "/v1/a%20b" and "/v1/x{id}" do not, as neither '%' nor a brace is
// allowed in a literal segment.
std::expected<void, Error> validate_template(std::string_view path) {
  const auto refused = std::unexpected(Error::InvalidManifest);
  if (path.empty() || path.front() != '/') return refused;
  if (path.size() > 2048 || path.starts_with("//")) return refused;
  for (const std::string_view segment : segments_after_slash(path)) {
    // Empty segments pass, so "/v1/" is a valid template; a path that begins with "//" was refused
    // above.
    if (segment.empty()) continue;
    if (placeholder(segment)) {
      // "{a}{b}" also looks like one placeholder at this point; its inner text "a}{b" then fails
      // on the braces.
      const std::string_view name = segment.substr(1, segment.size() - 2);
      if (name.empty()) return refused;
      for (const char c : name)
        if (!ascii_alnum(c) && c != '_') return refused;
      continue;
    }
    if (segment == "." || segment == "..") return refused;
    for (const char c : segment)
      if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return refused;
  }
  return {};
}

// Accepts an https URL on port 443 without credentials, query or fragment, whose host is a dotted
// name or public address. A path is allowed here; origin() is stricter. Every refusal gives the
// same DestinationDenied, whichever rule failed.
std::expected<url::Url, Error> endpoint(std::string_view text) {
  const auto denied = std::unexpected(Error::DestinationDenied);
  auto parsed = url::parse(text);
  if (!parsed) return denied;
  const url::Url& u = *parsed;
  if (u.scheme() != "https") return denied;
  if (!u.username().empty() || !u.password().empty()) return denied;
  if (u.query().has_value() || u.fragment().has_value()) return denied;
  if (u.port_or_default() != std::optional<std::uint16_t>(443)) return denied;
  if (!u.host_record()) return denied;
  const url::Host& host = *u.host_record();
  if (host.kind != url::HostKind::Domain && host.kind != url::HostKind::IPv4 &&
      host.kind != url::HostKind::IPv6)
    return denied;
  const std::string& name = host.text;
  // A trailing dot has to go before the name tests below, because "localhost." would match none of
  // them.
  if (name.empty() || name.back() == '.') return denied;
  if (name == "localhost" || ends_with(name, ".localhost") || ends_with(name, ".local") ||
      ends_with(name, ".internal"))
    return denied;
  // Single-label names such as "intranet" are refused.
  if (name.find('.') == std::string::npos) return denied;
  // This judges an address written in the URL itself. What a domain name resolves to is judged
  // later, in pinned_client.
  if (host.kind == url::HostKind::IPv4 && !public_ipv4(host.ipv4)) return denied;
  if (host.kind == url::HostKind::IPv6) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(host.ipv6[i] >> 8);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(host.ipv6[i] & 0xFF);
    }
    if (!public_ipv6(bytes)) return denied;
  }
  return std::move(*parsed);
}

std::expected<url::Url, Error> origin(std::string_view text) {
  auto u = endpoint(text);
  if (!u) return u;
  if (u->pathname() != "/" || u->origin() != text) return std::unexpected(Error::DestinationDenied);
  return u;
}

// Only the first allowed origin is used; later entries play no part. A faulty template is reported
// as InvalidManifest, and a placeholder or query property that is missing or not a string as
// InvalidInput.
std::expected<url::Url, Error> rest_url(std::span<const std::string> allowed_origins,
                                        const std::optional<RestRoute>& http,
                                        const common::json::Value& input) {
  if (!http || !validate_template(http->path)) return std::unexpected(Error::InvalidManifest);
  if (allowed_origins.empty()) return std::unexpected(Error::DestinationDenied);
  const std::string& allowed = allowed_origins.front();
  auto u = origin(allowed);
  if (!u) return u;

  std::vector<std::string> segments;
  for (const std::string_view segment : segments_after_slash(http->path)) {
    if (!placeholder(segment)) {
      segments.emplace_back(segment);
      continue;
    }
    // The placeholder's name without its braces is the member looked up in the input: "{item_id}"
    // reads "item_id".
    const common::json::Value* value = input.find(segment.substr(1, segment.size() - 2));
    if (value == nullptr || !value->is_string() || !acceptable_segment_value(value->as_string()))
      return std::unexpected(Error::InvalidInput);
    segments.push_back(encode_segment_value(value->as_string()));
  }
  u->set_path_segments(std::move(segments));

  std::vector<std::pair<std::string, std::string>> pairs;
  if (http->query != nullptr) {
    // A std::map iterates in ascending key order, the order the pairs are sent in.
    for (const auto& [key, property] : *http->query) {
      const common::json::Value* value = input.find(property);
      if (value == nullptr || !value->is_string()) return std::unexpected(Error::InvalidInput);
      pairs.emplace_back(key, value->as_string());
    }
  }
  // Called even when there are no pairs, so the route alone decides the query.
  u->set_query_pairs(pairs);

  // Checks the finished URL, after path and query have been changed: it must still have exactly
  // the allowed origin.
  if (u->origin() != allowed) return std::unexpected(Error::DestinationDenied);
  return u;
}

std::expected<url::Url, Error> rest_url(const PluginManifest& manifest, const PluginAction& action,
                                        const common::json::Value& input) {
  std::optional<RestRoute> route;
  // The route borrows the action's query map by pointer, which is sound because the action
  // outlives this call. Without an http part the route stays empty and the other overload answers
  // InvalidManifest.
  if (action.http) route = RestRoute{action.http->path, &action.http->query};
  return rest_url(manifest.network.allowed_origins, route, input);
}

// Takes the address as a number with its first part in the top byte, as ip4() builds it. The whole
// table is scanned, so its order does not matter.
bool public_ipv4(std::uint32_t address) {
  for (const Range4& r : kNotPublic4)
    if (address >= r.first && address <= r.last) return false;
  return true;
}

bool public_ipv6(const std::array<std::uint8_t, 16>& a) {
  const unsigned first = (unsigned(a[0]) << 8) | a[1];
  const unsigned second = (unsigned(a[2]) << 8) | a[3];
  // Keeps addresses whose top three bits are 001: 0x2606 & 0xE000 is 0x2000 and goes on, while
  // 0xFE80 & 0xE000 is 0xE000 and is refused. Loopback ::1 and IPv4-mapped addresses begin with
  // zero bits, so they end here too.
  if ((first & 0xE000) != 0x2000) return false;          // outside 2000::/3
  if (first == 0x2001 && second <= 0x01FF) return false;  // 2001::/23
  if (first == 0x2001 && second == 0x0DB8) return false;  // 2001:db8::/32
  // Each of these refuses a whole /16. Addresses under 2002::/16 are 6to4 and carry an IPv4
  // address inside them, which the IPv4 table would not get to see.
  if (first == 0x2002 || first == 0x3FFE || first == 0x3FFF) return false;
  return true;
}

// Bytes are in network order, and the length picks the family. Any length other than 4 or 16
// counts as not public.
bool public_ip(std::span<const std::uint8_t> address) {
  if (address.size() == 4)
    return public_ipv4(ip4(address[0], address[1], address[2], address[3]));
  if (address.size() == 16) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(address.begin(), address.end(), bytes.begin());
    return public_ipv6(bytes);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The pinned client.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// An answer's head may be larger than the kept headers allow, so that their own limits, not the
// parser's, decide; the read buffer holds the head and one read beyond it.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadBuffer = kHeadLimit + 16 * 1024;
// The most that read_body asks for in one read.
constexpr std::size_t kChunk = 64 * 1024;
// A host with 32 addresses is accepted; with 33, pinned_client refuses it.
constexpr std::size_t kMaxAddresses = 32;

std::mutex seams_mutex;
// Callers must hold seams_mutex for as long as they use the reference.
TestSeams& seams() {
  static TestSeams s;
  return s;
}

// The address must hold 4 or 16 bytes; anything but 4 is read as IPv6.
std::string address_text(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), text, sizeof text);
  return text;
}

using LookupResult = std::expected<std::vector<Address>, int>;

// getaddrinfo for (host, 443), stream sockets, both families, in the resolver's order.
LookupResult system_lookup(const std::string& host) {
  addrinfo hints{};  // a zero family asks for IPv4 and IPv6 alike
  // Fixing the socket type keeps the resolver from listing the same address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), "443", &hints, &found); rc != 0) return std::unexpected(rc);
  std::vector<Address> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      out.emplace_back(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// The lookup on the blocking pool. The pool's thread leaves the answer in a shared slot that
// touches nothing of the caller's runtime (which may be gone by then); the caller looks at the
// slot every few milliseconds, and a caller that stops waiting just leaves the answer there.
struct LookupSlot {
  std::mutex mutex;
  std::optional<LookupResult> result;  // guarded by mutex
};

// A host listed in the test seams gets its prepared answer, but still goes through the pool and
// the wait below, so tests follow the same path as a real lookup.
asio::awaitable<LookupResult> lookup(std::string host) {
  std::optional<LookupResult> stand_in;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(seams_mutex);
    if (auto it = seams().resolve.find(host); it != seams().resolve.end()) {
      ++seams().lookups;
      // An empty prepared list stands for a name that does not exist.
      stand_in = it->second.empty() ? LookupResult(std::unexpected(EAI_NONAME)) : LookupResult(it->second);
      delay = seams().lookup_delay;
    }
  }
  auto slot = std::make_shared<LookupSlot>();
  // Everything is captured by value, and the shared pointer keeps the slot alive, so the job can
  // finish after this coroutine has gone.
  asio::post(client::async::blocking_executor(), [slot, host, stand_in, delay] {
    LookupResult found = std::unexpected(EAI_FAIL);
    if (stand_in) {
      std::this_thread::sleep_for(delay);
      found = *stand_in;
    } else {
      found = system_lookup(host);
    }
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(found);
  });
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->result) co_return std::move(*slot->result);
    }
    // The slot's lock is released before this wait; holding it across the suspension would block
    // the pool's thread from storing its answer.
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);  // a cancelled caller leaves here
  }
}

// Adds each certificate found in the PEM text to the context's trust store and returns true if at
// least one went in. Text without a certificate gives false.
bool add_roots(SSL_CTX* ctx, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool added = false;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The call stands left of the || on purpose: with "added" first, short-circuiting would skip
    // every certificate after the first success.
    added = X509_STORE_add_cert(store, cert) == 1 || added;
    // The store holds its own reference, so this one must be released.
    X509_free(cert);
  }
  // The loop ends when reading the next certificate fails, which leaves an entry in OpenSSL's
  // error queue; a later TLS call on this thread could mistake it for its own.
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

// HTTP gives these answers no body, whatever their headers say; read_body returns at once for
// them.
bool no_body_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// The connect limit is the total, capped at 5 seconds: 2500 ms gives 2.5 s for both, 10000 ms
// gives 10 s in total and 5 s to connect.
Timeouts timeouts(std::uint64_t timeout_ms) {
  Timeouts t;
  t.total = std::chrono::seconds(timeout_ms / 1000) + std::chrono::nanoseconds((timeout_ms % 1000) * 1'000'000);
  t.connect = std::min<std::chrono::nanoseconds>(t.total, std::chrono::seconds(5));
  return t;
}

std::optional<Address> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) return Address(bytes, bytes + 4);
  if (::inet_pton(AF_INET6, s.c_str(), bytes) == 1) return Address(bytes, bytes + 16);
  return std::nullopt;
}

void set_test_seams(TestSeams s) {
  std::lock_guard lock(seams_mutex);
  seams() = std::move(s);
}

TestSeams test_seams() {
  std::lock_guard lock(seams_mutex);
  return seams();
}

// Set up in full by pinned_client before a client exists; send only reads it.
struct HttpClient::State {
  std::string host;
  std::vector<Address> addresses;
  Timeouts limits;
  common::tls::ClientSettings tls;
};

// Held behind a pointer, so the stream, buffer and parser keep their addresses when the
// HttpResponse is moved.
struct HttpResponse::State {
  State(const asio::any_io_executor& executor, common::tls::ClientSettings settings)
      : tls(std::move(settings)), stream(executor, *tls), buffer(kReadBuffer) {}
  // Members are destroyed in reverse order, so this must stay declared ahead of the stream.
  common::tls::ClientSettings tls;  // outlives the stream that uses it
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // One fixed point in time, set when send begins and shared by each later step through the last
  // body read.
  std::chrono::steady_clock::time_point deadline;
  bool head = false;
};

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// Defaulted here, where State is complete; unique_ptr cannot delete an incomplete type.
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return state_->parser.get().result_int(); }

// The name is matched without regard to case, and the first field wins if it is repeated. The view
// points into the parser, so it must not outlive the response.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const auto& fields = state_->parser.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto length = state_->parser.content_length();
  if (!length) return std::nullopt;
  return *length;
}

// Collects the whole body or gives an error, never a part of it. A body of exactly the limit is
// accepted. Once the body has been read to its end, a further call returns an empty string.
asio::awaitable<std::expected<std::string, BodyError>> HttpResponse::read_body(std::uint64_t limit) {
  State& s = *state_;
  std::string out;
  if (s.head || no_body_status(status()) || s.parser.is_done()) co_return out;
  std::uint64_t total = 0;
  while (!s.parser.is_done()) {
    // Room for what the limit still allows and one byte more, which tells an oversized body.
    const std::uint64_t left = limit - total;
    const std::size_t room = left < kChunk ? static_cast<std::size_t>(left) + 1 : kChunk;
    out.resize(static_cast<std::size_t>(total) + room);
    auto& body = s.parser.get().body();
    body.data = out.data() + total;
    body.size = room;
    // Set to the same time point before each read, so a body that trickles in slowly gains no
    // extra time.
    s.stream.next_layer().expires_at(s.deadline);
    auto [ec, n] = co_await http::async_read_some(s.stream, s.buffer, s.parser, kUseTuple);
    // need_buffer only says that the space given for this round is full; the loop then offers
    // more.
    if (ec && ec != http::error::need_buffer) {
      out.clear();
      co_return std::unexpected(BodyError{BodyFault::Failed, ec});
    }
    // The parser lowers body.size to the space still unused, so the difference is what it wrote.
    const std::uint64_t got = room - body.size;
    if (total + got > limit) {
      out.clear();
      co_return std::unexpected(BodyError{BodyFault::Oversized, {}});
    }
    total += got;
  }
  out.resize(static_cast<std::size_t>(total));
  co_return out;
}

HttpClient::HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const std::string& HttpClient::host() const { return state_->host; }
const std::vector<Address>& HttpClient::addresses() const { return state_->addresses; }
const Timeouts& HttpClient::limits() const { return state_->limits; }

// Makes one request on a fresh connection and returns once the answer's head has been read. A
// redirect is handed back like any other answer and not followed.
asio::awaitable<std::expected<HttpResponse, boost::system::error_code>> HttpClient::send(url::Url url,
                                                                                      HttpRequest request) {
  using Result = std::expected<HttpResponse, boost::system::error_code>;
  const State& c = *state_;
  // The stored addresses were checked for this one host, so a URL for another host, scheme or port
  // is refused before a connection is opened.
  if (url.scheme() != "https" || url.hostname() != c.host || url.port_or_default() != std::optional<std::uint16_t>(443))
    co_return Result(std::unexpected(make_error_code(asio::error::operation_not_supported)));

  // No header may hold a line break or another control byte (it would add headers of its own).
  for (const auto& [name, value] : request.headers) {
    // A tab is let through; the cast keeps bytes from 0x80 up from counting as control bytes where
    // char is signed.
    const auto control = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; };
    if (name.empty() || std::any_of(name.begin(), name.end(), control) ||
        std::any_of(value.begin(), value.end(), control))
      co_return Result(std::unexpected(make_error_code(asio::error::invalid_argument)));
  }

  const auto started = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  auto response = std::make_unique<HttpResponse::State>(executor, c.tls);
  HttpResponse::State& s = *response;
  s.deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.limits.total);
  // Case-sensitive, as HTTP methods are.
  s.head = request.method == "HEAD";

  std::vector<tcp::endpoint> endpoints;
  {
    std::lock_guard lock(seams_mutex);
    // Connects to the stored addresses and not to the name, so a changed DNS answer cannot lead
    // elsewhere. Their order is kept, and a test seam may replace single endpoints.
    for (const Address& a : c.addresses) {
      if (auto it = seams().connect.find(a); it != seams().connect.end()) {
        endpoints.emplace_back(asio::ip::make_address(it->second.first), it->second.second);
      } else {
        endpoints.emplace_back(asio::ip::make_address(address_text(a)), 443);
      }
    }
  }
  beast::tcp_stream& lowest = s.stream.next_layer();
  // One time point covers the attempts on all endpoints together, whichever of the connect limit
  // and the total deadline comes first.
  lowest.expires_at(std::min(s.deadline, started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           c.limits.connect)));
  auto [cec, connected] = co_await lowest.async_connect(endpoints, kUseTuple);
  if (cec) co_return Result(std::unexpected(cec));

  if (!common::tls::prepare_connection(s.stream.native_handle(), c.host))
    co_return Result(std::unexpected(make_error_code(asio::error::invalid_argument)));
  // Replaces the connect limit, which would otherwise go on to cut the handshake short.
  lowest.expires_at(s.deadline);
  auto [hec] = co_await s.stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) co_return Result(std::unexpected(hec));

  http::request<http::string_body> message;
  message.method_string(request.method);
  std::string target = url.pathname() + url.search();
  message.target(target);
  message.version(11);
  message.set(http::field::host, c.host);
  // insert adds a field and does not replace one, so a name given twice is sent twice.
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  // An empty body is still a body and sends a length of 0; without one, no length is set here.
  if (request.body) {
    message.body() = std::move(*request.body);
    message.content_length(message.body().size());
  }
  lowest.expires_at(s.deadline);
  auto [wec, written] = co_await http::async_write(s.stream, message, kUseTuple);
  if (wec) co_return Result(std::unexpected(wec));

  s.parser.header_limit(kHeadLimit);
  // Turns off the parser's own body limit, leaving the decision to the limit passed to read_body.
  s.parser.body_limit(boost::none);
  // A HEAD answer may state a length but carries no bytes, so the parser must not wait for them.
  if (s.head) s.parser.skip(true);
  lowest.expires_at(s.deadline);
  auto [rec, read] = co_await http::async_read_header(s.stream, s.buffer, s.parser, kUseTuple);
  if (rec) co_return Result(std::unexpected(rec));
  // Body bytes that arrived together with the head lie in the State's buffer and move along with
  // it for read_body to use.
  co_return Result(HttpResponse(std::move(response)));
}

// Checks addresses before any connection exists and stores exactly the checked list in the client.
// A failed lookup or TLS setup gives Unavailable; a host or address that is not allowed gives
// DestinationDenied.
asio::awaitable<std::expected<HttpClient, Error>> pinned_client(url::Url url, std::uint64_t timeout_ms) {
  using Result = std::expected<HttpClient, Error>;
  if (!url.host_record() || url.hostname().empty()) co_return Result(std::unexpected(Error::DestinationDenied));
  const url::Host& host = *url.host_record();
  std::vector<Address> addresses;
  if (host.kind == url::HostKind::IPv4 || host.kind == url::HostKind::IPv6) {
    std::string text = host.text;
    // inet_pton takes an IPv6 address without brackets, so "[2606:4700::1]" becomes
    // "2606:4700::1".
    if (text.size() >= 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
    auto literal = parse_address(text);
    if (!literal) co_return Result(std::unexpected(Error::DestinationDenied));
    addresses.push_back(std::move(*literal));
  } else {
    auto found = co_await lookup(host.text);
    if (!found) co_return Result(std::unexpected(Error::Unavailable));
    addresses = std::move(*found);
  }
  if (addresses.empty() || addresses.size() > kMaxAddresses) co_return Result(std::unexpected(Error::DestinationDenied));
  // One address that is not public refuses the host as a whole, since send may end up on any entry
  // of the list.
  for (const Address& a : addresses)
    if (!public_ip(a)) co_return Result(std::unexpected(Error::DestinationDenied));

  auto state = std::make_shared<HttpClient::State>();
  state->host = url.hostname();  // an IPv6 literal keeps its brackets, as the "host" header wants
  state->addresses = std::move(addresses);
  state->limits = timeouts(timeout_ms);
  try {
    state->tls = common::tls::client_config();
    std::string extra;
    {
      // Only the copy is made under the lock, which is free again before the certificates are
      // parsed.
      std::lock_guard lock(seams_mutex);
      extra = seams().extra_root_pem;
    }
    if (!extra.empty() && !add_roots(state->tls->native_handle(), extra))
      co_return Result(std::unexpected(Error::Unavailable));
  } catch (const std::exception&) {
    co_return Result(std::unexpected(Error::Unavailable));
  }
  co_return Result(HttpClient(std::move(state)));
}

}  // namespace quillmarsh_plugins::network
