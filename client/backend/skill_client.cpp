/*
 * Connects to tool hosts on this computer over TCP, collects the tools they offer and runs the
 * model's calls on them. Endpoints are read from the environment; Toolbox::open opens a Session
 * for each in turn, which sends the token and waits for "ready", and then goes through initialize,
 * the initialized notification and tools/list. Toolbox::call finds the tool by name and uses the
 * session whose index was stored with it. Two kinds of failure stay apart: an unexpected value
 * means the exchange itself broke, while an error Outcome or a refusal is an answer that the model
 * can be shown.
 */
#include "client/backend/skill_client.h"

#include <cstdlib>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/backend/http_provider.h"
#include "client/tool_frame.h"
#include "common/unicode.h"

namespace client::backend::skill_client {

namespace asio = boost::asio;
namespace json = common::json;
using asio::ip::tcp;

namespace {

// Makes socket and timer operations return their error code in a tuple instead of throwing, so
// each result must be checked by its caller.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kIncomplete = "A skill's tool host was configured incompletely.";
constexpr std::string_view kBadAddress = "A skill's tool host address is not valid.";
constexpr std::string_view kNotLocal = "A skill's tool host must be on this computer.";
constexpr std::string_view kUnavailable = "A skill's tool host is unavailable; the reply was stopped.";
constexpr std::string_view kRefused = "The tool host refused the request.";
constexpr std::string_view kUnusableTool = "A skill offered a tool its provider cannot be given.";
constexpr std::string_view kDuplicateTool = "Two skills offer a tool with the same name.";
constexpr std::string_view kTooManyTools = "The skills offer more tools than one agent can be given.";
constexpr std::string_view kNotObject = "Tool arguments must be a JSON object.";
constexpr std::string_view kNoOutput = "(The tool returned no output.)";
constexpr std::string_view kMoreImages = "(The tool returned more images than are shown.)";
constexpr std::string_view kBadImage = "(The tool returned an image in a format that cannot be shown.)";
constexpr std::string_view kOtherContent = "(The tool returned content of a kind that cannot be shown.)";
constexpr std::string_view kCutOff = "\n(The rest of this result was cut off.)";

constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kHandshakeLimit{5};
// Applies only to the "ready" frame; later replies are held to the limit of the endpoint's kind.
constexpr std::size_t kHandshakeFrameLimit = 131'072;
constexpr std::size_t kMaxTools = 128;
// Counted in bytes for offered names, which is the same as characters because only ASCII passes
// valid_tool_name.
constexpr std::size_t kMaxToolName = 64;
// This limit and the one for refusals count characters, so the UTF-8 text can take up to four
// times as many bytes.
constexpr std::size_t kMaxDescription = 4'096;
constexpr std::size_t kMaxRefusal = 2'000;
// In bytes, shared by all text blocks of one result.
constexpr std::size_t kTextBudget = 65'536;
constexpr std::size_t kMaxImages = 2;

struct KindRow {
  Kind kind;
  const char* address_variable;
  const char* token_variable;
  std::size_t reply_limit;
};

// Read both for the environment variables and for the reply limits, so a kind without a row is
// never configured and falls back to the default limit. The row order becomes the order of
// endpoints and, through Toolbox::open, of the tools.
constexpr KindRow kKinds[] = {
    {Kind::Browser, "QUILLMARSH_BROWSER_ADDRESS", "QUILLMARSH_BROWSER_TOKEN", 131'072},
    {Kind::DesktopApps, "QUILLMARSH_DESKTOP_ADDRESS", "QUILLMARSH_DESKTOP_TOKEN", 5'242'880},
    {Kind::Screenshot, "QUILLMARSH_SCREENSHOT_ADDRESS", "QUILLMARSH_SCREENSHOT_TOKEN", 5'242'880},
    {Kind::Plugins, "QUILLMARSH_PLUGIN_ADDRESS", "QUILLMARSH_PLUGIN_TOKEN", 2'097'152},
};

// The first `count` characters of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    // Advances by whole characters, so the cut never splits one: for "aéb" and a count of 2 the
    // position goes 1, then 3.
    at += common::unicode::decode(text, at).length;
  }
  return text.substr(0, at);
}

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view within_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte to be dropped, and it exists because shorter texts returned above.
  // While it is a continuation byte the cut would split a character, so the end moves back: "aé"
  // cut at 2 bytes backs up to 1 and gives "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The ranges are spelled out so that the answer does not depend on the locale, as it could with
// isalnum.
bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolName) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives null both for a holder that is not an object and for an absent key, so replies of any
// shape can be probed without checking first. The pointer leads into the holder and must not
// outlive it.
const json::Value* member(const json::Value& holder, std::string_view key) {
  return holder.is_object() ? holder.find(key) : nullptr;
}

// The tool frame's byte source and sink over one TCP connection; a wait ends when its caller is
// cancelled (the frame reader's deadline).
class SocketIo final : public tool_frame::ByteSource, public tool_frame::ByteSink {
 public:
  explicit SocketIo(tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override {
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kUseTuple);
    // A connection closed by the other side is reported as zero bytes, not as an error, which lets
    // the reader tell the end of the stream from a failed read.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ec.message());
    co_return got;
  }

  asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override {
    // async_write finishes only when all bytes are sent or an error occurs, so the count needs no
    // check. The bytes are not copied and must stay alive until then.
    auto [ec, wrote] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kUseTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

 private:
  tcp::socket& socket_;
};

}  // namespace

std::string unavailable() { return std::string(kUnavailable); }

std::string cut_refusal(std::string_view message) { return std::string(first_characters(message, kMaxRefusal)); }

// ---------------------------------------------------------------------------------------------
// Endpoints

Endpoint::~Endpoint() { http_provider::wipe(token); }

std::size_t Endpoint::reply_limit() const {
  for (const auto& row : kKinds) {
    if (row.kind == kind) return row.reply_limit;
  }
  return tool_frame::default_limit;
}

// A kind with neither variable set is switched off and skipped. Anything half set or malformed
// fails the whole list, so a mistake in one row is reported and not taken for a skill that is off.
std::expected<std::vector<Endpoint>, std::string> Endpoint::from_environment() {
  std::vector<Endpoint> endpoints;
  for (const auto& row : kKinds) {
    const char* address = std::getenv(row.address_variable);
    const char* token = std::getenv(row.token_variable);
    if (!address && !token) continue;
    if (!address || !token || !common::unicode::valid_utf8(address) || !common::unicode::valid_utf8(token)) {
      return std::unexpected(std::string(kIncomplete));
    }
    auto parsed = tool_frame::parse_address(address);
    if (!parsed) return std::unexpected(std::string(kBadAddress));
    // The token is later written to a plain TCP socket, so only a loopback address is accepted. An
    // empty token is refused with the same sentence.
    if (!parsed->loopback || *token == '\0') return std::unexpected(std::string(kNotLocal));
    Endpoint endpoint;
    endpoint.kind = row.kind;
    endpoint.host = parsed->host;
    endpoint.port = parsed->port;
    endpoint.token = token;
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

// ---------------------------------------------------------------------------------------------
// Tools and results

std::expected<Tool, std::string> Tool::from_mcp(const json::Value& definition) {
  const json::Value* name = member(definition, "name");
  const json::Value* schema = member(definition, "inputSchema");
  const json::Value* type = schema ? member(*schema, "type") : nullptr;
  // The order matters: each pointer is tested before it is read, and a type that was found implies
  // that the schema exists, which the copy further down relies on.
  if (!name || !name->is_string() || !valid_tool_name(name->as_string()) || !type || !type->is_string() ||
      type->as_string() != "object") {
    return std::unexpected(std::string(kUnusableTool));
  }
  Tool tool;
  tool.name = name->as_string();
  // The description is optional; if it is missing or not a string, the tool is still accepted with
  // no description.
  if (const json::Value* description = member(definition, "description"); description && description->is_string()) {
    tool.description = std::string(first_characters(description->as_string(), kMaxDescription));
  }
  tool.input_schema = *schema;
  return tool;
}

Outcome Outcome::error(std::string text) { return Outcome{{Part::of_text(std::move(text))}, true}; }

// Turns the content blocks into parts in their given order. Limits and unknown kinds leave a note
// in place of what was dropped, so the model can tell that something is missing, and the result
// has at least one part.
Outcome Outcome::from_mcp(const json::Value& result) {
  Outcome outcome;
  std::size_t budget = kTextBudget;
  std::size_t images = 0;
  const json::Value* content = member(result, "content");
  if (content && content->is_array()) {
    for (const auto& block : content->as_array()) {
      const json::Value* type = member(block, "type");
      const std::string kind = type && type->is_string() ? type->as_string() : std::string();
      if (kind == "text") {
        const json::Value* text = member(block, "text");
        // Empty texts add no part, so a result made only of them ends with the note about no
        // output.
        if (!text || !text->is_string() || text->as_string().empty()) continue;
        const std::string& given = text->as_string();
        if (given.size() <= budget) {
          budget -= given.size();
          outcome.parts.push_back(Part::of_text(given));
        } else {
          // With 60,000 bytes already used, a block of 10,000 is cut to the remaining 5,536 bytes
          // or slightly fewer, to end on a whole character. The note comes on top of the budget.
          std::string cut(within_bytes(given, budget));
          cut += kCutOff;
          // Set to zero even if the cut left a few bytes over, so that no later short text can
          // appear after the cut.
          budget = 0;
          outcome.parts.push_back(Part::of_text(std::move(cut)));
        }
      } else if (kind == "image") {
        if (images >= kMaxImages) {
          outcome.parts.push_back(Part::of_text(std::string(kMoreImages)));
          continue;
        }
        const json::Value* data = member(block, "data");
        const std::string base64 = data && data->is_string() ? data->as_string() : std::string();
        // The media type is worked out from the data, not taken from what the block claims. An
        // image that is not recognised becomes a note and does not use up one of the two places.
        auto media = http_provider::image_type(base64);
        if (media) {
          outcome.parts.push_back(Part::of_image(base64, std::move(*media)));
          ++images;
        } else {
          outcome.parts.push_back(Part::of_text(std::string(kBadImage)));
        }
      } else {
        outcome.parts.push_back(Part::of_text(std::string(kOtherContent)));
      }
    }
  }
  if (outcome.parts.empty()) outcome.parts.push_back(Part::of_text(std::string(kNoOutput)));
  const json::Value* flag = member(result, "isError");
  // Only a JSON true marks an error; a missing flag, a number or the text "true" does not.
  outcome.is_error = flag && flag->is_bool() && flag->as_bool();
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Sessions

struct Session::State {
  State(tcp::socket connected, std::size_t limit)
      : socket(std::move(connected)), io(socket), reader(io), reply_limit(limit) {}

  // The declaration order is the construction order: io refers to the socket and reader to io, so
  // they must follow in this sequence. The same references mean that a State must never be moved,
  // which is why a Session holds it through a pointer and moves only that.
  tcp::socket socket;
  SocketIo io;
  tool_frame::FrameReader reader;
  std::uint64_t next_id = 1;
  std::size_t reply_limit;  // the largest reply frame of the server's kind
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the class, because the unique_ptr can destroy a State only where the
// type is complete.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

asio::awaitable<std::expected<Session, std::string>> Session::open(const Endpoint& endpoint) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code address_error;
  // Accepts a numeric address only, so no name lookup takes place.
  const auto address = asio::ip::make_address(endpoint.host, address_error);
  if (address_error) co_return std::unexpected(unavailable());
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, kConnectLimit);
  // Runs the connect against the timer and cancels the loser. Since neither throws, the first to
  // finish wins, even a failed connect; index 0 therefore means that the connect ended, and its
  // error code still has to be checked.
  auto connected = co_await (socket.async_connect(tcp::endpoint(address, endpoint.port), kUseTuple) ||
                             timer.async_wait(kUseTuple));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return std::unexpected(unavailable());

  auto state = std::make_unique<State>(std::move(socket), endpoint.reply_limit());
  // The token frame is built by hand so that the one copy of the token in it is wiped.
  http_provider::SecretText frame;
  frame.text() = "{\"token\":";
  json::append_string(frame.text(), endpoint.token);
  frame.text() += "}\n";
  auto wrote = co_await state->io.write_all(frame.text());
  // Comes after the write, which reads from this buffer, but before its result is checked, so the
  // token is wiped on failure too.
  frame.wipe();
  if (!wrote) co_return std::unexpected(unavailable());
  auto ready = co_await tool_frame::frame_with_deadline(state->reader, kHandshakeFrameLimit, kHandshakeLimit);
  // The outermost level is empty when the deadline passed; the inner two are empty when no frame
  // could be read. The handshake treats them alike.
  if (!ready || !*ready || !**ready) co_return std::unexpected(unavailable());
  const json::Value* flag = member(***ready, "ready");
  if (!flag || !flag->is_bool() || !flag->as_bool()) co_return std::unexpected(unavailable());
  co_return Session(std::move(state));
}

// Sends one frame and takes the very next frame as its answer. Calls on one session must therefore
// not overlap, and a late answer to a request that timed out would carry the wrong id and fail the
// next one.
asio::awaitable<std::expected<Answer, std::string>> Session::request(std::string_view method, json::Value params,
                                                                     std::chrono::seconds timeout) {
  const std::uint64_t id = state_->next_id++;
  json::Value frame = json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!co_await tool_frame::write_frame(state_->io, frame)) co_return std::unexpected(unavailable());
  // Frees the request, which may hold large arguments, before the wait for the answer.
  frame = json::Value();
  auto read = co_await tool_frame::frame_with_deadline(state_->reader, state_->reply_limit, timeout);
  if (!read) {
    co_return std::unexpected(
        fmt::format("A skill did not answer within {} seconds; the reply was stopped.", timeout.count()));
  }
  if (!*read || !**read) co_return std::unexpected(unavailable());
  json::Value& reply = ***read;
  const json::Value* reply_id = member(reply, "id");
  // A signed id is tested for being negative before it is read as unsigned, so that it cannot be
  // mistaken for a large number.
  if (!reply_id || !reply_id->is_integer() || (reply_id->kind() == json::Kind::Int && reply_id->as_int() < 0) ||
      reply_id->as_uint() != id) {
    co_return std::unexpected(unavailable());
  }
  Answer answer;
  // An error from the server is a proper answer: it is returned as a refusal, and the session
  // stays usable. The caller decides whether that ends the turn.
  if (const json::Value* error = member(reply, "error")) {
    const json::Value* message = member(*error, "message");
    answer.refusal = message && message->is_string() ? cut_refusal(message->as_string()) : std::string(kRefused);
    co_return answer;
  }
  // The id was found in the reply, so it is known to be an object and can be searched directly.
  json::Value* result = reply.find("result");
  if (!result) co_return std::unexpected(unavailable());
  answer.result = std::move(*result);
  co_return answer;
}

// The frame has no id, which in JSON-RPC means that no answer follows, so none is awaited.
asio::awaitable<std::expected<void, std::string>> Session::notify(std::string_view method) {
  const json::Value frame = json::Object{{"jsonrpc", "2.0"}, {"method", method}};
  if (!co_await tool_frame::write_frame(state_->io, frame)) co_return std::unexpected(unavailable());
  co_return std::expected<void, std::string>{};
}

// ---------------------------------------------------------------------------------------------
// The toolbox

asio::awaitable<std::expected<Toolbox, std::string>> Toolbox::open(const std::vector<Endpoint>& endpoints,
                                                                   std::chrono::seconds timeout) {
  Toolbox toolbox;
  toolbox.timeout_ = timeout;
  // Hosts are opened one after another. The first failure returns without the toolbox, and the
  // sessions opened so far are closed with it.
  for (const auto& endpoint : endpoints) {
    auto session = co_await Session::open(endpoint);
    if (!session) co_return std::unexpected(std::move(session.error()));
    json::Value initialize = json::Object{
        {"protocolVersion", "2025-06-18"},
        {"capabilities", json::Value::object()},
        {"clientInfo", json::Object{{"name", "quillmarsh-provider-worker"}, {"version", "0.1.0"}}}};
    auto initialized = co_await session->request("initialize", std::move(initialize), timeout);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    // A refused initialize ends the opening, unlike a refused tools/list below, which only leaves
    // that server out.
    if (initialized->refusal) co_return std::unexpected(unavailable());
    // The Model Context Protocol wants this notification after the initialize answer and before
    // normal requests such as tools/list.
    if (auto sent = co_await session->notify("notifications/initialized"); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
    auto listed = co_await session->request("tools/list", json::Value::object(), timeout);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // A server whose tools this agent may not use is left out.
    if (listed->refusal) continue;
    const json::Value* tools = member(*listed->result, "tools");
    if (tools && tools->is_array()) {
      for (const auto& definition : tools->as_array()) {
        auto tool = Tool::from_mcp(definition);
        if (!tool) co_return std::unexpected(std::move(tool.error()));
        // Names must be unique across all servers, because a call carries only the name and has no
        // other way to choose a session.
        for (const auto& [known, index] : toolbox.tools_) {
          if (known.name == tool->name) co_return std::unexpected(std::string(kDuplicateTool));
        }
        // Tested before adding, so 128 tools are accepted and the 129th fails the opening.
        if (toolbox.tools_.size() >= kMaxTools) co_return std::unexpected(std::string(kTooManyTools));
        // The session is appended only after this loop, so the current size is the index it will
        // get. A server skipped above adds neither tools nor a session, which keeps the indexes in
        // step.
        toolbox.tools_.emplace_back(std::move(*tool), toolbox.sessions_.size());
      }
    }
    toolbox.sessions_.push_back(std::move(*session));
  }
  co_return toolbox;
}

// The pointers lead into tools_ and are valid only as long as that vector is neither changed nor
// destroyed.
std::vector<const Tool*> Toolbox::tools() const {
  std::vector<const Tool*> list;
  list.reserve(tools_.size());
  for (const auto& [tool, index] : tools_) list.push_back(&tool);
  return list;
}

asio::awaitable<std::expected<Outcome, std::string>> Toolbox::call(const std::string& name,
                                                                   const json::Value& arguments) {
  const std::pair<Tool, std::size_t>* found = nullptr;
  for (const auto& entry : tools_) {
    // The search need not stop at a match, since opening has ruled out a second tool of the same
    // name.
    if (entry.first.name == name) found = &entry;
  }
  if (!found) {
    // An unknown name is an answer for the model, not a broken session, so the turn can go on. The
    // name comes from the model and is cut to 64 characters before it is repeated.
    co_return Outcome::error(fmt::format(
        "No tool named '{}' is available to this agent. Use only the tools you were given.",
        first_characters(name, kMaxToolName)));
  }
  // Catches arguments that were not an object, such as text that could not be parsed as JSON,
  // before anything is sent to the host.
  if (!arguments.is_object()) co_return Outcome::error(std::string(kNotObject));
  json::Value params = json::Object{{"name", name}, {"arguments", arguments}};
  auto answer = co_await sessions_[found->second].request("tools/call", std::move(params), timeout_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A refusal becomes an error outcome for the model to read; only a failed exchange, handled on
  // the line before, is passed up as unexpected.
  if (answer->refusal) co_return Outcome::error(std::move(*answer->refusal));
  co_return Outcome::from_mcp(*answer->result);
}

}  // namespace client::backend::skill_client
