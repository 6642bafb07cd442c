#pragma once

// The prompt of one office run, the visibility of meeting-bound records to a job, and the
// credential scrub of run texts.
//
// `context` builds the one prompt a job sends to its provider from the office store: the smoke
// check, a guest's contribution, a meeting turn or an ordinary employee job (reports add one
// sentence). It only reads. Every inserted value has its cut, the head is cut at 18,000
// characters, the optional context shares one budget derived from 62,000, and the whole prompt is
// cut at 62,000 characters (32,000 for a guest). Lengths count characters, never bytes.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/store.h"

namespace server::office::runtime {

inline constexpr std::size_t kPromptCap = 62000;
inline constexpr std::size_t kGuestPromptCap = 32000;
inline constexpr std::size_t kRedactedCap = 64000;
inline constexpr std::string_view kRedacted = "[credential redacted]";

/// The prompt for `job` of `team` (as the caller loaded it) at the office clock's now, or the
/// first failed read or refused check.
std::expected<std::string, std::string> context(store::Store& store, const common::office::Team& team,
                                                const common::office::Job& job);

/// Whether `job` may see what belongs to `meeting_id`: everything outside meetings, a meeting of
/// its own team that is not restricted, and a restricted one only for an attendee in a run for
/// that meeting or in a report run. A meeting that cannot be read is an error.
std::expected<bool, std::string> visible(store::Store& store, std::optional<std::string_view> meeting_id,
                                         const common::office::Job& job);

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

/// The instant as RFC 3339 UTC at millisecond precision ("2026-12-26T18:05:25.000Z").
std::string utc_text(std::uint64_t ms);

}  // namespace server::office::runtime
