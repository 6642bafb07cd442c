#pragma once

// The credential scrub of an office run's texts, and what makes a text from outside storable.
//
// Uses: the job runtime scrubs the prompt, the persona, progress, session ids, usage, the reply
// and errors with the run redaction list before it stores or sends them (server/office/execute.h,
// server/office/runs.h); applying a saved reply cleans every stored copy of it the same way
// (server/office/apply.h).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace server::office::runtime {

inline constexpr std::size_t kRedactedCap = 64000;
inline constexpr std::string_view kRedacted = "[credential redacted]";

/// `text` with every occurrence of each credential value longer than 3 bytes replaced by
/// "[credential redacted]", in the order given, then cut to its first 64,000 characters: the
/// scrub of prompts, personas, progress, session reports and failure texts.
///
/// An occurrence is the value as it is, or the value as JSON writes text, which is how a worker
/// can hand it back unseen: any of its characters as a "\uXXXX" escape (hex digits in either
/// case, a pair of them beyond U+FFFF) or as its short escape ("\/" for a solidus), in any text,
/// JSON or not. The escapes may be escaped again (a JSON text inside a JSON string, as deep as
/// three readings), so that no reading of the kept text, by a JSON reader, an unescape or both,
/// gives the value back. An occurrence that begins inside an escape of the text ("\n" before
/// it, the digits of a "\u00") takes that escape with it, so a text that read as JSON still does.
/// A text with no occurrence is returned byte for byte.
std::string redact(std::string_view text, std::span<const std::string> credentials);
/// The same replacements with the whole length kept: the scrub of a provider's reply and its
/// usage report, which are saved whole, never cut into a text that no longer reads as the reply.
std::string redact_whole(std::string_view text, std::span<const std::string> credentials);

/// A text from outside the office (a provider's reply, error, progress report, session id or
/// usage) as the office can keep it: valid UTF-8, each maximal ill-formed part replaced by U+FFFD,
/// and each NUL character replaced by U+FFFD too, since the store's statements take no text
/// holding one. A text that needs neither is returned byte for byte.
std::string storable(std::string_view text);

}  // namespace server::office::runtime
