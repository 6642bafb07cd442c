#pragma once

// The prompt of one office run and the visibility of meeting-bound records to a job. The
// credential scrub of run texts is server/office/redaction.h.
//
// `context` builds the one prompt a job sends to its provider from the office store: the smoke
// check, a guest's contribution, a meeting turn or an ordinary employee job (reports add one
// sentence). It only reads. Every inserted value has its cut, the head is cut at 18,000
// characters, the optional context shares one budget derived from 62,000, and the whole prompt is
// cut at 62,000 characters (32,000 for a guest). Lengths count characters, never bytes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/store.h"

namespace server::office::runtime {

inline constexpr std::size_t kPromptCap = 62000;
inline constexpr std::size_t kGuestPromptCap = 32000;

/// The prompt for `job` of `team` (as the caller loaded it) at the office clock's now, or the
/// first failed read or refused check.
std::expected<std::string, std::string> context(store::Store& store, const common::office::Team& team,
                                                const common::office::Job& job);

/// Whether `job` may see what belongs to `meeting_id`: everything outside meetings, a meeting of
/// its own team that is not restricted, and a restricted one only for an attendee in a run for
/// that meeting or in a report run. A meeting that cannot be read is an error.
std::expected<bool, std::string> visible(store::Store& store, std::optional<std::string_view> meeting_id,
                                         const common::office::Job& job);

/// The instant as RFC 3339 UTC at millisecond precision ("2026-12-26T18:05:25.000Z").
std::string utc_text(std::uint64_t ms);

}  // namespace server::office::runtime
