#pragma once

// One agent turn against an HTTP model provider, the body of the provider worker: requests to
// the provider round after round, the model's tool calls run on the local tool servers in
// between, until the model answers with text. Nothing is retried and no partial reply is kept.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/backend/http_provider.h"
#include "client/backend/skill_client.h"
#include "common/json.h"

namespace client::backend::generation {

/// The limits of one turn.
inline constexpr std::size_t max_prompt_bytes = 262'144;
inline constexpr std::size_t max_images = 8;
inline constexpr std::size_t max_request_bytes = 33'554'432;
inline constexpr std::size_t max_answer_bytes = 2'097'152;
inline constexpr std::uint64_t max_tool_rounds = 25;
inline constexpr std::size_t max_calls_run = 16;
inline constexpr std::size_t max_reply_bytes = 32'000;

/// Runs one turn: the reply text (not trimmed) with the turn's tokens, or the sentence that ended
/// it (a provider failure's text or a plain sentence).
boost::asio::awaitable<std::expected<http_provider::WorkerOutput, std::string>> generate(
    http_provider::WorkerInput input, std::vector<skill_client::Endpoint> endpoints);

/// How reading an answer body ended.
enum class BodyEnd { Complete, TooLarge, Interrupted };

/// The parsed body of a 2xx answer: "The provider response exceeded its size limit.", "…was
/// interrupted." or "…returned an unreadable response." otherwise. Wipes `bytes` (its whole
/// capacity) whatever the outcome.
std::expected<common::json::Value, http_provider::Failure> bounded_json(BodyEnd end, std::string& bytes);

/// The failure an answer status stands for; none for 2xx. `tools_enabled` picks the sentence of
/// a rejected request.
std::optional<http_provider::Failure> status_failure(unsigned status, bool tools_enabled);

}  // namespace client::backend::generation
