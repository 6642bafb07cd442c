/*
 * Pins down what `parse_output` accepts, what it refuses and with which sentence, and when
 * `holds_nul` reports an escaped NUL. Hand-written replies come first, mostly with a single fault
 * each, because parsing stops at the first failure: reading the JSON, then the summary bound, then
 * the list caps. The last test has `Generator` build random replies from a fixed seed, writes them
 * to a temporary folder and runs a Python script over them. Each verdict of the script is then
 * compared with `parse_output`, and for accepted replies the full canonical content too. That run
 * needs `/usr/bin/python3` on the machine.
 */
#include "server/office/runtime_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/shell_run.h"
#include "tests/support/temp_folder.h"

namespace server::office::runtime {
namespace {

// Only the start of a read failure is fixed here: the reader's own message and position follow it,
// so tests match it with `starts_with`. The next two sentences are complete and compared whole.
constexpr std::string_view kUnreadable = "Structured office output could not be read: ";
// The escape takes exactly four hex digits, so this is U+2013, an en dash, followed by 32000.
constexpr std::string_view kSummaryBound = "Summary must contain 1\u201332000 characters";
constexpr std::string_view kTooMany = "Too many proposed follow-ups in one response";

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A reply holding `n` copies of `element` under `key`.
std::string with_list(std::string_view key, std::string_view element, std::size_t n) {
  // Key and element go in unescaped, so the element must already be JSON text, quotes included:
  // `"b"` twice under blockers gives `{"summary":"s","blockers":["b","b"]}`. The summary is there
  // because its bound is checked before the list caps and would otherwise fail first.
  std::string out = "{\"summary\":\"s\",\"" + std::string(key) + "\":[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(element);
  return out + "]}";
}

// Covers the path from raw reply to JSON text. White space outside the fence must go first, or the
// fence would not stand at the very ends of the text and would not be recognised.
TEST(ParseOutput, FencesTrimmingAndTrailingText) {
  struct Case {
    std::string reply;
    bool ok;
  };
  const std::string object = R"({"summary":"done"})";
  const Case cases[] = {
      {object, true},
      {"\u3000\n " + object + " \u00a0", true},        // Unicode white space around the reply
      {"```json\n" + object + "\n```", true},
      {"```\n" + object + "\n```", true},
      {"  ```json" + object + "```  ", true},
      {"```json", false},                              // a lone "json" fence is left as it is
      {"```json{}", false},                            // no closing fence: nothing stripped
      {"```json\n" + object, false},
      {"Here it is: " + object, false},               // prose before the object
      {object + " Thanks!", false},                   // prose after it
      {object + " \t\r\n", true},
      {"", false},
      {"[\"done\"]", true},                            // the array form of the whole reply
  };
  for (const Case& c : cases) {
    auto out = parse_output(c.reply);
    EXPECT_EQ(out.has_value(), c.ok) << c.reply;
    if (out) {
      EXPECT_EQ(out->summary, "done");
    } else {
      // Every refusal in this table comes from the JSON reader, even for the empty reply, so each
      // message must also carry a position.
      EXPECT_TRUE(out.error().starts_with(kUnreadable)) << out.error();
      EXPECT_NE(out.error().find(" at line "), std::string::npos) << out.error();
    }
  }
}

// JSON writes a NUL character only as "\u0000"; an escaped backslash before "u0000" is text.
TEST(HoldsNul, OnlyAnEscapedNulAnywhereInTheJson) {
  const struct {
    std::string reply;
    bool nul;
  } cases[] = {
      {R"({"summary":"s","artifacts":["notes/a\u0000b.md"]})", true},
      {R"({"summary":"s","approvals":[{"payload":{"k\u0000":1}}]})", true},
      {"```json\n" R"({"summary":"\\\u0000"})" "\n```", true},
      {R"({"summary":"a\\u0000b"})", false},
      {R"({"summary":"u0000 \u00001"})", true},
      {R"({"summary":"\u00010"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_nul(c.reply), c.nul) << c.reply;
}

// Each reply has a good summary and one bad key, so the key alone can cause the refusal. In the
// exact message at the end, column 24 is the closing quote of the second `summary` key, counting
// the opening brace as column 1: the repeat is noticed once the key is read, before its value.
TEST(ParseOutput, UnknownAndRepeatedKeysAtEveryLevel) {
  const std::string bad[] = {
      R"({"summary":"s","notes":"x"})",
      R"({"summary":"s","summary":"t"})",
      R"({"summary":"s","assignments":[{"member_id":"m1","priority":2}]})",
      R"({"summary":"s","assignments":[{"title":"a","title":"b"}]})",
      R"({"summary":"s","decisions":[{"title":"t","why":"x"}]})",
      R"({"summary":"s","reviews":[{"task_id":"t","task_id":"u"}]})",
      R"({"summary":"s","reassignments":[{"task_id":"t","note":"n"}]})",
      R"({"summary":"s","approvals":[{"operation":"o","operation":"p"}]})",
      R"({"summary":"s","files":[{"name":"a.md","path":"x"}]})",
      R"({"summary":"s","meetings":[{"title":"t","room":"r"}]})",
      R"({"summary":"s","meetings":[{"title":"t","title":"u"}]})",
  };
  for (const auto& reply : bad) {
    auto out = parse_output(reply);
    ASSERT_FALSE(out) << reply;
    EXPECT_TRUE(out.error().starts_with(kUnreadable)) << out.error();
  }
  // A repeated key is named, with where the reader stopped.
  EXPECT_EQ(parse_output(R"({"summary":"s","summary":"t"})").error(),
            std::string(kUnreadable) + "duplicate field `summary` at line 1 column 24");
}

TEST(ParseOutput, NullsNumbersAndArrayForms) {
  // Array elements fill the fields in table order, so the first value is the name and the second
  // the content. The one-value array leaves the content at its default, the empty string.
  auto files = parse_output(R"({"summary":"s","files":[["note.md","text"],["only-name.txt"]]})");
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->files.size(), 2u);
  EXPECT_EQ(files->files[0], (GeneratedFile{"note.md", "text"}));
  EXPECT_EQ(files->files[1], (GeneratedFile{"only-name.txt", ""}));

  // A null due time reads as no due time. In the array form the fourth position is `due_at`, after
  // member, title and instruction, so 7 lands there.
  auto due = parse_output(R"({"summary":"s","assignments":[{"member_id":"m1","due_at":null},["m2","t","i",7]]})");
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(due->assignments[0].due_at, std::nullopt);
  EXPECT_EQ(due->assignments[1].member_id, "m2");
  EXPECT_EQ(due->assignments[1].due_at, 7u);

  // An absent expiry reads as 0 and an absent payload as JSON null, so neither can be told apart
  // from the same value written out.
  auto approval = parse_output(R"({"summary":"s","approvals":[{"operation":"accept_task"}]})");
  ASSERT_TRUE(approval) << approval.error();
  EXPECT_EQ(approval->approvals[0].expires_at, 0u);
  EXPECT_TRUE(approval->approvals[0].payload.is_null());

  // The expiry is 2^64 - 1, the largest value that fits; the refused list below holds the next one
  // up. The payload must come back with its members in the order given, `task_id` before `n`.
  auto payload = parse_output(R"({"summary":"s","approvals":[{"payload":{"task_id":"t","n":[1,2]},"expires_at":18446744073709551615}]})");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(common::json::write_compact(payload->approvals[0].payload), R"({"task_id":"t","n":[1,2]})");
  EXPECT_EQ(payload->approvals[0].expires_at, UINT64_MAX);

  // Each entry has one fault. `1.0` and `1e3` are whole numbers in value but are refused for how
  // they are written. The last entry gives all 14 fields of the reply in array form and then a
  // fifteenth value.
  const std::string refused[] = {
      R"({"summary":null})",
      R"({"summary":"s","approvals":[{"expires_at":null}]})",
      R"({"summary":"s","approvals":[{"expires_at":-1}]})",
      R"({"summary":"s","approvals":[{"expires_at":1.0}]})",
      R"({"summary":"s","approvals":[{"expires_at":1e3}]})",
      R"({"summary":"s","approvals":[{"expires_at":18446744073709551616}]})",
      R"({"summary":"s","blockers":null})",
      R"({"summary":"s","approvals":[{"payload":{"task_id":"t","task_id":"u"}}]})",  // ambiguous parameters
      R"({"summary":"s","blockers":[null]})",
      R"({"summary":"s","files":[["a.md","b","c"]]})",   // surplus value of the array form
      R"({"summary":"s","decisions":[["t","p",["e"],"x"]]})",
      R"(["s","p","st",[],[],[],[],[],[],[],[],[],[],[],"extra"])",
  };
  for (const auto& reply : refused) {
    auto out = parse_output(reply);
    ASSERT_FALSE(out) << reply;
    EXPECT_TRUE(out.error().starts_with(kUnreadable)) << reply << " -> " << out.error();
  }
}

// The payload is the one free-form value in a reply, so it is the place where nesting can grow to
// the limit without breaking a record's shape.
TEST(ParseOutput, NestingStopsAt127Levels) {
  // The reply is level 1, "approvals" 2, the proposal 3: the payload holds the rest.
  auto nested = [](std::size_t levels) {
    // `levels` must be at least 3, as the unsigned subtraction would wrap below that. 127 leaves
    // 124 bracket pairs for the payload, and the innermost empty array counts as a level of its
    // own.
    std::size_t inner = levels - 3;
    return R"({"summary":"s","approvals":[{"payload":)" + repeat("[", inner) + repeat("]", inner) + "}]}";
  };
  // The streamed part is evaluated only when the check fails, so the second parse does not run,
  // and `error()` is not called, on a reply that was read.
  EXPECT_TRUE(parse_output(nested(127))) << parse_output(nested(127)).error();
  auto deep = parse_output(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with(kUnreadable)) << deep.error();
}

TEST(ParseOutput, SummaryBoundCountsCharacters) {
  auto summary = [](const std::string& text) { return parse_output(R"({"summary":")" + text + "\"}"); };
  // An absent summary is not a read error. It defaults to an empty text, which the bound then
  // refuses.
  EXPECT_EQ(parse_output("{}").error(), kSummaryBound);
  EXPECT_EQ(summary("   ").error(), kSummaryBound);
  EXPECT_EQ(summary("\u3000\u00a0 \u2029").error(), kSummaryBound);  // Unicode white space only
  EXPECT_TRUE(summary("\u3000" + repeat("x", 32000) + "\u00a0\u3000"));   // trimmed before counting
  EXPECT_EQ(summary("a\\u0000b").error(), kSummaryBound);
  EXPECT_TRUE(summary(repeat("\xe2\x82\xac", 32000)));    // 96,000 bytes, 32,000 characters
  // 96,003 bytes: the first 96,000 fill the eight-byte steps of the counter exactly, and the last
  // three go through its byte-by-byte loop. They add one character and two continuation bytes,
  // making 32,001.
  EXPECT_EQ(summary(repeat("\xe2\x82\xac", 32001)).error(), kSummaryBound);
  EXPECT_TRUE(summary(repeat("x", 32000)));
  EXPECT_EQ(summary(repeat("x", 32001)).error(), kSummaryBound);
}

// The limits are written out as numbers instead of taken from the header's constants, so a change
// to a constant shows up here. `{}` is a complete element because every key of these records may
// be absent, and equal elements are not merged or refused.
TEST(ParseOutput, ListCapsAtLimitAndOneMore) {
  struct Cap {
    std::string_view key;
    std::string_view element;
    std::size_t limit;
  };
  const Cap caps[] = {
      {"meetings", "{}", 4},           {"artifacts", "\"a.md\"", 24},   {"dissent", "\"d\"", 24},
      {"assignments", "{}", 12},       {"decisions", "{}", 12},         {"files", "{}", 12},
      {"blockers", "\"b\"", 12},       {"reassignments", "{}", 12},     {"approvals", "{}", 12},
      {"reviews", "{}", 12},
  };
  for (const Cap& cap : caps) {
    EXPECT_TRUE(parse_output(with_list(cap.key, cap.element, cap.limit))) << cap.key;
    auto over = parse_output(with_list(cap.key, cap.element, cap.limit + 1));
    ASSERT_FALSE(over) << cap.key;
    EXPECT_EQ(over.error(), kTooMany) << cap.key;
  }
  // `standup_attendees` is the one list in the reply without a cap.
  auto attendees = parse_output(with_list("standup_attendees", "\"m1\"", 1000));
  ASSERT_TRUE(attendees);
  EXPECT_EQ(attendees->standup_attendees.size(), 1000u);
}

// A draft may leave out its kind and restriction, and a null schedule is accepted; the values
// checked here are the record's defaults.
TEST(ParseOutput, MeetingDraftsTakeTheirDefaults) {
  auto out = parse_output(R"({"summary":"s","meetings":[{"title":"Sync","attendees":["m1","m2"],"scheduled_for":null}]})");
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->meetings.size(), 1u);
  EXPECT_EQ(out->meetings[0].kind, "review");
  EXPECT_EQ(out->meetings[0].attendees, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(out->meetings[0].restricted);
}

// ---------------------------------------------------------------------------------------------
// Differential run: generated replies, some well formed and some broken in one of the ways a
// model gets JSON wrong, judged by this reader and by python's json module with a strict schema
// check of its own (repeated keys refused through object_pairs_hook).

class Generator {
 public:
  // A fixed seed makes a failing reply come up again on the next run with the same standard
  // library. The engine's sequence is standardised but the distribution's mapping is not, so
  // another library may generate other replies.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string reply() {
    broken_ = false;
    // The summary must not be blank: the Python script does not know the summary bound, so a blank
    // one would pass there and be refused here.
    std::string out = "{\"summary\":" + text(true);
    // Meetings are left out because the script has no shape for them and accepts only an empty
    // list. A key added here needs a matching shape in both `member_value` and the script.
    static const std::vector<std::string_view> keys = {"public_summary", "status", "standup_attendees",
                                                       "assignments", "decisions", "artifacts", "files",
                                                       "blockers", "dissent", "reassignments", "approvals",
                                                       "reviews"};
    for (auto key : keys) {
      if (pick(3) != 0) continue;
      out += ",\"" + std::string(key) + "\":" + member_value(key);
    }
    // These three breaks are an unknown key, a repeated key and text after the object. Each is
    // drawn separately, so a reply can have several or none.
    if (maybe_break()) out += ",\"notes\":\"x\"";
    if (maybe_break()) out += ",\"summary\":\"again\"";
    out += "}";
    if (maybe_break()) out += " x";
    return out;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1; zero would wrap to the largest value.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // True for about one call in 25, low enough that many replies stay whole although a long one
  // makes several draws.
  bool maybe_break() {
    if (pick(25) != 0) return false;
    broken_ = true;
    return true;
  }

  std::string text(bool non_blank = false) {
    // The pieces are JSON source, with the same characters both escaped and as raw UTF-8, so both
    // readers must decode them to the same text. None may hold a raw line break, since the script
    // reads one reply per line.
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\\n", "\\\"", "\\u00e9", "\xc3\xa9",
                                                    "\\ud83d\\ude00", "\xf0\x9f\x98\x80", "\\/", "9"};
    std::string out = "\"";
    if (non_blank) out += "x";
    std::size_t n = pick(6);
    for (std::size_t i = 0; i < n; ++i) out += pieces[pick(pieces.size())];
    // It goes last, right before the closing quote, so no low surrogate can follow and complete
    // the pair. Python's parser lets it through; the script refuses it when it tries to encode the
    // text as UTF-8.
    if (pick(60) == 0) out += "\\ud800";  // a lone surrogate
    return out + "\"";
  }
  // At most three texts, well under every cap, which the script does not check. A null list or a
  // number among the texts must make the reply unreadable.
  std::string texts() {
    if (pick(30) == 0) return "null";
    std::string out = "[";
    std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + (pick(40) == 0 ? std::string("5") : text());
    return out + "]";
  }
  std::string number() {
    switch (pick(12)) {
      case 0: return "-3";
      case 1: return "2.5";
      case 2: return "1e3";
      case 3: return "null";  // taken for a due time only
      case 4: return "18446744073709551616";
      case 5: return "18446744073709551615";
      default: return std::to_string(pick(100000));
    }
  }
  std::string deep_value() {
    // 118 to 129 levels, plus three for the reply, the approvals list and the approval, give 121
    // to 132. Up to 124 levels here stay within the limit of 127.
    std::size_t levels = 118 + pick(12);  // around the limit once inside the approval
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += pick(2) ? "[" : "{\"k\":";
    std::string closing;
    // Walks backwards so that the brackets close in reverse order: `[{"k":` is closed by `}]`. The
    // unsigned index is tested before it is lowered, which lets the loop reach position 0 and stop
    // there.
    for (std::size_t i = out.size(); i-- > 0;) {
      if (out[i] == '[') closing += ']';
      if (out[i] == '{') closing += '}';
    }
    return out + "1" + closing;
  }
  std::string payload() {
    switch (pick(6)) {
      case 0: return "null";
      case 1: return "{\"task_id\":" + text() + ",\"n\":[1,true,null,-2,0.5]}";
      case 2: return "{\"a\":1,\"a\":2}";  // repeated keys inside the free value are refused too
      case 3: return deep_value();
      default: return text();
    }
  }
  // An element as an object with some of its fields, or as the array of its leading values.
  std::string record(const std::vector<std::pair<std::string_view, char>>& fields) {
    // The array form cannot skip a field, so it takes a random number of leading ones, possibly
    // none. The object form goes over all fields and keeps each with an even chance.
    bool array = pick(4) == 0;
    std::string out = array ? "[" : "{";
    std::size_t count = array ? pick(fields.size() + 1) : fields.size();
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      if (!array && pick(2) == 0) continue;
      out += first ? "" : ",";
      first = false;
      if (!array) out += "\"" + std::string(fields[i].first) + "\":";
      switch (fields[i].second) {
        case 's': out += text(); break;
        case 'l': out += texts(); break;
        // Kinds `n` and `u` draw from the same numbers; they differ in the script, which takes
        // null for `n` and refuses it for `u`.
        case 'n': out += number(); break;
        case 'u': out += number(); break;
        case 'v': out += payload(); break;
      }
    }
    // The extra value goes beyond the record only when all fields were written. After a shortened
    // array it takes the next field's place and may be valid there, as in a file with just a name,
    // so the verdict is left to the script.
    if (array && maybe_break()) out += std::string(first ? "" : ",") + "\"surplus\"";
    if (!array && maybe_break()) out += std::string(first ? "" : ",") + "\"extra\":1";
    return out + (array ? "]" : "}");
  }
  std::string member_value(std::string_view key) {
    if (key == "public_summary" || key == "status") return text();
    if (key == "standup_attendees" || key == "artifacts" || key == "blockers" || key == "dissent") return texts();
    // The order of the fields matters, not just their names: the array form is positional, so it
    // must agree with the record tables in the header and with the script's shapes.
    std::vector<std::pair<std::string_view, char>> fields;
    if (key == "assignments")
      fields = {{"member_id", 's'}, {"title", 's'}, {"instruction", 's'}, {"due_at", 'n'},
                {"acceptance_criteria", 'l'}, {"evidence_ids", 'l'}, {"dependencies", 'l'}};
    if (key == "decisions") fields = {{"title", 's'}, {"proposal", 's'}, {"evidence", 'l'}};
    if (key == "files") fields = {{"name", 's'}, {"content", 's'}};
    if (key == "reassignments") fields = {{"task_id", 's'}, {"member_id", 's'}, {"reason", 's'}};
    if (key == "approvals")
      fields = {{"operation", 's'}, {"payload", 'v'}, {"rationale", 's'}, {"evidence_ids", 'l'}, {"expires_at", 'u'}};
    if (key == "reviews") fields = {{"task_id", 's'}, {"conclusion", 's'}, {"evidence_ids", 'l'}};
    std::string out = "[";
    // At most two records, again far below the caps.
    std::size_t n = pick(3);
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + record(fields);
    return out + "]";
  }

  std::mt19937 rng_;
  bool broken_ = false;
};

// The oracle: one verdict line per document, "ok <canonical value>" or "err".
constexpr const char* kOracle = R"PY(
import json, sys
T = {'s': 'text', 'l': 'texts'}
SHAPES = {
  'assignments': [('member_id','s'),('title','s'),('instruction','s'),('due_at','n'),('acceptance_criteria','l'),('evidence_ids','l'),('dependencies','l')],
  'decisions': [('title','s'),('proposal','s'),('evidence','l')],
  'files': [('name','s'),('content','s')],
  'reassignments': [('task_id','s'),('member_id','s'),('reason','s')],
  'approvals': [('operation','s'),('payload','v'),('rationale','s'),('evidence_ids','l'),('expires_at','u')],
  'reviews': [('task_id','s'),('conclusion','s'),('evidence_ids','l')],
}
TOP = [('summary','s'),('public_summary','s'),('status','s'),('standup_attendees','l'),('meetings','m'),
       ('assignments','r'),('decisions','r'),('artifacts','l'),('files','r'),('blockers','l'),('dissent','l'),
       ('reassignments','r'),('approvals','r'),('reviews','r')]
class Bad(Exception): pass
def pairs(ps):
    keys = [k for k, _ in ps]
    if len(set(keys)) != len(keys): raise Bad()
    return dict(ps)
def depth(v):
    if isinstance(v, list): return 1 + max([depth(e) for e in v] or [0])
    if isinstance(v, dict): return 1 + max([depth(e) for e in v.values()] or [0])
    return 0
def check_str(v):
    if not isinstance(v, str): raise Bad()
    v.encode('utf-8')
    return v
def u64(v):
    if isinstance(v, bool) or not isinstance(v, int) or v < 0 or v >= 2**64: raise Bad()
    return v
def field(kind, v):
    if kind == 's': return check_str(v)
    if kind == 'l':
        if not isinstance(v, list): raise Bad()
        return [check_str(e) for e in v]
    if kind == 'n': return None if v is None else u64(v)
    if kind == 'u': return u64(v)
    if kind == 'v':
        def walk(x):
            if isinstance(x, str): check_str(x)
            if isinstance(x, list): [walk(e) for e in x]
            if isinstance(x, dict): [walk(e) for e in x.values()]
        walk(v)
        return v
def default(kind):
    return {'s': '', 'l': [], 'n': None, 'u': 0, 'v': None}[kind]
def rec(shape, v):
    out = {k: default(t) for k, t in shape}
    if isinstance(v, list):
        if len(v) > len(shape): raise Bad()
        for (k, t), e in zip(shape, v): out[k] = field(t, e)
    elif isinstance(v, dict):
        names = dict(shape)
        for k, e in v.items():
            if k not in names: raise Bad()
            out[k] = field(names[k], e)
    else: raise Bad()
    return out
def top(key, kind, v, name):
    if kind in 'sl': return field(kind, v)
    if kind == 'm':
        if not isinstance(v, list) or v: raise Bad()
        return []
    if not isinstance(v, list): raise Bad()
    return [rec(SHAPES[name], e) for e in v]
for line in sys.stdin:
    try:
        doc = json.loads(line, object_pairs_hook=pairs, parse_constant=lambda s: (_ for _ in ()).throw(Bad()))
        if depth(doc) > 127: raise Bad()
        shape = [(k, t) for k, t in TOP]
        out = {k: (default(t) if t in 'sl' else []) for k, t in TOP}
        if isinstance(doc, dict):
            names = dict(shape)
            for k, e in doc.items():
                if k not in names: raise Bad()
                out[k] = top(k, names[k], e, k)
        else: raise Bad()
        print('ok ' + json.dumps(out, sort_keys=True, separators=(',', ':'), ensure_ascii=False))
    except (Bad, ValueError, RecursionError, UnicodeError):
        print('err')
)PY";

// Both sides must agree on which replies are good and on what a good one contains, with absent
// fields filled in by their defaults.
TEST(ParseOutput, AgreesWithPythonJsonOnGeneratedReplies) {
  qm_testing::TempFolder dir("qm-output");
  Generator generator(20261226);
  std::vector<std::string> replies;
  for (int i = 0; i < 600; ++i) replies.push_back(generator.reply());
  {
    // The inner block closes both files, and so flushes them, before the script is started on
    // them.
    std::ofstream docs(dir.path() / "docs.jsonl");
    for (const auto& r : replies) docs << r << "\n";
    std::ofstream oracle(dir.path() / "oracle.py");
    oracle << kOracle;
  }
  auto run = qm_testing::run_shell("/usr/bin/python3 " + (dir.path() / "oracle.py").string() + " < " +
                                   (dir.path() / "docs.jsonl").string());
  // The script prints `err` for a bad reply and still ends normally, so any other exit means the
  // script itself could not run.
  ASSERT_TRUE(run.exited_zero()) << run.output;
  std::vector<std::string> verdicts;
  std::size_t start = 0;
  // Splits on line ends and drops whatever follows the last one. A verdict stays on one line
  // because JSON output escapes line breaks inside texts.
  for (std::size_t nl; (nl = run.output.find('\n', start)) != std::string::npos; start = nl + 1)
    verdicts.push_back(run.output.substr(start, nl - start));
  ASSERT_EQ(verdicts.size(), replies.size());
  // Of the 600 replies, 101 to 549 must be accepted for the final checks to pass, so at least 51
  // are refused; otherwise agreement would prove little about one side.
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto ours = parse_output(replies[i]);
    if (verdicts[i] == "err") {
      ASSERT_FALSE(ours) << replies[i];
      // The generator keeps summaries and lists within their bounds, so a refusal here can only
      // come from reading the JSON.
      EXPECT_TRUE(ours.error().starts_with(kUnreadable)) << ours.error();
      continue;
    }
    ASSERT_TRUE(ours) << replies[i] << "\n" << ours.error();
    ++accepted;
    // Turned back into JSON in canonical form, to match the script's output character for
    // character: sorted keys, no spaces, non-ASCII characters left unescaped. A value read into
    // the wrong field fails here even when both sides accept the reply.
    auto value = common::json::to_value(*ours);
    EXPECT_EQ("ok " + common::json::write_canonical(value), verdicts[i]) << replies[i];
  }
  // The generator must exercise both sides.
  EXPECT_GT(accepted, 100u);
  EXPECT_LT(accepted, replies.size() - 50);
}

}  // namespace
}  // namespace server::office::runtime
