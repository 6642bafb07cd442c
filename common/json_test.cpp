#include "common/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace json = common::json;

namespace {

// A checked text behaves as a parsed one: validate() must give the very error parse() gives.
void expect_validate_agrees(std::string_view text, const json::ParseOptions& options = {}) {
  auto r = json::parse(text, options);
  auto checked = json::validate(text, options);
  ASSERT_EQ(checked.has_value(), r.has_value()) << text.substr(0, 200);
  if (r) return;
  EXPECT_EQ(checked.error().with_path(), r.error().with_path()) << text.substr(0, 200);
  EXPECT_EQ(checked.error().kind, r.error().kind) << text.substr(0, 200);
}

std::string error_of(std::string_view text) {
  expect_validate_agrees(text);
  auto r = json::parse(text);
  if (r) return "accepted";
  return r.error().with_path();
}

}  // namespace

TEST(JsonParse, ReadsValuesOfEveryKind) {
  auto v = json::parse(R"( {"a":[1,-2,3.5,true,false,null,"x\u00e9\n"],"a":{}} )");
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->size(), 2u);  // the duplicate is kept
  const json::Array& a = v->find("a")->as_array();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].kind(), json::Kind::UInt);
  EXPECT_EQ(a[1].kind(), json::Kind::Int);
  EXPECT_EQ(a[1].as_int(), -2);
  EXPECT_EQ(a[2].kind(), json::Kind::Float);
  EXPECT_EQ(a[6].as_string(), "x\xc3\xa9\n");
  EXPECT_TRUE(v->as_object()[1].second.is_object());

  // Nested containers land in their parents in order.
  const std::string nested = R"([[1,[2,[]]],{"a":{"b":[3,{"c":{}}]},"d":[[[]]]},[{"e":[4]}],5])";
  auto n = json::parse(nested);
  ASSERT_TRUE(n);
  EXPECT_EQ(json::write_compact(*n), nested);
}

TEST(JsonParse, SyntaxErrorsCarryPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      // Long enough for the vectorised scan, with the bad byte away from the chunk's start.
      {"[\"Set\xd3tate and more text\", 1]", "[0]: invalid unicode code point at line 1 column 25"},
      {"{\"a\":\"0123456789abcdef\xc3\"}", "a: invalid unicode code point at line 1 column 24"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":[1,{\"b\":tru}]}", "a[1].b: expected ident at line 1 column 17"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Long strings take the wide scan: every end, escape and fault is found wherever it falls
// relative to the 16- and 32-byte steps.
TEST(JsonParse, LongStringsFindEveryEndAndFault) {
  const std::string body(260, 'a');
  for (std::size_t at : {0, 15, 16, 63, 64, 79, 80, 95, 96, 111, 112, 143, 200, 230, 259}) {
    const std::string where = " at " + std::to_string(at);
    // Text goes on after the string, so that its end is met inside a wide step.
    auto ends = json::parse("[\"" + body.substr(0, at) + "\"," + std::string(100, ' ') + "1]");
    ASSERT_TRUE(ends) << where;
    EXPECT_EQ(ends->as_array()[0].as_string(), body.substr(0, at)) << where;

    std::string ctrl = body;
    ctrl[at] = '\x01';
    EXPECT_EQ(error_of("\"" + ctrl + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2))
        << where;

    std::string escaped = body;
    escaped.replace(at, 1, "\\n");
    std::string want = body;
    want[at] = '\n';
    EXPECT_EQ(json::parse("\"" + escaped + "\"").value().as_string(), want) << where;

    std::string bad = body;
    bad[at] = '\xff';
    EXPECT_EQ(error_of("\"" + bad + "\""), "invalid unicode code point at line 1 column 262") << where;
    std::string good = body;
    good.replace(at, 1, "\xc3\xa9");
    EXPECT_EQ(json::parse("\"" + good + "\"").value().as_string(), good) << where;
  }
}

// A bad hex digit is reported where the reader stops: just past it, not four bytes on.
TEST(JsonParse, HexEscapeErrorsStopAtTheBadDigit) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":"\u}0e9"})", "a: invalid escape at line 1 column 9"},
      {R"({"a":"\u0}e9"})", "a: invalid escape at line 1 column 10"},
      {R"({"a":"\u00}9"})", "a: invalid escape at line 1 column 11"},
      {R"({"a":"\u00eg"})", "a: invalid escape at line 1 column 12"},
      {R"(["\u00e9\uZ123"])", "[0]: invalid escape at line 1 column 11"},
      // In the low half of a surrogate pair.
      {R"("\ud83d\ude0x")", "invalid escape at line 1 column 13"},
      // Fewer than four bytes left is the end of the text, whatever they are.
      {R"("\u}0)", "EOF while parsing a string at line 1 column 5"},
      {R"("\u00e9 \u0041\u00C9")", "accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  EXPECT_EQ(json::parse(R"("\u00e9\u0041\ud83d\ude00")").value().as_string(), "\xc3\xa9" "A" "\xf0\x9f\x98\x80");
}

// An exponent that does not fit 32 bits: a non-zero number is out of range at the digit that
// overflows; zero, or a negative exponent, reads as zero.
TEST(JsonParse, HugeExponents) {
  struct Case {
    const char* text;
    const char* error;  // or the value written back
  };
  const Case cases[] = {
      {"1e2147483648", "number out of range at line 1 column 12"},
      {"[1e21474836470]", "[0]: number out of range at line 1 column 14"},
      {"-0.5E+99999999999999", "number out of range at line 1 column 16"},
      {"0.001e3000000000", "number out of range at line 1 column 16"},
      {"1e2147483647", "number out of range at line 1 column 12"},  // fits: refused at the end
      {"0e99999999999999999", "0.0"},
      {"-0.000e99999999999999999", "-0.0"},
      {"1e-99999999999999999", "0.0"},
      {"[-2.5e-2147483649,1]", "[-0.0,1]"},
      {"1e2147483648x", "number out of range at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto r = json::parse(c.text);
    EXPECT_EQ(r ? json::write_compact(*r) : r.error().with_path(), c.error) << c.text;
    expect_validate_agrees(c.text);
  }
}

TEST(JsonParse, DepthLimit) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  std::string million(1000000, '[');
  EXPECT_FALSE(json::parse(million));
  expect_validate_agrees(deep);
  expect_validate_agrees(million);
  json::ParseOptions unlimited;
  unlimited.max_depth = json::kUnlimitedDepth;
  std::string big = std::string(1000000, '[') + std::string(1000000, ']');
  auto v = json::parse(big, unlimited);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::validate(big, unlimited), big.size());
  EXPECT_EQ(json::write_compact(*v), big);
  json::Value copy = *v;
  EXPECT_EQ(copy, *v);
}

TEST(JsonWrite, EscapesAndForms) {
  json::Value v = json::Value::object();
  v.add("b", "q\"\\/\x7f\b\t\n\f\r\x01\x1f\xc3\xa9");
  v.add("a", json::Array{1, -2, 1.5, 1e300, 1e-7, 100.0, nullptr, true});
  EXPECT_EQ(json::write_compact(v),
            R"({"b":"q\"\\/)" "\x7f" R"(\b\t\n\f\r\u0001\u001f)" "\xc3\xa9" R"(","a":[1,-2,1.5,1e300,1e-7,100.0,null,true]})");
  EXPECT_EQ(json::write_canonical(v).substr(0, 5), R"({"a":)");
  EXPECT_EQ(json::write_pretty(json::parse(R"({"a":[1,{}],"b":[]})").value()),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(JsonValue, OneMemberPerKeyKeepsTheLaterValueInTheEarlierPlace) {
  struct Case {
    const char* text;
    const char* kept;  // write_compact after keep_one_member_per_key
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"x":{"k":[{"k":1,"k":2}],"k":{"deep":{"d":1,"d":2}}}})", R"({"x":{"k":{"deep":{"d":2}}}})"},
      {R"([{"a":[1],"a":[2]},{"a":0}])", R"([{"a":[2]},{"a":0}])"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},  // nothing repeated: left as it is
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    json::keep_one_member_per_key(*v);
    EXPECT_EQ(json::write_compact(*v), c.kept) << c.text;
    auto read = json::parse(c.text, {.one_member_per_key = true});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *v) << c.text;
  }
  // A large object takes the sorted path: 40 keys, each given twice.
  std::string big = "{";
  std::string expected = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      if (big.size() > 1) big += ',';
      big += "\"k" + std::to_string(39 - i) + "\":" + std::to_string(round);
      if (round == 0) expected += std::string(i ? "," : "") + "\"k" + std::to_string(39 - i) + "\":1";
    }
  }
  big += "}";
  expected += "}";
  auto many = json::parse(big, {.one_member_per_key = true});
  ASSERT_TRUE(many);
  EXPECT_EQ(json::write_compact(*many), expected);
  // Deep trees are walked without recursion.
  std::string deep = std::string(200000, '[') + R"({"a":1,"a":2})" + std::string(200000, ']');
  auto nested = json::parse(deep, {.max_depth = json::kUnlimitedDepth, .one_member_per_key = true});
  ASSERT_TRUE(nested);
  EXPECT_EQ(json::write_compact(*nested), std::string(200000, '[') + R"({"a":2})" + std::string(200000, ']'));
}

TEST(JsonWrite, CanonicalTextHoldsOneMemberPerKey) {
  auto v = json::parse(R"({"b":{"y":1,"x":2,"y":3},"a":2,"a":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_canonical(*v), R"({"a":1,"b":{"x":2,"y":3}})");
  // The document itself keeps every member for the record readers.
  EXPECT_EQ(json::write_compact(*v), R"({"b":{"y":1,"x":2,"y":3},"a":2,"a":1})");
  std::string big = "{";
  for (int i = 0; i < 30; ++i) big += "\"k" + std::to_string(i % 10) + "\":" + std::to_string(i) + ",";
  big.back() = '}';
  auto many = json::parse(big);
  ASSERT_TRUE(many);
  EXPECT_EQ(json::write_canonical(*many),
            R"({"k0":20,"k1":21,"k2":22,"k3":23,"k4":24,"k5":25,"k6":26,"k7":27,"k8":28,"k9":29})");
}

TEST(JsonValue, EqualityIsKindStrict) {
  EXPECT_NE(json::Value(1), json::Value(1.0));
  EXPECT_EQ(json::Value(1), json::Value(std::uint64_t{1}));
  EXPECT_NE(json::Value(-1), json::Value(std::uint64_t{18446744073709551615ull}));
  EXPECT_NE(json::Value("1"), json::Value(1));
  EXPECT_EQ(json::parse("[1,{\"a\":null}]").value(), json::Value(json::Array{1, json::Object{{"a", nullptr}}}));
}

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Every y_ file is accepted, every n_ file refused; the i_ files are decided below. Accepted
// values must also survive a write and a second read unchanged.
TEST(JsonParse, ConformanceSuite) {
  const std::filesystem::path dir = std::filesystem::path(QM_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  // Implementation-defined cases we accept: tiny numbers read as zero, big integers as floats.
  const std::set<std::string> accepted_i = {
      "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json",
      "i_number_too_big_neg_int.json",     "i_number_too_big_pos_int.json",
      "i_number_very_big_negative_int.json",
  };
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    auto r = json::parse(text);
    bool want;
    if (name.starts_with("y_"))
      want = true;
    else if (name.starts_with("n_"))
      want = false;
    else
      want = accepted_i.contains(name);
    EXPECT_EQ(r.has_value(), want) << name << ": " << (r ? "accepted" : r.error().to_string());
    expect_validate_agrees(text);
    if (r) {
      auto again = json::parse(json::write_compact(*r));
      ASSERT_TRUE(again) << name;
      EXPECT_EQ(*again, *r) << name;
    } else {
      EXPECT_GE(r.error().line, 1u) << name;
    }
    ++files;
  }
  EXPECT_GT(files, 300u);
}

TEST(JsonParse, ValidateGivesTheEndAndPathsOfErrors) {
  json::ParseOptions trailing;
  trailing.allow_trailing = true;
  EXPECT_EQ(json::validate(R"( {"a":[1,"x"]} [)", trailing), 14u);
  EXPECT_EQ(json::validate(R"({"a":[1,"x"]}  )"), 13u);
  // Only the member being read is kept for the path; earlier siblings are not.
  for (const char* text : {R"({"a":1,"bb":{"c":[0,0,{"d":"\q"}]}})", R"([{"a":[]},{"b":{"c":[[],[tru]]}}])",
                           R"({"k\u00e9y":{"x":1,"y":[1 2]}})", R"({"a":{"b":{}},"c":)", R"([1,2,{"z":"\ud800"}])"})
    expect_validate_agrees(text);
}

TEST(JsonCursor, StepsThroughADocumentOnePartAtATime) {
  const std::string text = " { \"k\\u00e9y\" : [1, {\"b\":2}] ,\n \"c\":\t\"x\" , \"d\": " + std::string(100000, '[') +
                           std::string(100000, ']') + " }";
  json::Cursor c(text);
  ASSERT_EQ(c.peek(), '{');
  EXPECT_EQ(c.pos(), 1u);
  c.step();
  std::string key;
  ASSERT_TRUE(c.key(key));
  EXPECT_EQ(key, "k\xc3\xa9y");
  ASSERT_EQ(c.peek(), ':');
  c.step();
  auto list = c.value();
  ASSERT_TRUE(list);
  EXPECT_EQ(json::write_compact(*list), R"([1,{"b":2}])");
  // Offsets are into the whole text.
  EXPECT_EQ(list->source_begin(), text.find('['));
  EXPECT_EQ(list->as_array()[1].source_begin(), text.find("{\"b\""));
  ASSERT_EQ(c.peek(), ',');
  c.step();
  ASSERT_TRUE(c.key(key));
  EXPECT_EQ(key, "c");
  c.step();
  auto x = c.value();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->as_string(), "x");
  EXPECT_EQ(std::string(text.substr(x->source_begin(), x->source_end() - x->source_begin())), "\"x\"");
  c.step();
  ASSERT_TRUE(c.key(key));
  c.step();
  // A deep value is stepped over without recursion and without a depth limit.
  ASSERT_TRUE(c.skip());
  EXPECT_EQ(c.peek(), '}');
  c.step();
  EXPECT_EQ(c.peek(), '\0');

  // No valid value or key where one is asked for.
  const std::string bad = R"({"a":[1,tru], 5:1})";
  json::Cursor at_value(bad, 5);
  auto broken = at_value.value();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().with_path(), "[1]: expected ident at line 1 column 12");
  EXPECT_FALSE(json::Cursor(bad, 5).skip());
  json::Cursor at_key(bad, 14);
  EXPECT_FALSE(at_key.key(key));
}
