#pragma once

// The fifteen browser tools as the browser tool server lists them ("tools/list") and checks their
// calls: one definition per tool (name, description, input schema, hints) and the argument check
// that runs before every call.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"

namespace client::browser {

/// The tool names in the order the MCP connection entry lists them as allowed tools.
inline constexpr std::array<std::string_view, 15> allowed_tool_names = {
    "browser_navigate",   "browser_snapshot",    "browser_click",       "browser_fill",
    "browser_press_key",  "browser_scroll",      "browser_back",        "browser_close",
    "browser_list_tabs",  "browser_new_tab",     "browser_switch_tab",  "browser_close_tab",
    "browser_wait_for",   "browser_select_option", "browser_extract_structured_data",
};

/// True for one of the fifteen names.
bool is_browser_tool(std::string_view name);

/// The fifteen tool definition objects in tools/list order (browser_close last), each with its
/// members in sorted key order: annotations, description, inputSchema, name.
const common::json::Value& tool_definitions();

/// The argument check of one call: the tool must be in the table ("Unknown browser action."), the
/// arguments must fit its input schema (the tool servers' shared argument check), and
/// browser_wait_for takes "text" exactly when its state is "text".
std::expected<void, std::string> validate(std::string_view tool, const common::json::Value& arguments);

}  // namespace client::browser
