#pragma once

// One turn of a command-line agent: the outside program remembers nothing, so each turn hands it
// the standing instructions, the recent conversation and the request in one text; a `claude` turn
// gets the saved sign-in's token and, with a photo, a stream-json turn carrying the picture. An
// agent on an HTTP model provider runs the same turn with this program's provider worker, through
// the supervised launch.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/backend/cli_agent.h"
#include "client/backend/macos_auth.h"
#include "client/backend/turn.h"

namespace client::backend {

/// The photo a `claude` turn accepts: a PNG file of 8 to 3,145,728 bytes.
inline constexpr std::size_t kMaxPhotoBytes = 3'145'728;
inline constexpr std::string_view kPhotoRefused = "The attached photo is not a PNG of at most 3 MB.";

/// How a claude turn finds the saved sign-in: `macos_auth::credential` unless a test says otherwise.
/// Called on the pool for blocking work.
using SignInLookup = std::function<std::expected<macos_auth::Credential, std::string>()>;

/// Runs the agent once for `prompt`. On success the exchange joins the agent's history; a failed
/// or dropped turn leaves the agent as it was.
boost::asio::awaitable<std::expected<turn::Reply, std::string>> run_cli_turn(CliAgent& agent, std::string prompt,
                                                                             std::optional<std::string> photo,
                                                                             turn::Progress progress,
                                                                             SignInLookup sign_in = {});

/// Appends ("them", prompt) and (the agent's name, reply), keeping the last 40 entries (6 for a
/// supervised draft).
void remember_turn(CliAgent& agent, std::string_view prompt, std::string_view reply);

/// The standard input of a `claude` photo turn: one compact JSON line with the text and the PNG.
std::string claude_photo_turn(std::string_view contextual_prompt, std::string_view photo);

/// The reply of a photo turn from the program's standard output: the last "result" event decides.
std::expected<std::string, std::string> claude_result(std::string_view output);

}  // namespace client::backend
