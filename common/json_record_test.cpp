/*
 * Exercises the table-driven JSON record reader and writer: plain structs are declared, described
 * to the engine by specialising its trait templates, and then read and written with the exact
 * results pinned. The tables drive the behaviour, so a test's expected text depends on the field
 * order, presence, write and null rules given above it. Reading is checked along two paths, from
 * text, where errors carry a line and column, and from an already parsed tree, where they carry
 * none. Small helpers turn an outcome into a string, so that success and failure fit in one table
 * of cases. The last test uses the tree reader as the reference for the streaming reader.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = common::json;

namespace {

// A small record with one field of each common shape, in a strict and a lenient table.
template <json::Unknown U>
struct TeamOf {
  std::string id;
  std::uint32_t size = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  // Preset to true, unlike a plain bool, so a test can tell a kept default from a value that was
  // merely zeroed.
  bool paused = true;
};
using Team = TeamOf<json::Unknown::Refuse>;

// Office-like request kinds, and the rest of the records the tests below read.
struct Dashboard {};
struct TeamDetail {
  std::string team_id;
};
struct Cancel {
  // An optional member with no explicit presence rule may be absent or null; both leave it empty,
  // and the cancel cases in TaggedFrames cover both.
  std::optional<std::string> job_id;
  std::string meeting_id;
};
// Read for the request kinds that have no record of their own here, meeting and purge; its table
// skips unknown members, so their bodies are accepted unread.
struct OtherRequest {};
struct V {
  json::Value v;
};
enum class Shade { Light, Dark };
struct S {
  Shade shade = Shade::Light;
};
struct Once {
  std::uint64_t at = 0;
  bool operator==(const Once&) const = default;
};
struct Daily {
  bool operator==(const Daily&) const = default;
};
using Repeat = std::variant<Once, Daily>;
// Wraps the tagged variant in an ordinary record, so that a tagged value is met in the middle of a
// text and not only at its top.
struct Schedule {
  Repeat repeat;
};

}  // namespace

template <json::Unknown U>
struct common::json::RecordFields<TeamOf<U>> {
  // This text is quoted after "expected" when the value has the wrong shape, and again in length
  // errors, as in "invalid length 2, expected struct Team with 5 elements". Both instantiations
  // share it.
  static constexpr std::string_view expecting = "struct Team";
  // Takes the policy from the template argument, which makes the strict and the lenient Team two
  // distinct types with one field list.
  static constexpr Unknown unknown = U;
  // The order here is a contract: it gives the positions of the array form and the order of names
  // in the unknown-field message. In ["t2",4,[],"n",false] the 4 lands in size because size is the
  // second entry.
  static constexpr FieldSpec fields[] = {
      field<&TeamOf<U>::id>("id"),
      field<&TeamOf<U>::size>("size"),
      field<&TeamOf<U>::tags>("tags"),
      field<&TeamOf<U>::note>("note"),
      field<&TeamOf<U>::paused>("paused", Presence::Defaulted),
  };
};
template <>
struct common::json::RecordFields<Dashboard> {
  static constexpr std::string_view expecting = "unit variant";
  // Skip covers unknown object members only. An extra element in the array form is still refused:
  // ["dashboard",1] fails with "invalid length 1, expected 0 elements in sequence".
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = no_fields;
};
template <>
struct common::json::RecordFields<TeamDetail> {
  static constexpr std::string_view expecting = "struct variant OfficeRequest::TeamDetail";
  // No unknown policy is given, and the default refuses: the member x in a team_detail request
  // fails with "unknown field `x`, expected `team_id`".
  static constexpr FieldSpec fields[] = {field<&TeamDetail::team_id>("team_id")};
};
template <>
struct common::json::RecordFields<Cancel> {
  static constexpr std::string_view expecting = "struct variant OfficeRequest::Cancel";
  static constexpr FieldSpec fields[] = {field<&Cancel::job_id>("job_id"), field<&Cancel::meeting_id>("meeting_id")};
};
template <>
struct common::json::RecordFields<OtherRequest> {
  static constexpr std::string_view expecting = "struct variant";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = no_fields;
};
template <>
struct common::json::RecordFields<V> {
  static constexpr std::string_view expecting = "struct V";
  static constexpr FieldSpec fields[] = {field<&V::v>("v")};
};
template <>
struct common::json::EnumNames<Shade> {
  // Names stand in enumerator order, so index 0 is Light and index 1 is Dark. Reordering either
  // list alone would silently swap the values. Matching is case-sensitive, and "Dark" is refused.
  static constexpr std::string_view names[] = {"light", "dark"};
};
template <>
struct common::json::RecordFields<S> {
  static constexpr std::string_view expecting = "struct S";
  static constexpr FieldSpec fields[] = {field<&S::shade>("shade")};
};
template <>
struct common::json::RecordFields<Once> {
  static constexpr std::string_view expecting = "struct variant Repeat::Once";
  static constexpr FieldSpec fields[] = {field<&Once::at>("at")};
};
template <>
struct common::json::RecordFields<Daily> {
  static constexpr std::string_view expecting = "struct variant Repeat::Daily";
  static constexpr auto fields = no_fields;
};
template <>
struct common::json::Tags<Repeat> {
  // The member that selects the alternative. It sits among the alternative's own members and need
  // not come first: {"at":5,"every":"once"} reads as Once with at 5.
  static constexpr std::string_view key = "every";
  // Listed in the order of the variant's alternatives, so "once" selects Once and "daily" selects
  // Daily; keep the two in step.
  static constexpr std::string_view names[] = {"once", "daily"};
  static constexpr std::string_view expecting = "internally tagged enum Repeat";
};
template <>
struct common::json::RecordFields<Schedule> {
  static constexpr std::string_view expecting = "struct Schedule";
  static constexpr FieldSpec fields[] = {field<&Schedule::repeat>("repeat")};
};


// Records for the engine's options: unit variants in both forms, string maps, nullability,
// integer widths, write rules and the compact form.
namespace {
enum class Level { Low, Rest };
struct Levels {
  Level strict = Level::Low;  // the plain enumeration reader
  Level loose = Level::Low;   // the unit-variant reader
};
struct Labels {
  std::map<std::string, std::string> labels;
};
struct Widths {
  std::uint32_t small = 0;
  std::uint64_t large = 0;
  std::optional<std::string> strict_note;  // may be absent, never null
  std::uint32_t limit = 10;                // absent keeps 10
};
// The tests build this with designated initialisers, which C++ requires in declaration order, so
// moving a member here breaks those initialisers. The defaulted comparison is what the round-trip
// checks rely on.
struct Written {
  std::string id{};
  std::optional<std::string> note{};
  bool flag = false;
  std::vector<std::string> tags{};
  std::uint32_t limit = 10;
  bool operator==(const Written&) const = default;
};
struct Holder {
  json::Value held{};
  bool operator==(const Holder&) const = default;
};
struct Sparse {
  std::string id{};
  std::optional<std::string> note{};
  bool operator==(const Sparse&) const = default;
};
}  // namespace

template <>
struct common::json::EnumNames<Level> {
  static constexpr std::string_view names[] = {"low", "rest"};
};
template <>
struct common::json::RecordFields<Levels> {
  static constexpr std::string_view expecting = "struct Levels";
  // Both fields hold the same enumeration and differ only in the codec: strict takes "rest" alone,
  // while loose with UnitVariant also takes {"rest":null}.
  static constexpr FieldSpec fields[] = {field<&Levels::strict>("strict", Presence::Defaulted),
                                         field<&Levels::loose, UnitVariant<Level>>("loose", Presence::Defaulted)};
};
template <>
struct common::json::RecordFields<Labels> {
  static constexpr std::string_view expecting = "struct Labels";
  static constexpr FieldSpec fields[] = {field<&Labels::labels>("labels")};
};
template <>
struct common::json::RecordFields<Widths> {
  static constexpr std::string_view expecting = "struct Widths";
  // Two kinds of leniency meet here. Defaulted fields keep the struct's initial value when absent
  // and may be cut from the end of the array form. The Optional one may be absent from an object
  // but must hold its place in an array, and Null::Refuse makes an explicit null an error.
  static constexpr FieldSpec fields[] = {
      field<&Widths::small>("small", Presence::Defaulted),
      field<&Widths::large>("large", Presence::Defaulted),
      field<&Widths::strict_note>("strict_note", Presence::Optional, Write::Always, Null::Refuse),
      field<&Widths::limit>("limit", Presence::Defaulted),
  };
};
template <>
struct common::json::RecordFields<Written> {
  static constexpr std::string_view expecting = "struct Written";
  // The write rules apply to the normal written form; the compact form ignores them and writes all
  // five members. Each field with a rule that can omit it is also Defaulted, so a record written
  // without it reads back equal. With only id set to "a" the written form is {"id":"a"}.
  static constexpr FieldSpec fields[] = {
      field<&Written::id>("id"),
      field<&Written::note>("note", Presence::Defaulted, Write::WhenPresent),
      field<&Written::flag>("flag", Presence::Defaulted, Write::WhenTrue),
      field<&Written::tags>("tags", Presence::Defaulted, Write::WhenNonEmpty),
      field<&Written::limit>("limit", Presence::Defaulted, Write::WhenNotDefault),
  };
};
template <>
struct common::json::RecordFields<Holder> {
  static constexpr std::string_view expecting = "struct Holder";
  static constexpr FieldSpec fields[] = {field<&Holder::held>("held")};
};
template <>
struct common::json::RecordFields<Sparse> {
  static constexpr std::string_view expecting = "struct Sparse";
  // Leaves absent optionals out of the compact form, which otherwise writes them as null:
  // {"id":"s"} here, against "note":null for Written.
  static constexpr bool compact_nulls = false;
  static constexpr FieldSpec fields[] = {field<&Sparse::id>("id"), field<&Sparse::note>("note")};
};

namespace {

template <class R>
json::Status read_into(const json::Value& v, const json::ReadContext& ctx, R& out) {
  // The reader takes a mutable value, so it gets a copy and the caller's tree stays whole for
  // further reads.
  json::Value copy = v;
  return json::read_record(copy, ctx, out);
}

json::Status read_team(const json::Value& v, const json::ReadContext& ctx, Team& t,
                       json::Unknown unknown = json::Unknown::Refuse) {
  // The strict case reads directly into the caller's record. The lenient one needs a different
  // type, because the policy belongs to the type and is not a run-time argument.
  if (unknown == json::Unknown::Refuse) return read_into(v, ctx, t);
  TeamOf<json::Unknown::Skip> loose;
  auto st = read_into(v, ctx, loose);
  // Carries the members across by position, and only on success, so a failed lenient read leaves t
  // as it was. A field added to TeamOf must be added here too, or it would quietly keep its
  // default.
  if (st) t = {loose.id, loose.size, loose.tags, loose.note, loose.paused};
  return st;
}

// Reads `text` as a Team, streaming-style (positions) or from an already parsed tree.
std::string team_error(std::string_view text, bool positions, json::Unknown unknown = json::Unknown::Refuse) {
  auto v = json::parse(text);
  // The prefix separates text that is not JSON from a record error, so a case cannot pass because
  // the text failed to parse with a similar message.
  if (!v) return "parse: " + v.error().to_string();
  Team t;
  // The only difference between the two modes is whether the context knows the text. With it,
  // errors end in "at line L column C"; without it, they stop before that.
  auto st = positions ? read_team(*v, json::ReadContext(text), t, unknown)
                      : read_team(*v, json::ReadContext(), t, unknown);
  return st ? "ok" : st.error().to_string();
}

// The position in this list is the index that read_tagged_frame returns, and request_error
// switches on it. Inserting a name in the middle means renumbering the cases there.
constexpr std::array<std::string_view, 5> office_actions = {"dashboard", "team_detail", "meeting", "cancel",
                                                             "purge"};
const json::TagSpec office_tag{"action", office_actions, "internally tagged enum OfficeRequest", true};

// Reads an office-like request: the frame pass, then the fields from the buffered members, then
// the tail.
std::string request_error(std::string_view text) {
  // The first pass walks the whole frame, finds the tag wherever it stands and keeps the other
  // members. Bad syntax inside a member therefore fails here, before a record is chosen, and its
  // error carries a path and a position.
  auto tagged = json::read_tagged_frame(text, office_tag);
  if (!tagged) return tagged.error().with_path();
  // The kept members are read without their text, so errors from the record step carry no line or
  // column.
  const json::ReadContext buffered;
  json::Status st;
  // Indexes follow office_actions: 0 is dashboard, 1 is team_detail and 3 is cancel. 2 (meeting)
  // and 4 (purge) fall to the default, which accepts whatever members they have.
  switch (tagged->index) {
    case 0: {
      Dashboard d;
      st = json::read_record(tagged->fields, buffered, d);
      break;
    }
    case 1: {
      TeamDetail d;
      st = json::read_record(tagged->fields, buffered, d);
      break;
    }
    case 3: {
      Cancel c;
      st = json::read_record(tagged->fields, buffered, c);
      break;
    }
    default: {
      OtherRequest o;
      st = json::read_record(tagged->fields, buffered, o);
    }
  }
  // The record error must be returned before the tail is looked at: {"action":"team_detail"} x
  // reports the missing team_id and not the trailing x.
  if (!st) return st.error().with_path();
  if (auto end = json::expect_end(text, tagged->end); !end) return end.error().with_path();
  return "ok " + std::string(office_actions[tagged->index]);
}

}  // namespace

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // Members are out of table order, note is null and extra is unknown, so one text covers matching
  // by name, null as an empty optional and the lenient policy.
  const std::string text = R"({"tags":["a","b"],"id":"t1","size":3,"note":null,"extra":1})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  Team t;
  ASSERT_TRUE(read_team(*v, json::ReadContext(text), t, json::Unknown::Skip));
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.size, 3u);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(t.note);
  EXPECT_TRUE(t.paused);  // defaulted

  Team p;
  // In the array form the values are matched by position alone, so note is the fourth element and
  // paused the fifth.
  auto arr = json::parse(R"(["t2",4,[],"n",false])");
  ASSERT_TRUE(read_team(*arr, json::ReadContext(), p));
  EXPECT_EQ(p.note, "n");
  EXPECT_FALSE(p.paused);
  // The defaulted last field may be left out of the array form; the optional one may not.
  Team q;
  EXPECT_TRUE(read_team(json::parse(R"(["t2",4,[],null])").value(), json::ReadContext(), q));
}

TEST(JsonRecord, ErrorsWithStreamingPositions) {
  struct Case {
    const char* text;
    const char* streamed;  // read from text
    const char* buffered;  // read from an already parsed tree
  };
  // Columns are 1-based and show where a streaming reader stops. A wrong scalar is placed at its
  // last character: in {"id":"a","size":-1} the minus is column 18 and the error says 19. A wrong
  // list or map is placed just before its opening bracket, so {"id":[1]} gives 6. Unknown and
  // duplicate keys are placed just before the colon, blanks included, and a missing field at the
  // closing brace.
  const Case cases[] = {
      {R"({"id":"a","size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","size":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","size":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 20",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"a","size":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 20",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"id":"a", "x" :1})",
       "unknown field `x`, expected one of `id`, `size`, `tags`, `note`, `paused` at line 1 column 15",
       "unknown field `x`, expected one of `id`, `size`, `tags`, `note`, `paused`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", "duplicate field `id`"},
      {R"({"id":"a","size":1 })", "missing field `tags` at line 1 column 20", "missing field `tags`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6",
       "invalid type: sequence, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10",
       "invalid type: null, expected a string"},
      {R"({"id":"a","size":1,"tags":["x",2]})", "invalid type: integer `2`, expected a string at line 1 column 32",
       "invalid type: integer `2`, expected a string"},
      {R"({"id":"a","size":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 26",
       "invalid type: map, expected a sequence"},
      {R"("team")", "invalid type: string \"team\", expected struct Team at line 1 column 6",
       "invalid type: string \"team\", expected struct Team"},
      {R"(["a",1])", "invalid length 2, expected struct Team with 5 elements at line 1 column 7",
       "invalid length 2, expected struct Team with 5 elements"},
      {R"(["a",1,[],null,true,5])", "trailing characters at line 1 column 21",
       "invalid length 6, expected 5 elements in sequence"},
      {"{\"id\":\"a\",\n\"size\":true}", "invalid type: boolean `true`, expected u32 at line 2 column 11",
       "invalid type: boolean `true`, expected u32"},
  };
  // Each text goes through both modes, so the messages must agree but for the position. The one
  // exception in the table is the overlong array, which the streaming reader meets as an
  // unexpected sixth element and the tree reader as a wrong length.
  for (const Case& c : cases) {
    EXPECT_EQ(team_error(c.text, true), c.streamed) << c.text;
    EXPECT_EQ(team_error(c.text, false), c.buffered) << c.text;
  }
}

TEST(JsonRecord, AFreeValueHoldsOneMemberPerKeyWhileDeclaredKeysStayRefused) {
  // Repeats a key at two depths inside a free value, once with another member between the two
  // occurrences, so that both the surviving value and its place can be seen.
  const std::string text = R"({"held":{"task_id":"A","n":[{"k":1,"k":2}],"task_id":"B"}})";
  auto streamed = json::read_text_as<Holder>(text);
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  // The later value wins but keeps the place of the first occurrence: task_id becomes "B" and
  // still stands before n.
  EXPECT_EQ(json::write(*streamed), R"({"held":{"task_id":"B","n":[{"k":2}]}})");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto from_tree = json::read<Holder>(*parsed);
  ASSERT_TRUE(from_tree);
  EXPECT_EQ(*from_tree, *streamed);
  // Reading the whole document as a free value applies the same rule at the levels inside it, and
  // so matches the record's result.
  auto any = json::read_any(*parsed, json::ReadContext(text));
  ASSERT_TRUE(any);
  EXPECT_EQ(json::write_compact(*any), R"({"held":{"task_id":"B","n":[{"k":2}]}})");
  // The record's own key given twice is refused, whatever it holds.
  EXPECT_EQ(json::read_text_as<Holder>(R"({"held":1,"held":1})").error().to_string(),
            "duplicate field `held` at line 1 column 16");
}

// Pins how a found value is named in messages. The reader asked for is a string reader, so each
// other kind of value fails and gets described.
TEST(JsonRecord, DescribesFoundValues) {
  json::ReadContext tree;
  auto msg = [&](const char* text) {
    return json::read_string(json::parse(text).value(), tree).error().message;
  };
  EXPECT_EQ(msg("true"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(msg("-7"), "invalid type: integer `-7`, expected a string");
  EXPECT_EQ(msg("0.1"), "invalid type: floating point `0.1`, expected a string");
  EXPECT_EQ(msg("1e300"), "invalid type: floating point `1e300`, expected a string");
  // This is 2^64, one more than an unsigned 64-bit integer holds, so it is described as a floating
  // point number. The largest value that fits, 18446744073709551615, is read exactly further down.
  EXPECT_EQ(msg("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected a string");
  EXPECT_EQ(msg("{}"), "invalid type: map, expected a string");
  // The wording depends on the count: one name stands alone, two are joined with "or", and three
  // or more become a "one of" list.
  EXPECT_EQ(json::one_of({"a"}), "`a`");
  EXPECT_EQ(json::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(json::one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(json::read_unsigned(json::Value(std::uint64_t{18446744073709551615ull}), tree).value(),
            18446744073709551615ull);
  S s;
  auto text = R"({"shade":"Dark"})";
  auto st = read_into(json::parse(text).value(), json::ReadContext(text), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "unknown variant `Dark`, expected `light` or `dark` at line 1 column 15");
  ASSERT_TRUE(read_into(json::parse(R"({"shade":"dark"})").value(), tree, s));
  EXPECT_EQ(s.shade, Shade::Dark);
}

TEST(JsonRecord, TaggedFrames) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::string dashboard = R"({"action":"dashboard"})";
  const std::string all = "one of `dashboard`, `team_detail`, `meeting`, `cancel`, `purge`";
  const Case cases[] = {
      {R"({"team_id":"t1","action":"team_detail"})", "ok team_detail"},
      {R"({"action":"dashboard","anything":[1,{"x":null}]})", "ok dashboard"},
      {dashboard + " \n", "ok dashboard"},
      {dashboard + " x", "trailing characters at line 1 column 24"},
      {R"({"action":"Dashboard"})", "action: unknown variant `Dashboard`, expected " + all + " at line 1 column 21"},
      {R"({"action":"dashboard","action":"dashboard"})", "duplicate field `action` at line 1 column 30"},
      // The repeated tag is refused before the syntax error that follows it.
      {R"({"action":"dashboard","action" x)", "duplicate field `action` at line 1 column 31"},
      {"{}", "missing field `action` at line 1 column 2"},
      {"[]", "missing field `action` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"dashboard", "expected value at line 1 column 1"},
      {R"("dashboard")", "invalid type: string \"dashboard\", expected internally tagged enum OfficeRequest at line 1 column 11"},
      {"null", "invalid type: null, expected internally tagged enum OfficeRequest at line 1 column 4"},
      {R"({"action":5})", "action: invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"({"action":[1,})", "action: invalid type: sequence, expected variant identifier at line 1 column 10"},
      {R"(["dashboard"])", "ok dashboard"},
      {R"(["dashboard",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["team_detail","t1"])", "ok team_detail"},
      {R"(["team_detail"])", "invalid length 0, expected struct variant OfficeRequest::TeamDetail with 1 element"},
      {R"(["team_detail","t","u"])", "invalid length 2, expected 1 element in sequence"},
      {R"([7])", "[0]: invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"({"team_id":"t","action":"team_detail","x":1})", "unknown field `x`, expected `team_id`"},
      {R"({"action":"team_detail"})", "missing field `team_id`"},
      {R"({"action":"team_detail","team_id":"a","team_id":"b"})", "duplicate field `team_id`"},
      {R"({"action":"cancel","meeting_id":"m"})", "ok cancel"},
      {R"({"action":"cancel","job_id":7,"meeting_id":"m"})", "invalid type: integer `7`, expected a string"},
      {R"({"action":"cancel","job_id":null,"meeting_id":"m"})", "ok cancel"},
      // A field error wins over text after the frame.
      {R"({"action":"team_detail"} x)", "missing field `team_id`"},
      {R"({"action":"meeting","meeting":{"attendees":["a","b",x]}})",
       "meeting.attendees[2]: expected value at line 1 column 53"},
      {R"({"\u0061ction":"purge"})", "ok purge"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_error(c.text), c.result) << c.text;
}

TEST(JsonRecord, FrameDepthCountsIgnoredMembers) {
  // Builds a frame whose ignored member x holds the given number of nested arrays, properly
  // closed, so that depth is the only thing that can fail.
  auto frame = [](std::size_t levels) {
    return R"({"action":"dashboard","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The frame's object takes one level itself, so 126 arrays make 127 levels, which pass, and 127
  // arrays make 128, which do not. Members that no record will read still count.
  EXPECT_EQ(request_error(frame(126)), "ok dashboard");
  const std::string deep = request_error(frame(127));
  // The path names the place of the failing bracket: x, then [0] for each of the 126 arrays around
  // it. The text before the arrays is 26 characters long, so the 127th bracket is at column 26 +
  // 127 = 153.
  EXPECT_EQ(deep, "x" + std::string() + [] {
    std::string p;
    for (int i = 0; i < 126; ++i) p += "[0]";
    return p;
  }() + ": recursion limit exceeded at line 1 column 153");
}

TEST(JsonRecord, StreamedRecordsSkipDeepUnknownMembers) {
  // Host-line style: the text is parsed without a depth limit; values read into records are
  // limited, skipped ones are not.
  json::ParseOptions unlimited;
  // Lifts the limit from the parser, so that a refusal below can only come from the record reader.
  unlimited.max_depth = json::kUnlimitedDepth;
  const std::string skipped = R"({"id":"a","size":1,"tags":[],"note":null,"x":)" + std::string(100000, '[') +
                              std::string(100000, ']') + "}";
  auto v = json::parse(skipped, unlimited);
  ASSERT_TRUE(v);
  Team t;
  EXPECT_TRUE(read_team(*v, json::ReadContext(skipped), t, json::Unknown::Skip));

  // A generic value field counts its nesting from the record's own level.
  V any;
  auto doc = [](std::size_t levels) { return R"({"v":)" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  // The record's object counts as one level, so 126 arrays still fit and 127 do not. {"v": takes
  // five columns, which puts the 127th bracket at column 132.
  for (std::size_t levels : {126u, 127u}) {
    const std::string text = doc(levels);
    auto tree = json::parse(text, unlimited);
    ASSERT_TRUE(tree);
    auto st = json::read_record(*tree, json::ReadContext(text), any);
    if (levels == 126) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().to_string(), "recursion limit exceeded at line 1 column 132");
    }
  }
}

TEST(JsonRecord, NestedTaggedRecordErrorsTakeTheEnclosingPosition) {
  // A tagged record inside a record read from text: its tag errors carry their own position,
  // errors in its buffered fields take the position after the nested value.
  auto error = [&](const std::string& text) {
    auto v = json::parse(text);
    Schedule schedule;
    auto st = json::read_record(*v, json::ReadContext(text), schedule);
    if (!st) return st.error().to_string();
    return "ok " + std::to_string(std::get<Once>(schedule.repeat).at);
  };
  EXPECT_EQ(error(R"({"repeat":{"at":5,"every":"once"}})"), "ok 5");
  // The -5 ends at column 18, yet the error says 35. The members of a tagged value are kept until
  // the tag is known, so the position is taken after the nested object closes at 34, here at the
  // outer brace.
  EXPECT_EQ(error(R"({"repeat":{"at":-5,"every":"once"}} )"),
            "invalid value: integer `-5`, expected u64 at line 1 column 35");
  // The tag itself is checked while the text is being read, so this error keeps its own place, the
  // closing quote of "weekly".
  EXPECT_EQ(error(R"({"repeat":{"every":"weekly"}})"),
            "unknown variant `weekly`, expected `once` or `daily` at line 1 column 27");
  EXPECT_EQ(error(R"({"repeat":{"at":1}})"), "missing field `every` at line 1 column 18");
}

TEST(JsonRecord, ErrorKindsSortFramesIntoStatuses) {
  // End of input and syntax errors are the text's fault (400 for office requests); data errors
  // are the record's (422).
  struct Case {
    const char* text;
    json::ErrorKind kind;
  };
  // The kind follows from what the reader meets first. An unclosed frame is Eof, but "[[" is Data,
  // because the second bracket already puts a sequence where the tag belongs before the text runs
  // out.
  const Case cases[] = {
      {"", json::ErrorKind::Eof},
      {R"({"action":"dash)", json::ErrorKind::Eof},
      {R"({"action" "dashboard"})", json::ErrorKind::Syntax},
      {R"({"action":"dashboard","x":[)", json::ErrorKind::Eof},
      {R"(["dashboard",[[)", json::ErrorKind::Eof},
      {"[[", json::ErrorKind::Data},  // the tag place holds a sequence
      {"{}", json::ErrorKind::Data},
      {R"({"action":"nope"})", json::ErrorKind::Data},
      {"7", json::ErrorKind::Data},
  };
  for (const Case& c : cases) {
    auto r = json::read_tagged_frame(c.text, office_tag);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
  // The second argument is the offset just past the record, 2 for "{}". The blank after it is
  // passed over and the x is refused.
  auto trailing = json::expect_end("{} x", 2);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, json::ErrorKind::Syntax);
  // The brackets are never closed, so the text would also end too early; the depth limit is
  // reached first and is reported as Syntax, not Eof.
  std::string deep = R"({"action":"dashboard","x":)" + std::string(200, '[');
  auto too_deep = json::read_tagged_frame(deep, office_tag);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, json::ErrorKind::Syntax);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(JsonRecord, ReadTextReadsOneRecordThenTheTail) {
  // Uses the lenient Team, so members the record does not declare are passed over and the cases
  // can place deep nesting in one.
  auto read = [](std::string_view text) {
    auto st = json::read_text_as<TeamOf<json::Unknown::Skip>>(text);
    return st ? "ok " + st->id : st.error().to_string();
  };
  EXPECT_EQ(read(R"({"id":"a","size":1,"tags":[]} )"), "ok a");
  EXPECT_EQ(read(R"({"id":"a","size":1,"tags":[]} [])"), "trailing characters at line 1 column 31");
  // The record's own error wins over the tail.
  EXPECT_EQ(read(R"({"id":"a","size":1} [])"), "missing field `tags` at line 1 column 19");
  EXPECT_EQ(read(R"({"id":"a",)"), "EOF while parsing a value at line 1 column 10");
  // A skipped member may nest deeper than the limit; a read one may not.
  const std::string deep_skipped =
      R"({"id":"a","size":1,"tags":[],"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_EQ(read(deep_skipped), "ok a");
  const std::string deep_read = R"({"id":"a","size":1,"tags":)" + std::string(300, '[') + std::string(300, ']') + "}";
  // The type error comes before any depth error. The bracket at column 27 opens the tags list, and
  // its first element is already a sequence where a string belongs, so the reader stops there
  // without going deeper.
  EXPECT_EQ(read(deep_read), "invalid type: sequence, expected a string at line 1 column 27");
}

TEST(JsonRecord, UnitVariantNamesInTheirTwoForms) {
  // A dash stands for no name. The object form needs exactly one member whose value is null or an
  // empty object. The empty object is accepted here, although the UnitVariant field reader refuses
  // it as "map, expected unit".
  const std::pair<const char*, const char*> cases[] = {
      {R"("Open")", "Open"},          {R"({"Open":null})", "Open"}, {R"({"Open":{}})", "Open"},
      {R"({"Open":1})", "-"},         {R"({"Open":{"a":1}})", "-"}, {R"({"Open":null,"Done":null})", "-"},
      {R"({})", "-"},                 {"3", "-"},                   {"null", "-"},
      {R"(["Open"])", "-"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    const auto name = json::unit_variant_name(*value);
    EXPECT_EQ(name ? std::string(*name) : "-", expected) << text;
  }
}

// Member writers append `,"key":value` to a record under construction.
TEST(JsonRecord, MemberWritersAppendKeyAndValue) {
  // Starts with a member already in place, because the writers put a comma before what they
  // append; the closing brace is added by hand at the end.
  std::string out = "{\"a\":1";
  json::put_text(out, "t", "line\n\"q\"");
  // An absent text is written as null and not left out, so the key n still appears in the output.
  json::put_optional_text(out, "n", std::nullopt);
  json::put_optional_text(out, "o", std::string("x"));
  json::put_name(out, "e", "inProgress");
  json::put_number(out, "u", 18446744073709551615u);
  json::put_bool(out, "b", false);
  // append_integer writes the digits alone, so the comma and key are added here first.
  out += ",\"i\":";
  // Written as a subtraction because the literal 9223372036854775808 does not fit a signed 64-bit
  // integer; the result is the smallest such value.
  json::append_integer(out, std::int64_t{-9223372036854775807 - 1});
  out += '}';
  EXPECT_EQ(out, R"({"a":1,"t":"line\n\"q\"","n":null,"o":"x","e":"inProgress","u":18446744073709551615,"b":false,)"
                 R"("i":-9223372036854775808})");
  EXPECT_EQ(json::write_compact(json::string_array({"a", ""})), R"(["a",""])");
  EXPECT_EQ(json::write_compact(json::optional_string(std::nullopt)), "null");
}

// Reads `text` as record R from text (with positions) and from its parsed tree.
template <class R>
std::pair<std::string, std::string> both_ways(const std::string& text) {
  // Keeps the streamed result first and the tree result second, which is the order the callers'
  // expected pairs use.
  auto streamed = json::read_text_as<R>(text);
  auto tree = json::parse(text);
  if (!tree) return {"parse", "parse"};
  auto buffered = json::read<R>(*tree);
  return {streamed ? "ok" : streamed.error().to_string(), buffered ? "ok" : buffered.error().to_string()};
}

TEST(JsonRecord, UnitVariantsInTheirObjectFormOnlyWhereAsked) {
  struct Case {
    const char* text;
    const char* streamed;
    const char* buffered;
  };
  // The two paths differ in wording here and not just in position. When the value is neither a
  // string nor an object with one member, the streaming reader says "expected value" at the first
  // character, while the tree reader names what it found. Once a single member is seen, both
  // agree: its name is checked, and its value must be null.
  const Case cases[] = {
      {R"({"loose":"rest"})", "ok", "ok"},
      {R"({"loose":{"rest":null}})", "ok", "ok"},
      {R"({"loose":{ "rest" : null }})", "ok", "ok"},
      {R"({"loose":{"rest":{}}})", "invalid type: map, expected unit at line 1 column 17",
       "invalid type: map, expected unit"},
      {R"({"loose":{"rest":1}})", "invalid type: integer `1`, expected unit at line 1 column 18",
       "invalid type: integer `1`, expected unit"},
      {R"({"loose":{"nope":null}})", "unknown variant `nope`, expected `low` or `rest` at line 1 column 16",
       "unknown variant `nope`, expected `low` or `rest`"},
      {R"({"loose":"Rest"})", "unknown variant `Rest`, expected `low` or `rest` at line 1 column 15",
       "unknown variant `Rest`, expected `low` or `rest`"},
      {R"({"loose":{}})", "expected value at line 1 column 10", "invalid type: map, expected string or map"},
      {R"({"loose":{"low":null,"rest":null}})", "expected value at line 1 column 10",
       "invalid type: map, expected string or map"},
      {R"({"loose":5})", "expected value at line 1 column 10", "invalid type: integer `5`, expected string or map"},
      // The plain reader takes the string form alone.
      {R"({"strict":"rest"})", "ok", "ok"},
      {R"({"strict":{"rest":null}})", "expected value at line 1 column 11",
       "invalid type: map, expected string or map"},
  };
  for (const Case& c : cases) {
    auto [streamed, buffered] = both_ways<Levels>(c.text);
    EXPECT_EQ(streamed, c.streamed) << c.text;
    EXPECT_EQ(buffered, c.buffered) << c.text;
  }
  // Reads both fields to a value other than the preset Low, which shows that each reader stores
  // its result and does not merely accept the text.
  auto read = json::read_text_as<Levels>(R"({"loose":{"rest":null},"strict":"rest"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->loose, Level::Rest);
  EXPECT_EQ(read->strict, Level::Rest);
}

TEST(JsonRecord, StringMapsKeepTheLaterOfTwoKeysInKeyOrder) {
  // The repeated b keeps its later value, "3". Output follows the map's key order, so a comes
  // first although the text starts with b; a free value would keep the order of the text.
  auto read = json::read_text_as<Labels>(R"({"labels":{"b":"2","a":"1","b":"3"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(json::write(*read), R"({"labels":{"a":"1","b":"3"}})");
  EXPECT_EQ(both_ways<Labels>(R"({"labels":{"a":"1","b":2}})"),
            (std::pair<std::string, std::string>("invalid type: integer `2`, expected a string at line 1 column 24",
                                                 "invalid type: integer `2`, expected a string")));
  EXPECT_EQ(both_ways<Labels>(R"({"labels":["a"]})").second, "invalid type: sequence, expected a map");
  EXPECT_EQ(both_ways<Labels>(R"({"labels":{}})").first, "ok");
}

TEST(JsonRecord, IntegerWidthsNullsAndDefaults) {
  struct Case {
    const char* text;
    const char* buffered;
  };
  // Numbers are judged by their spelling: 1.0 and 1e2 are refused for both widths although they
  // are whole. A negative or too large integer is an invalid value, while 2^64 is already a
  // floating point number and so an invalid type. Being defaulted lets a field be absent but does
  // not let it be null, as the large case shows.
  const Case cases[] = {
      {R"({"small":4294967295,"large":18446744073709551615})", "ok"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"small":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"small":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"large":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"large":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"large":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"large":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"large":null})", "invalid type: null, expected u64"},
      // Absent is fine for the optional text; null is not, where its table says so.
      {R"({"strict_note":"n"})", "ok"},
      {R"({"strict_note":null})", "invalid type: null, expected a string"},
      {R"(["n"])", "invalid type: string \"n\", expected u32"},
      {R"({"x":1})", "unknown field `x`, expected one of `small`, `large`, `strict_note`, `limit`"},
  };
  for (const Case& c : cases) EXPECT_EQ(both_ways<Widths>(c.text).second, c.buffered) << c.text;
  EXPECT_EQ(both_ways<Widths>(R"({"small":-1})").first, "invalid value: integer `-1`, expected u32 at line 1 column 11");

  auto read = json::read_text_as<Widths>("{}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->limit, 10u);  // a defaulted field keeps its preset value
  EXPECT_FALSE(read->strict_note);
  // The optional field holds its place in the array form; defaulted ones may end it.
  EXPECT_EQ(both_ways<Widths>(R"([1,2])").second, "invalid length 2, expected struct Widths with 4 elements");
  auto positional = json::read_text_as<Widths>(R"([1,2,"n"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->strict_note, "n");
  EXPECT_EQ(positional->limit, 10u);
}

TEST(JsonRecord, WriteRulesAndTheCompactForm) {
  struct Case {
    Written record;
    const char* written;
    const char* compact;
  };
  // The third case sets limit to 10 explicitly and it is still left out: the rule compares with
  // the default value and does not know whether the member was set.
  const Case cases[] = {
      {{.id = "a"}, R"({"id":"a"})", R"({"id":"a","note":null,"flag":false,"tags":[],"limit":10})"},
      {{.id = "a", .note = "n", .flag = true, .tags = {"t"}, .limit = 3},
       R"({"id":"a","note":"n","flag":true,"tags":["t"],"limit":3})",
       R"({"id":"a","note":"n","flag":true,"tags":["t"],"limit":3})"},
      {{.id = "q\"", .limit = 10}, R"({"id":"q\""})", R"({"id":"q\"","note":null,"flag":false,"tags":[],"limit":10})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(c.record), c.written);
    EXPECT_EQ(json::compact(c.record), c.compact);
    // Both forms must read back to the same record. For the written form this holds only because
    // an omitted member returns to the value that caused the omission.
    EXPECT_EQ(json::read_text_as<Written>(c.written).value(), c.record);
    EXPECT_EQ(json::read_text_as<Written>(c.compact).value(), c.record);
  }
  // A record may ask for absent optionals to be left out of its compact form.
  EXPECT_EQ(json::compact(Sparse{.id = "s"}), R"({"id":"s"})");
  EXPECT_EQ(json::compact(Sparse{.id = "s", .note = "n"}), R"({"id":"s","note":"n"})");
  // The value follows the compact form: it has five members, note among them as null, although the
  // written form of the same record has only id.
  const json::Value value = json::to_value(Written{.id = "a"});
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 5u);
  EXPECT_TRUE(value.find("note")->is_null());
  // The canonical form sorts members by key, so flag comes before id whatever the table order.
  EXPECT_EQ(json::write_canonical(value), R"({"flag":false,"id":"a","limit":10,"note":null,"tags":[]})");
  // A free value built in code deeper than a reader takes still comes out whole.
  Holder deep;
  // Each round wraps the previous value in a one-element array, which gives 300 levels, well past
  // the nesting that the depth tests above show a reader accepting.
  for (int i = 0; i < 300; ++i) deep.held = json::Value(json::Array{std::move(deep.held)});
  const json::Value held = json::to_value(deep);
  ASSERT_NE(held.find("held"), nullptr);
  EXPECT_EQ(*held.find("held"), deep.held);
}

TEST(JsonRecord, AFormThatDoesNotReadBackIsAnErrorOfTheCheckedValue) {
  // Each text member with bytes that are not UTF-8: the compact form carries them as they are,
  // and no reader takes it back.
  const Written cases[] = {
      {.id = "caf\xE9"},
      {.id = "a", .note = "\xC3"},
      {.id = "a", .tags = {"ok", "\xF0\x9F\x98"}},
      {.id = "a", .note = "\xED\xA0\x80"},  // an encoded surrogate
  };
  for (const Written& record : cases) {
    auto checked = json::checked_value(record);
    ASSERT_FALSE(checked) << json::compact(record);
    // The error comes from reading the compact text back, so it carries a position in that text.
    EXPECT_NE(checked.error().to_string().find("line 1 column"), std::string::npos) << checked.error().to_string();
    // The lenient form stands in an empty object: nothing of the record survives it.
    EXPECT_EQ(json::write_canonical(json::to_value(record)), "{}");
  }
  // A record whose texts are valid gives the very value to_value gives.
  const Written fine{.id = "caf\xC3\xA9", .note = "\xE2\x82\xAC", .tags = {"\xF0\x9F\x98\x80"}};
  auto checked = json::checked_value(fine);
  ASSERT_TRUE(checked) << checked.error().to_string();
  // For valid texts the two functions must agree, so a caller may move from one to the other
  // without the value changing.
  EXPECT_EQ(*checked, json::to_value(fine));
  EXPECT_EQ(checked->find("id")->as_string(), fine.id);
}

// Records read straight from text (the streamed path) against the same records read from the
// text's whole tree: one record type nesting lists of records, an optional record, a free value
// and a tagged record.
namespace {
struct Roster {
  std::string name;
  // Uses the strict Team, so an unknown member inside a list element is an error of the whole
  // read.
  std::vector<Team> teams;
  std::optional<Sparse> lead;
  json::Value extra;
  Schedule plan;
};
}  // namespace

template <>
struct common::json::RecordFields<Roster> {
  static constexpr std::string_view expecting = "struct Roster";
  // The first three entries must be present in the array form, lead because it is optional rather
  // than defaulted. That is why ["r",[],null] is complete.
  static constexpr FieldSpec fields[] = {
      field<&Roster::name>("name"),
      field<&Roster::teams>("teams"),
      field<&Roster::lead>("lead"),
      field<&Roster::extra>("extra", Presence::Defaulted),
      field<&Roster::plan>("plan", Presence::Defaulted),
  };
};

namespace {

// Folds a read into one comparable string: the record written back on success, or the message with
// its path and its kind. Two readers are then compared on the value and on the whole error at
// once.
std::string outcome(const std::expected<Roster, json::ParseError>& r) {
  if (r) return "ok " + json::write(*r);
  // Indexed by the numeric value of ErrorKind, so the order must match the enumerators; the
  // literal results at the end of the last test would show a mismatch.
  const char* kinds[] = {"eof", "syntax", "data"};
  return r.error().with_path() + " (" + kinds[static_cast<int>(r.error().kind)] + ")";
}

std::string roster_from_tree(std::string_view text, std::size_t max_depth) {
  // read_text parses the whole text first and hands the tree to the callback with a context that
  // knows the text. Positions are therefore available, and the result can be compared with the
  // streamed one word for word.
  return outcome(json::read_text(
      text,
      [](json::Value& v, const json::ReadContext& ctx) -> std::expected<Roster, json::ParseError> {
        return json::read<Roster>(std::move(v), ctx);
      },
      max_depth));
}

}  // namespace

TEST(JsonRecord, StreamedReadsGiveTheTreeReadersResultsAndErrors) {
  // Stops the build if Roster can no longer be streamed, since the comparisons below are meant to
  // run the streaming reader against the tree reader.
  static_assert(json::detail::streamable<json::Codec<Roster>, Roster>);
  // This element is 32 characters long, and the literal columns checked at the end of the test
  // depend on that length.
  const std::string team_a = R"({"id":"a","size":1,"tags":["x"]})";
  // Entries 0, 5, 7 and 22 are picked out by index after the loop, so new cases belong at the end,
  // or those indexes must be changed with them.
  const std::string cases[] = {
      R"({"name":"r","teams":[{"id":"a","size":1,"tags":["x"]},{"id":"b","size":2,"tags":[],"note":"n","paused":false}],"lead":{"id":"l"},"extra":{"k":[1,2]},"plan":{"repeat":{"at":7,"every":"once"}}})",
      "{ \"name\" :\n\"r\" ,\t\"teams\" : [ " + team_a + " , [\"b\",2,[],null] ] , \"lead\" : null }  ",
      R"({"n\u0061me":"r\u00e9","teams":[]})",
      // Errors inside a list element: unknown, repeated, missing, wrongly typed, a longer array form.
      R"({"name":"r","teams":[{"id":"a","size":1,"tags":[],"bogus":1}]})",
      R"({"name":"r","teams":[{"id":"a","id":"b","size":1,"tags":[]}]})",
      R"({"name":"r","teams":[)" + team_a + R"(, {"id":"b","size":1}   ]})",
      R"({"name":"r","teams":[{"id":"a","size":1,"tags":[1]}]})",
      R"({"name":"r","teams":[)" + team_a + R"(, {"id":"b","size":-1,"tags":[]}  ] })",
      R"({"name":"r","teams":[["a",1,[],null,true,5]]})",
      R"({"name":"r","teams":[["a",1]]})",
      // Errors of the outer record and of its other fields.
      R"({"name":"r"})",
      R"({"name":"r","teams":{}})",
      R"({"name":"r","teams":[],"zzz":1})",
      R"({"name":"r","teams":[],"name":"s"})",
      R"({"name":"r","lead":{"note":null}   ,"teams":[]})",
      R"({"name":"r","teams":[],"lead":5})",
      R"({"name":"r","teams":[],"plan":{"repeat":{"every":"weekly"}}})",
      R"({"name":"r","teams":[],"plan":{"repeat":{"every":"once","at":-1}}})",
      R"(["r",[],null])",
      R"([5])",
      "\"r\"",
      "null",
      // A syntax error anywhere wins over an earlier record error; the record's errors win over
      // trailing text.
      R"({"name":5,"teams":[tru]})",
      R"({"name":"r","teams":[]} x)",
      R"({"name":"r"} x)",
      R"({"name":"r","teams":[)",
      // A skipped value may nest without limit; a read one may not.
      R"({"name":"r","teams":[],"extra":)" + std::string(200, '[') + std::string(200, ']') + "}",
  };
  for (const std::string& text : cases) {
    // 127 leaves room for ordinary nesting. With 2, the roster object and its teams list use up
    // the limit, and a team inside the list is one level too deep, so the order of depth and
    // record errors is compared as well.
    for (std::size_t depth : {127u, 2u}) {
      const std::string want = roster_from_tree(text, depth);
      EXPECT_EQ(outcome(json::read_text_as<Roster>(text, depth)), want) << text << " depth " << depth;
    }
    // Without positions, as from an already parsed tree.
    json::ParseOptions quiet;
    quiet.keep_source = false;
    auto tree = json::parse(text, quiet);
    // When the text does not parse, the parser's own error is the expected outcome, so the
    // streaming reader has to report the same one.
    const std::string want = tree ? outcome(json::read<Roster>(std::move(*tree))) : outcome(std::unexpected(tree.error()));
    EXPECT_EQ(outcome(json::read_from_text<Roster>(text, json::ReadContext(), quiet)), want) << text;
    // A text past a mebibyte is checked on a second thread while it is read: the outcome must
    // not change, a syntax error still winning over the record error the reader met first.
    const std::string long_text = std::string(std::size_t{1} << 20, ' ') + text;
    // The padding is 2^20 blanks in front of the text. It makes the text long without changing the
    // record, so the results can be compared in the same way as for the short text.
    auto long_tree = json::parse(long_text, quiet);
    const std::string long_want =
        long_tree ? outcome(json::read<Roster>(std::move(*long_tree))) : outcome(std::unexpected(long_tree.error()));
    EXPECT_EQ(outcome(json::read_from_text<Roster>(long_text, json::ReadContext(), quiet)), long_want) << text;
  }
  // What the table compares is the readers' real behaviour, errors placed as a streaming reader
  // stops.
  EXPECT_EQ(outcome(json::read_text_as<Roster>(cases[5])),
            "missing field `tags` at line 1 column 74 (data)");
  // Column 74 again, but for another reason: here it is the last digit of -1, the end of the
  // offending number.
  EXPECT_EQ(outcome(json::read_text_as<Roster>(cases[7])),
            "invalid value: integer `-1`, expected u32 at line 1 column 74 (data)");
  // The 5 given for name is wrong as early as column 9, yet the broken literal at 23 is what gets
  // reported.
  EXPECT_EQ(outcome(json::read_text_as<Roster>(cases[22])), "teams[0]: expected ident at line 1 column 23 (syntax)");
  // At limit 2 the object takes the first level and the list at column 21 the second, so the brace
  // of the first team at column 22 is refused.
  EXPECT_EQ(outcome(json::read_text_as<Roster>(cases[0], 2)), "recursion limit exceeded at line 1 column 22 (syntax)");
}
