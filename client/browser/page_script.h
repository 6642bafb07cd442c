#pragma once

// The page script: the fixed JavaScript text that the browser driver installs in an isolated
// world of every document of the agent's window (client/browser/page_script.js, embedded at
// build time), and the expressions that call its functions.

#include <optional>
#include <string>
#include <string_view>

namespace client::browser {

/// The name of the isolated world the script lives in; page scripts cannot reach it.
inline constexpr std::string_view world_name = "quillmarsh-browser-control";

/// The whole script text. Installing it twice in one world does nothing the second time.
std::string_view page_script();

/// Expressions calling the script's functions. Every text argument is written as a JSON string
/// literal and every number in its shortest round-trip form, so no agent or page text is ever
/// pasted into the expression as code.
namespace page_call {
std::string status(std::string_view text);
std::string move(double x, double y);
std::string point(std::string_view ref, bool typing);
std::string click();
std::string snapshot(std::string_view agent_label);
std::string select_text(std::string_view ref);
std::string check_focus();
std::string wait_state(std::string_view ref, std::string_view state, const std::optional<std::string>& text);
std::string select_option(std::string_view ref, std::string_view value);
std::string extract(const std::optional<std::string>& ref);
std::string invalidate();
}  // namespace page_call

}  // namespace client::browser
