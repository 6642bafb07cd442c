// Fuzz target for the JSON reader and the chat frame readers: nothing may crash, hang or leak,
// and every accepted input must survive a write and a second read unchanged; its free value (one
// member per key) must write the canonical text of the document. The checking pass
// (validate) must refuse exactly what the parser refuses, with the same error, and a record read
// straight from the text must give what reading its tree gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "common/message.h"

namespace json = common::json;
namespace message = common::message;

namespace {

// A record nesting records in lists, an optional one and a free value, for the streamed reader.
struct Item {
  std::string id;
  std::optional<std::uint64_t> n;
  std::vector<std::string> tags;
};
struct Doc {
  std::string name;
  std::vector<Item> items;
  std::optional<Item> first;
  json::Value extra;
};

}  // namespace

template <>
struct common::json::RecordFields<Item> {
  static constexpr std::string_view expecting = "struct Item";
  static constexpr FieldSpec fields[] = {field<&Item::id>("id"), field<&Item::n>("n"),
                                         field<&Item::tags>("tags", Presence::Defaulted)};
};
template <>
struct common::json::RecordFields<Doc> {
  static constexpr std::string_view expecting = "struct Doc";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&Doc::name>("name"), field<&Doc::items>("items"),
                                         field<&Doc::first>("first"), field<&Doc::extra>("extra", Presence::Defaulted)};
};

namespace {

std::string outcome(const std::expected<Doc, json::ParseError>& r) {
  if (r) return json::write(*r);
  return r.error().with_path() + "/" + std::to_string(static_cast<int>(r.error().kind));
}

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
    // The free value of the text: one member per key, the canonical text's members, and settled
    // for good after one pass.
    json::Value map = *value;
    json::keep_one_member_per_key(map);
    check(json::write_canonical(map) == json::write_canonical(*value));
    json::Value again = map;
    json::keep_one_member_per_key(again);
    check(again == map);
  } else {
    check(value.error().line >= 1);
  }
  auto checked = json::validate(text);
  check(checked.has_value() == value.has_value());
  if (!checked) {
    check(checked.error().with_path() == value.error().with_path());
    check(checked.error().kind == value.error().kind);
  }

  // Streamed against tree reading, with positions and without.
  for (std::size_t depth : {std::size_t{127}, std::size_t{3}}) {
    auto streamed = json::read_text_as<Doc>(text, depth);
    auto from_tree = json::read_text(
        text,
        [](json::Value& v, const json::ReadContext& ctx) -> std::expected<Doc, json::ParseError> {
          return json::read<Doc>(std::move(v), ctx);
        },
        depth);
    check(outcome(streamed) == outcome(from_tree));
  }
  if (value) {
    json::Value copy = *value;
    check(outcome(json::read_from_text<Doc>(text, json::ReadContext())) == outcome(json::read<Doc>(std::move(copy))));
  }

  round_trip(text, [](std::string_view t) { return message::read_client_message(t); });
  round_trip(text, [](std::string_view t) { return message::read_server_message(t); });

  if (auto tree = json::parse(text, without_depth_limit())) {
    tree_round_trip(*tree, [](const json::Value& v) { return message::read_client_message_value(v); });
    tree_round_trip(*tree, [](const json::Value& v) { return message::read_server_message_value(v); });
  }
  return 0;
}
