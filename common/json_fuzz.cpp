// Fuzz target for the JSON reader and the chat frame readers: nothing may crash, hang or leak,
// and every accepted input must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/json_record.h"
#include "common/message.h"

namespace json = common::json;
namespace message = common::message;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Read>
void round_trip(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) {
    check(!first.error().message.empty());
    return;
  }
  const std::string written = message::write(*first);
  auto second = read(written);
  check(second.has_value());
  check(*second == *first);
}

json::ParseOptions without_depth_limit() {
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  return options;
}

// The readers over an already parsed tree (host input lines, stored histories) may be handed a
// tree parsed without a depth limit, so they bound the nesting of messages themselves.
template <class Read>
void tree_round_trip(const json::Value& tree, Read read) {
  auto first = read(tree);
  if (!first) {
    check(!first.error().message.empty());
    return;
  }
  auto again = json::parse(message::write(*first), without_depth_limit());
  check(again.has_value());
  auto second = read(*again);
  check(second.has_value());
  check(*second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) {
    for (const std::string& written : {json::write_compact(*value), json::write_pretty(*value)}) {
      auto again = json::parse(written);
      check(again.has_value());
      check(*again == *value);
    }
    auto canonical = json::parse(json::write_canonical(*value));
    check(canonical.has_value());
    check(json::write_canonical(*canonical) == json::write_canonical(*value));
  } else {
    check(value.error().line >= 1);
  }

  round_trip(text, [](std::string_view t) { return message::read_client_message(t); });
  round_trip(text, [](std::string_view t) { return message::read_server_message(t); });

  if (auto tree = json::parse(text, without_depth_limit())) {
    tree_round_trip(*tree, [](const json::Value& v) { return message::read_client_message_value(v); });
    tree_round_trip(*tree, [](const json::Value& v) { return message::read_server_message_value(v); });
  }
  return 0;
}
