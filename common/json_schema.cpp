/*
 * Turns a JSON Schema value into a flat list of nodes that name one another by index, then judges
 * data by walking those nodes. The compiler descends the schema tree and queues the references it
 * meets; emptying the queue may compile further nodes and queue further references, and only the
 * finished graph is searched for loops that would read no data. A map from escaped pointer to node
 * index ties these steps together, so the walk and the resolver must spell a location the same
 * way. The evaluator only reads the finished program and carries a depth count through its
 * recursion.
 */
#include "common/json_schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unicode.h"

namespace common::json_schema {

using json::Kind;
using json::Value;

namespace {

// One bit per type name, so that a list such as ["string", "null"] becomes a single mask (32 + 1 =
// 33) and a type test becomes one AND. The values must stay distinct powers of two, and zero stays
// free to mean that no type was given.
enum TypeBit : std::uint8_t {
  TNull = 1,
  TBoolean = 2,
  TObject = 4,
  TArray = 8,
  TNumber = 16,
  TString = 32,
  TInteger = 64,
};

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// Keywords of the draft that this validator does not implement; any of them refuses a schema.
constexpr std::string_view kUnsupported[] = {
    "$anchor", "$dynamicAnchor", "$dynamicRef", "$vocabulary", "anyOf", "not",
    "dependentSchemas", "prefixItems", "contains", "patternProperties", "unevaluatedItems",
    "unevaluatedProperties", "multipleOf", "exclusiveMaximum", "exclusiveMinimum",
    "maxContains", "minContains", "dependentRequired", "format", "contentEncoding",
    "contentMediaType", "contentSchema",
};

// Consulted before the keyword branches in the compiler, so a word has to leave the list above
// before a branch for it can take effect. A word that is neither listed nor handled passes without
// a refusal.
bool is_unsupported(std::string_view key) {
  return std::find(std::begin(kUnsupported), std::end(kUnsupported), key) != std::end(kUnsupported);
}

// -1 when a < b, 0 when equal, 1 when a > b; both must be numbers.
int compare_numbers(const Value& a, const Value& b) {
  // Widens either 64-bit integer form to 128 bits, where -1 and 18446744073709551615 both fit and
  // keep their order.
  auto integer = [](const Value& v) -> __int128 {
    return v.kind() == Kind::Int ? static_cast<__int128>(v.as_int())
                                 : static_cast<__int128>(v.as_uint());
  };
  // An integer against a float, exactly: the float's integer part is exact in 128 bits for
  // every float in the range of 64-bit integers, and floats outside it lie beyond every integer.
  auto integer_vs_float = [](__int128 i, double d) -> int {
    // These two bounds also keep the cast below within range. The lower test is strict because
    // -2^63 is itself a 64-bit integer, while the upper one includes 2^64 because the largest
    // unsigned value is one less.
    if (d < -9223372036854775808.0) return 1;
    if (d >= 18446744073709551616.0) return -1;
    // Rounds down rather than toward zero, so that a leftover fraction means the float is the
    // larger one. For i = -1 and d = -0.5 the floor is -1, the integers tie, and the fraction
    // gives -1 (less); truncation would give 0 for -0.5 and make i = 0 look smaller than it.
    const double whole = std::floor(d);
    const auto t = static_cast<__int128>(whole);
    if (i < t) return -1;
    if (i > t) return 1;
    return whole == d ? 0 : -1;
  };
  // Two integers are not sent through double, which would round 2^53 + 1 to 2^53 and call the two
  // equal.
  if (a.is_integer() && b.is_integer()) {
    const __int128 x = integer(a), y = integer(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_integer()) return integer_vs_float(integer(a), b.as_double());
  // The helper takes the integer first, so with the operands swapped its answer is negated.
  if (b.is_integer()) return -integer_vs_float(integer(b), a.as_double());
  const double x = a.as_double(), y = b.as_double();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// True for both integer forms and for a float with a zero fraction, such as 2.0 or 1e300. The
// finiteness test is needed because infinity equals its own floor.
bool is_integral(const Value& v) {
  if (v.is_integer()) return true;
  if (!v.is_float()) return false;
  const double d = v.as_double();
  return std::isfinite(d) && std::floor(d) == d;
}

// Gives one wide character per decoded scalar, so that "." in a pattern consumes a whole character
// and not one byte of it. Patterns and texts both go through here, which keeps them comparable.
// The byte count is an upper bound for the reservation, and the loop relies on the decoder
// reporting a length of at least one.
std::wstring widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const unicode::Decoded d = unicode::decode(utf8, i);
    out.push_back(static_cast<wchar_t>(d.scalar));
    i += d.length;
  }
  return out;
}

// "#/properties/a~1b" for diagnostics.
std::string where(const std::string& location) { return "#" + location; }

// Escapes a member name for use in a JSON pointer: "a~b/c" becomes "a~0b~1c". Working one
// character at a time keeps the "~" of an inserted "~1" from being escaped again. The results are
// parts of the keys in compiled_, so a change here changes how references find their nodes.
std::string escape_token(std::string_view token) {
  std::string out;
  for (const char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

}  // namespace

// One compiled schema object (or boolean schema). Indexes name other nodes of the program.
struct Node {
  std::optional<bool> boolean;  // a boolean schema
  std::uint8_t types = 0;       // 0: no "type"
  // An engaged optional holding null stands for "const": null, which differs from having no
  // "const".
  std::optional<Value> constant;
  // An engaged but empty list comes from "enum": [] and accepts no value, whereas an absent one
  // accepts all.
  std::optional<std::vector<Value>> one_of_values;  // "enum"
  std::optional<std::wregex> pattern;
  std::optional<std::uint64_t> min_length, max_length;
  std::vector<std::string> required;
  // Pairs of member name and node index, in the order the schema lists them; lookups scan the
  // list.
  std::vector<std::pair<std::string, std::size_t>> properties;
  std::optional<std::size_t> additional_properties;
  std::optional<std::size_t> items;
  std::optional<std::uint64_t> min_items, max_items;
  bool unique_items = false;
  // Kept as JSON values rather than doubles, so that bounds above 2^53 are compared exactly.
  std::optional<Value> minimum, maximum;
  std::optional<std::uint64_t> min_properties, max_properties;
  std::optional<std::size_t> property_names;
  // Empty means the keyword is absent, because an empty array is refused when the schema is
  // compiled.
  std::vector<std::size_t> one_of, all_of;
  // The evaluator looks at the last two only when the first is set, so a "then" or "else" without
  // an "if" is compiled but has no effect.
  std::optional<std::size_t> if_, then_, else_;
  std::optional<std::size_t> ref;
};

// Nodes are appended and not removed, so an index stays good while the vector grows, where a
// pointer or reference to a node would not.
struct Program {
  std::vector<Node> nodes;
  std::size_t root = 0;
};

namespace {

// Bounds the recursion of compile, counted in nested schemas from the root or from the target of a
// reference.
constexpr std::size_t kCompileDepthLimit = 256;

// Good for a single run, since run gives the program away at its end. It keeps only a reference to
// the schema value, which has to outlive it.
class Compiler {
 public:
  explicit Compiler(const Value& root) : root_(root) {}

  // Compiles the tree, then settles the references, then looks for loops; the loop search needs
  // all reference edges in place, so it cannot come earlier.
  std::expected<std::shared_ptr<const Program>, std::string> run() {
    auto root = compile(root_, "", 0);
    if (!root) return std::unexpected(root.error());
    // References are resolved after the tree, so that a target is compiled once wherever the
    // walk meets it first, and a reference may point at any schema of the document.
    while (!pending_.empty()) {
      // The entry is moved out and popped before it is resolved, because resolving may compile a
      // new schema that adds to this same list.
      auto [node, pointer, location] = std::move(pending_.back());
      pending_.pop_back();
      auto target = resolve(pointer, location);
      if (!target) return std::unexpected(target.error());
      // The node is looked up by index only after resolving, which may have grown the node list
      // and moved its contents.
      program_->nodes[node].ref = *target;
    }
    if (auto cycle = find_cycle())
      return std::unexpected("The schema's references loop through " + where(*cycle) +
                             " without consuming any data.");
    program_->root = *root;
    return std::shared_ptr<const Program>(std::move(program_));
  }

 private:
  // A reference waiting for its target. The pointer has lost its "#" but is still percent-encoded,
  // and the location is that of the schema holding the reference, for use in a refusal.
  struct PendingRef {
    std::size_t node;
    std::string pointer;
    std::string location;
  };

  // The rule is a verb phrase without a full stop, which is added here: "must be a string" for
  // "title" at the root gives: The schema's "title" at # must be a string.
  static std::string refuse(const std::string& location, std::string_view keyword,
                            std::string_view rule) {
    return "The schema's \"" + std::string(keyword) + "\" at " + where(location) + " " +
           std::string(rule) + ".";
  }

  // Compiles one schema and its subschemas and returns its node index. The location is the escaped
  // pointer to the schema, empty for the root, and serves both as its identity and in refusals.
  std::expected<std::size_t, std::string> compile(const Value& v, const std::string& location,
                                                  std::size_t depth) {
    // A reference to a schema already compiled ends here, which lets recursive schemas share a
    // node and not expand without end.
    if (auto known = compiled_.find(location); known != compiled_.end()) return known->second;
    if (depth > kCompileDepthLimit)
      return std::unexpected("The schema nests more than 256 levels deep at " + where(location) + ".");
    if (!v.is_object() && !v.is_bool())
      return std::unexpected("The schema at " + where(location) + " must be an object or a boolean.");
    // The slot is taken and registered before any child is compiled, so a parent has a lower index
    // than the children it compiles, and the root gets 0.
    const std::size_t index = program_->nodes.size();
    program_->nodes.emplace_back();
    compiled_.emplace(location, index);
    if (v.is_bool()) {
      program_->nodes[index].boolean = v.as_bool();
      return index;
    }
    // Children are compiled into a local node first: compiling them grows the node list.
    Node node;
    // `member` names the schema inside the keyword's object or array ("" is a name too).
    auto child = [&](const Value& value, std::string_view keyword,
                     std::optional<std::string_view> member = std::nullopt)
        -> std::expected<std::size_t, std::string> {
      // Builds the child's pointer: keyword "properties" with member "a/b" under the root gives
      // "/properties/a~1b". With an empty member the result is "/properties/", distinct from
      // "/properties" for no member.
      std::string at = location;
      at += '/';
      at += escape_token(keyword);
      if (member) {
        at += '/';
        at += escape_token(*member);
      }
      return compile(value, at, depth + 1);
    };
    // Reads a limit, taking 2.0 as 2 and refusing 1.5, -1 and non-numbers.
    auto count = [&](const Value& value, std::string_view keyword)
        -> std::expected<std::uint64_t, std::string> {
      if (!is_integral(value) || compare_numbers(value, Value(0)) < 0)
        return std::unexpected(refuse(location, keyword, "must be a non-negative integer"));
      // A float of 2^64 or more does not fit the result and converting it would be undefined, so
      // it saturates to the largest count.
      if (value.is_float())
        return value.as_double() >= 18446744073709551616.0 ? UINT64_MAX
                                                           : static_cast<std::uint64_t>(value.as_double());
      return value.as_uint();
    };
    // Compiles a list of schemas in order, each at a location ending in its position, so that
    // "#/allOf/0" names the first entry of "allOf" at the root.
    auto schema_list = [&](const Value& value, std::string_view keyword)
        -> std::expected<std::vector<std::size_t>, std::string> {
      if (!value.is_array() || value.as_array().empty())
        return std::unexpected(refuse(location, keyword, "must be a non-empty array of schemas"));
      std::vector<std::size_t> out;
      for (std::size_t i = 0; i < value.as_array().size(); ++i) {
        auto c = child(value.as_array()[i], keyword, std::to_string(i));
        if (!c) return std::unexpected(c.error());
        out.push_back(*c);
      }
      return out;
    };

    for (const json::Member& member : v.as_object()) {
      // A view, so that each comparison with a keyword below checks the length first.
      const std::string_view key = member.first;
      const Value& value = member.second;
      if (is_unsupported(key))
        return std::unexpected("The schema uses \"" + member.first + "\" at " + where(location) +
                               ", which this validator does not support.");
      if (key == "$schema") {
        if (!location.empty())
          return std::unexpected(refuse(location, key, "may appear only at the root"));
        // The draft's identifier is accepted as it stands or with an empty fragment, a bare "#",
        // at its end.
        if (!value.is_string() ||
            (value.as_string() != kDraft && value.as_string() != std::string(kDraft) + "#"))
          return std::unexpected(refuse(location, key, "must name draft 2020-12"));
      } else if (key == "$id") {
        if (!location.empty())
          return std::unexpected(refuse(location, key, "may appear only at the root"));
        // A "#" is tolerated only as the last character: "s#" has it at 1 with size 2 and passes,
        // while "s#x" has size 3 and is refused. The 0 for a non-string value has no effect, as
        // the test below refuses that value first.
        const std::size_t hash = value.is_string() ? value.as_string().find('#') : 0;
        if (!value.is_string() || (hash != std::string::npos && hash + 1 != value.as_string().size()))
          return std::unexpected(refuse(location, key, "must be a URI without a fragment"));
      } else if (key == "$ref") {
        if (!value.is_string())
          return std::unexpected(refuse(location, key, "must be a string"));
        const std::string& ref = value.as_string();
        // Lets through "#" alone and anything starting with "#/". The second character is read
        // only when there is one.
        if (ref.empty() || ref[0] != '#' || (ref.size() > 1 && ref[1] != '/'))
          return std::unexpected(refuse(location, key,
                                        "must be a JSON pointer within this document (\"#/...\")"));
        // Recorded by index because the node being filled is a local; run stores the target once
        // it is known. "#" leaves an empty pointer, which means the root.
        pending_.push_back({index, ref.substr(1), location});
      } else if (key == "$defs") {
        // Definitions are compiled even if nothing refers to them, so a bad one refuses the whole
        // schema. Their indexes are not kept in the node; references find them by location.
        if (!value.is_object())
          return std::unexpected(refuse(location, key, "must be an object of schemas"));
        for (const json::Member& def : value.as_object())
          if (auto c = child(def.second, key, def.first); !c) return std::unexpected(c.error());
      } else if (key == "$comment" || key == "title" || key == "description") {
        if (!value.is_string()) return std::unexpected(refuse(location, key, "must be a string"));
      } else if (key == "deprecated" || key == "readOnly" || key == "writeOnly") {
        if (!value.is_bool()) return std::unexpected(refuse(location, key, "must be a boolean"));
      } else if (key == "examples") {
        if (!value.is_array()) return std::unexpected(refuse(location, key, "must be an array"));
      } else if (key == "default") {
        // Any value; an annotation only.
      } else if (key == "type") {
        // Returns 0 for an unknown name or a value that is not a string, which the callers below
        // turn into a refusal.
        auto bit = [](const Value& t) -> std::uint8_t {
          if (!t.is_string()) return 0;
          const std::string& s = t.as_string();
          if (s == "null") return TNull;
          if (s == "boolean") return TBoolean;
          if (s == "object") return TObject;
          if (s == "array") return TArray;
          if (s == "number") return TNumber;
          if (s == "string") return TString;
          if (s == "integer") return TInteger;
          return 0;
        };
        constexpr std::string_view rule =
            "must be a type name or a non-empty list of distinct type names";
        if (value.is_array()) {
          if (value.as_array().empty()) return std::unexpected(refuse(location, key, rule));
          for (const Value& t : value.as_array()) {
            const std::uint8_t b = bit(t);
            // A bit that is already set means a repeated name, as in ["string", "string"].
            if (b == 0 || (node.types & b) != 0) return std::unexpected(refuse(location, key, rule));
            node.types |= b;
          }
        } else {
          node.types = bit(value);
          if (node.types == 0) return std::unexpected(refuse(location, key, rule));
        }
      } else if (key == "const") {
        node.constant = value;
      } else if (key == "enum") {
        if (!value.is_array()) return std::unexpected(refuse(location, key, "must be an array"));
        node.one_of_values = value.as_array();
      } else if (key == "pattern") {
        if (!value.is_string()) return std::unexpected(refuse(location, key, "must be a string"));
        // The regex constructor throws on a malformed pattern such as "("; the exception becomes a
        // refusal here, in line with the other errors.
        try {
          node.pattern.emplace(widen(value.as_string()), std::regex::ECMAScript);
        } catch (const std::regex_error&) {
          return std::unexpected(refuse(location, key, "is not a regular expression this validator reads"));
        }
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" ||
                 key == "maxItems" || key == "minProperties" || key == "maxProperties") {
        auto n = count(value, key);
        if (!n) return std::unexpected(n.error());
        if (key == "minLength") node.min_length = *n;
        else if (key == "maxLength") node.max_length = *n;
        else if (key == "minItems") node.min_items = *n;
        else if (key == "maxItems") node.max_items = *n;
        else if (key == "minProperties") node.min_properties = *n;
        else node.max_properties = *n;
      } else if (key == "minimum" || key == "maximum") {
        if (!value.is_number()) return std::unexpected(refuse(location, key, "must be a number"));
        (key == "minimum" ? node.minimum : node.maximum) = value;
      } else if (key == "uniqueItems") {
        if (!value.is_bool()) return std::unexpected(refuse(location, key, "must be a boolean"));
        node.unique_items = value.as_bool();
      } else if (key == "required") {
        constexpr std::string_view rule = "must be an array of distinct strings";
        if (!value.is_array()) return std::unexpected(refuse(location, key, rule));
        // The names collected so far double as the list to check for duplicates.
        for (const Value& name : value.as_array()) {
          if (!name.is_string() ||
              std::find(node.required.begin(), node.required.end(), name.as_string()) != node.required.end())
            return std::unexpected(refuse(location, key, rule));
          node.required.push_back(name.as_string());
        }
      } else if (key == "properties") {
        if (!value.is_object())
          return std::unexpected(refuse(location, key, "must be an object of schemas"));
        for (const json::Member& property : value.as_object()) {
          auto c = child(property.second, key, property.first);
          if (!c) return std::unexpected(c.error());
          node.properties.emplace_back(property.first, *c);
        }
      } else if (key == "additionalProperties" || key == "items" || key == "propertyNames" ||
                 key == "if" || key == "then" || key == "else") {
        // An array as the value of "items" is refused by compile itself, which takes only an
        // object or a boolean.
        auto c = child(value, key);
        if (!c) return std::unexpected(c.error());
        if (key == "additionalProperties") node.additional_properties = *c;
        else if (key == "items") node.items = *c;
        else if (key == "propertyNames") node.property_names = *c;
        else if (key == "if") node.if_ = *c;
        else if (key == "then") node.then_ = *c;
        else node.else_ = *c;
      } else if (key == "oneOf" || key == "allOf") {
        auto list = schema_list(value, key);
        if (!list) return std::unexpected(list.error());
        (key == "oneOf" ? node.one_of : node.all_of) = std::move(*list);
      }
      // Any other word is not a keyword of the draft: ignored, as the draft says.
    }
    const std::optional<std::size_t> ref = program_->nodes[index].ref;
    // Indexing again is required, since compiling the children may have moved the node list since
    // the slot was taken.
    program_->nodes[index] = std::move(node);
    program_->nodes[index].ref = ref;
    return index;
  }

  // Resolves the JSON pointer of a "$ref" (percent-encoded, as a URI fragment) to a node,
  // compiling the target when the walk has not met it.
  std::expected<std::size_t, std::string> resolve(const std::string& pointer,
                                                  const std::string& from) {
    // Refusals name the schema that holds the reference, not the place it points to.
    auto fail = [&](std::string_view why) {
      return std::unexpected(refuse(from, "$ref", why));
    };
    // Percent-escapes are undone over the whole pointer before it is split and its "~" escapes are
    // read. "/$defs/a~0b~1c%25" first becomes "/$defs/a~0b~1c%" and then the tokens "$defs" and
    // "a~b/c%".
    std::string decoded;
    for (std::size_t i = 0; i < pointer.size(); ++i) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (pointer[i] == '%') {
        // Both hex digits must lie inside the text, so a "%" among the last two characters is
        // refused.
        if (i + 2 >= pointer.size() || hex(pointer[i + 1]) < 0 || hex(pointer[i + 2]) < 0)
          return fail("holds a bad percent-escape");
        decoded += static_cast<char>(hex(pointer[i + 1]) * 16 + hex(pointer[i + 2]));
        i += 2;
      } else {
        decoded += pointer[i];
      }
    }
    const Value* at = &root_;
    std::string location;
    std::size_t start = 1;
    // The bound is inclusive so that a trailing "/" yields a last, empty token: "/properties/"
    // looks up the member named "" inside "properties". An empty pointer skips the loop and stays
    // at the root.
    while (start <= decoded.size() && !decoded.empty()) {
      std::size_t end = decoded.find('/', start);
      if (end == std::string::npos) end = decoded.size();
      std::string token;
      for (std::size_t i = start; i < end; ++i) {
        if (decoded[i] != '~') {
          token += decoded[i];
        } else if (i + 1 < end && (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
          token += decoded[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          return fail("holds a bad \"~\" escape");
        }
      }
      if (at->is_object()) {
        at = at->find(token);
      } else if (at->is_array()) {
        // Accepts plain decimal positions: "0" and "12" pass, "01" and "" do not. Fewer than ten
        // digits cannot overflow the conversion, and a refused token becomes SIZE_MAX, which lies
        // past the end of the array.
        const bool number = !token.empty() && token.size() < 10 &&
                            std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                            (token == "0" || token[0] != '0');
        const std::size_t i = number ? std::stoul(token) : SIZE_MAX;
        at = i < at->as_array().size() ? &at->as_array()[i] : nullptr;
      } else {
        at = nullptr;
      }
      if (at == nullptr) return fail("points at nothing in this document");
      // The token is escaped again to give the spelling the walk used, so that a target met
      // earlier is found and not compiled twice.
      location += '/';
      location += escape_token(token);
      start = end + 1;
    }
    // Depth starts afresh at the target. If the walk did not reach it, for example under a word
    // that is no keyword, it is compiled now and has to be a valid schema.
    return compile(*at, location, 0);
  }

  // A cycle among the applicators that apply to the same data ("allOf", "oneOf", "if", "then",
  // "else", "$ref"): the location of a node on it, or none.
  std::optional<std::string> find_cycle() const {
    const std::vector<Node>& nodes = program_->nodes;
    std::vector<std::uint8_t> state(nodes.size(), 0);  // 0 new, 1 on the path, 2 done
    // Lists the nodes applied to the same value as node n. "items", "properties",
    // "additionalProperties" and "propertyNames" are left out because they move on to an element,
    // a member or a name, so a loop through them uses up data.
    auto in_place = [&](std::size_t n) {
      std::vector<std::size_t> out(nodes[n].all_of);
      out.insert(out.end(), nodes[n].one_of.begin(), nodes[n].one_of.end());
      for (const auto& o : {nodes[n].if_, nodes[n].then_, nodes[n].else_, nodes[n].ref})
        if (o) out.push_back(*o);
      return out;
    };
    // Starting from each unvisited node also finds loops among definitions that the root does not
    // reach.
    for (std::size_t start = 0; start < nodes.size(); ++start) {
      if (state[start] != 0) continue;
      // Depth-first without recursion: (node, its successors, the next one to visit).
      std::vector<std::pair<std::size_t, std::pair<std::vector<std::size_t>, std::size_t>>> stack;
      stack.push_back({start, {in_place(start), 0}});
      state[start] = 1;
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next.second == next.first.size()) {
          state[node] = 2;
          stack.pop_back();
          continue;
        }
        // The position is advanced before the push below, which may reallocate the stack and leave
        // `node` and `next` dangling.
        const std::size_t successor = next.first[next.second++];
        // A successor still on the path closes a loop. For {"allOf": [{"$ref": "#"}]} the path is
        // node 0, then node 1, whose reference leads back to 0, so "#/allOf/0" is reported. A
        // finished successor is merely shared and is passed over.
        if (state[successor] == 1) return location_of(node);
        if (state[successor] == 0) {
          state[successor] = 1;
          stack.push_back({successor, {in_place(successor), 0}});
        }
      }
    }
    return std::nullopt;
  }

  // Searches the map by value, in linear time; it is called only when a loop has been found.
  std::string location_of(std::size_t node) const {
    for (const auto& [location, index] : compiled_)
      if (index == node) return location;
    return {};
  }

  const Value& root_;
  std::unique_ptr<Program> program_ = std::make_unique<Program>();
  // Escaped location to node index, filled as soon as a node gets its slot.
  std::map<std::string, std::size_t> compiled_;
  std::vector<PendingRef> pending_;
};

// An integer satisfies either "number" or "integer". A float satisfies "number", and "integer"
// only with a zero fraction, so 1.0 passes both and 1.5 just the first.
bool matches_type(std::uint8_t types, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return types & TNull;
    case Kind::Bool: return types & TBoolean;
    case Kind::Int:
    case Kind::UInt: return types & (TNumber | TInteger);
    case Kind::Float: return (types & TNumber) || ((types & TInteger) && is_integral(v));
    case Kind::String: return types & TString;
    case Kind::Array: return types & TArray;
    case Kind::Object: return types & TObject;
  }
  return false;
}

// Holds nothing but a reference to the nodes, so the program must outlive it.
class Evaluator {
 public:
  explicit Evaluator(const Program& program) : nodes_(program.nodes) {}

  // Applies one node to one value; all keywords present must agree, and the first that fails
  // decides. The depth counts schema applications, including those that stay on the same value,
  // and values 0 to 512 are evaluated.
  bool valid(std::size_t index, const Value& v, std::size_t depth) const {
    if (depth > evaluation_depth_limit) return false;
    const Node& n = nodes_[index];
    if (n.boolean) return *n.boolean;
    if (n.types != 0 && !matches_type(n.types, v)) return false;
    if (n.constant && !equal(*n.constant, v)) return false;
    if (n.one_of_values && std::none_of(n.one_of_values->begin(), n.one_of_values->end(),
                                        [&](const Value& e) { return equal(e, v); }))
      return false;
    // Bounds concern numbers only, so {"minimum": 5} accepts a string.
    if (v.is_number()) {
      if (n.minimum && compare_numbers(v, *n.minimum) < 0) return false;
      if (n.maximum && compare_numbers(v, *n.maximum) > 0) return false;
    }
    if (v.is_string() && !string_valid(n, v.as_string())) return false;
    if (v.is_array() && !array_valid(n, v.as_array(), depth)) return false;
    if (v.is_object() && !object_valid(n, v.as_object(), depth)) return false;
    for (const std::size_t s : n.all_of)
      if (!valid(s, v, depth + 1)) return false;
    // Stops at the second match, as the answer is then settled. With [{"type": "integer"},
    // {"minimum": 2}] the value 1 matches one entry and passes, 3 matches both and fails, and 1.5
    // matches neither and fails.
    if (!n.one_of.empty()) {
      std::size_t passing = 0;
      for (const std::size_t s : n.one_of)
        if (valid(s, v, depth + 1) && ++passing > 1) return false;
      if (passing != 1) return false;
    }
    // The condition only selects a branch and its own result is no failure, so without either
    // branch it is not evaluated. A selected branch that is absent accepts the value.
    if (n.if_ && (n.then_ || n.else_)) {
      const auto& branch = valid(*n.if_, v, depth + 1) ? n.then_ : n.else_;
      if (branch && !valid(*branch, v, depth + 1)) return false;
    }
    // The reference adds to the keywords beside it and does not replace them.
    if (n.ref && !valid(*n.ref, v, depth + 1)) return false;
    return true;
  }

 private:
  static bool string_valid(const Node& n, const std::string& s) {
    if (n.min_length || n.max_length) {
      // Counting walks the text, so it is done only when a length limit asks for it.
      const std::size_t length = unicode::scalar_count(s);
      if (n.min_length && length < *n.min_length) return false;
      if (n.max_length && length > *n.max_length) return false;
    }
    if (n.pattern) {
      // The regular expression engine recurses once per character it consumes.
      if (unicode::scalar_count(s) > pattern_text_limit) return false;
      // Searching, not matching the whole text, leaves the pattern unanchored: "b" accepts "abc".
      if (!std::regex_search(widen(s), *n.pattern)) return false;
    }
    return true;
  }

  bool array_valid(const Node& n, const json::Array& a, std::size_t depth) const {
    if (n.min_items && a.size() < *n.min_items) return false;
    if (n.max_items && a.size() > *n.max_items) return false;
    // Compares every pair, n(n-1)/2 in the worst case, because values are compared by content and
    // have no order to sort by here.
    if (n.unique_items)
      for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = i + 1; j < a.size(); ++j)
          if (equal(a[i], a[j])) return false;
    if (n.items)
      for (const Value& e : a)
        if (!valid(*n.items, e, depth + 1)) return false;
    return true;
  }

  bool object_valid(const Node& n, const json::Object& o, std::size_t depth) const {
    if (n.min_properties && o.size() < *n.min_properties) return false;
    if (n.max_properties && o.size() > *n.max_properties) return false;
    for (const std::string& name : n.required)
      if (std::none_of(o.begin(), o.end(), [&](const json::Member& m) { return m.first == name; }))
        return false;
    for (const json::Member& m : o) {
      // The name is wrapped as a string value so that an ordinary schema can judge it.
      if (n.property_names && !valid(*n.property_names, Value(m.first), depth + 1)) return false;
      const auto declared = std::find_if(n.properties.begin(), n.properties.end(),
                                         [&](const auto& p) { return p.first == m.first; });
      // A declared member is judged by its own schema alone; "additionalProperties" sees only
      // names that "properties" of this same node does not list.
      if (declared != n.properties.end()) {
        if (!valid(declared->second, m.second, depth + 1)) return false;
      } else if (n.additional_properties && !valid(*n.additional_properties, m.second, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  const std::vector<Node>& nodes_;
};

}  // namespace

bool equal(const Value& a, const Value& b) {
  // Compared without recursion, so deep values cannot exhaust the stack.
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    // Numbers come before the kind test because 1 and 1.0 have different kinds yet are equal.
    if (x->is_number() && y->is_number()) {
      if (compare_numbers(*x, *y) != 0) return false;
      continue;
    }
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::Null: break;
      case Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Kind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Kind::Array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) work.push_back({&x->as_array()[i], &y->as_array()[i]});
        break;
      case Kind::Object:
        // With distinct names, equal sizes and a match in y for each member of x mean the same
        // set, whatever the order.
        if (x->size() != y->size()) return false;
        for (const json::Member& m : x->as_object()) {
          const Value* other = y->find(m.first);
          if (other == nullptr) return false;
          work.push_back({&m.second, other});
        }
        break;
      default: return false;
    }
  }
  return true;
}

std::expected<Schema, std::string> compile(const Value& schema) {
  // The compiler is a temporary that ends with this statement, and with it the reference to the
  // schema value.
  auto program = Compiler(schema).run();
  if (!program) return std::unexpected(program.error());
  return Schema(std::move(*program));
}

// Makes a fresh evaluator for the call, so calls on one schema share just the constant program.
bool Schema::valid(const Value& data) const {
  return Evaluator(*program_).valid(program_->root, data, 0);
}

}  // namespace common::json_schema
