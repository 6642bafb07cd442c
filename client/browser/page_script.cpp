/*
 * Writes JavaScript source for calls on one global object in the page: each page_call function
 * joins the shared prefix, a method name and its encoded arguments into a string, and running that
 * string is left to the caller.
 */
#include "client/browser/page_script.h"

#include "common/json.h"

namespace client::browser {
namespace {

// The included file supplies the initializer itself, so it has to expand to string literals. The
// text then has static storage, and the view page_script() returns stays valid for the whole run.
constexpr std::string_view script_text =
#include "client/browser/page_script.inc"
    ;

const std::string prefix = "window.__quillmarshBrowser.";

std::string literal(std::string_view text) {
  std::string out;
  common::json::append_string(out, text);
  return out;
}

// An absent value becomes the bare word null, while a present text "null" stays a quoted string,
// so the script can tell them apart.
std::string literal_or_null(const std::optional<std::string>& text) { return text ? literal(*text) : "null"; }

std::string number(double d) { return common::json::format_double(d); }

}  // namespace

std::string_view page_script() { return script_text; }

namespace page_call {
std::string status(std::string_view text) { return prefix + "status(" + literal(text) + ")"; }
std::string move(double x, double y) { return prefix + "move(" + number(x) + "," + number(y) + ")"; }
std::string point(std::string_view ref, bool typing) {
  return prefix + "point(" + literal(ref) + ", " + (typing ? "true" : "false") + ")";
}
std::string click() { return prefix + "click()"; }
std::string snapshot(std::string_view agent_label) { return prefix + "snapshot(" + literal(agent_label) + ")"; }
std::string select_text(std::string_view ref) { return prefix + "selectText(" + literal(ref) + ")"; }
std::string check_focus() { return prefix + "checkFocus()"; }
std::string wait_state(std::string_view ref, std::string_view state, const std::optional<std::string>& text) {
  return prefix + "waitState(" + literal(ref) + "," + literal(state) + "," + literal_or_null(text) + ")";
}
std::string select_option(std::string_view ref, std::string_view value) {
  return prefix + "selectOption(" + literal(ref) + "," + literal(value) + ")";
}
std::string extract(const std::optional<std::string>& ref) { return prefix + "extract(" + literal_or_null(ref) + ")"; }
// The trailing "; true" makes the expression evaluate to true whatever invalidate() itself
// returns.
std::string invalidate() { return prefix + "invalidate(); true"; }
}  // namespace page_call

}  // namespace client::browser
