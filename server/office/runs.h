#pragma once

// The durable ends of one office run: whether a leased run still has authority, its saved reply,
// and its failure with everything the failure reaches (meeting, task, failure count and breaker,
// daily report, the leader's check-in).
//
// Each takes the handler context of a caller that holds the store lock and runs its whole body
// as one store transaction. Saving and failing are fenced: they act only on a job that is still
// "running" under the run's own lease; a run whose lease ran out or whose authority was taken
// away has its job cancelled instead, and a job that moved on is left untouched.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/office/work.h"
#include "server/office/context.h"

namespace server::office::runs {

/// Largest reply kept, in bytes.
inline constexpr std::size_t kMaxReplyBytes = 128000;
/// Characters of a failure kept in the job's `error` and the attempt's reason.
inline constexpr std::size_t kMaxErrorChars = 4000;

/// Whether `job` may still act at `now`: a valid run, and, once its profile revision is pinned,
/// the member's profile file still hashing to it (an unreadable or unresolvable profile is no).
std::expected<bool, std::string> authorized_run(const Context& ctx, const common::office::Job& job,
                                                std::uint64_t now);

/// Stores the reply of the run that leased `job`: the job "response_saved" with the reply as its
/// result, the attempt entity and the "response" record. The limit is judged on the reply as
/// the provider gave it: over 128,000 bytes is refused with nothing written. What is kept of the
/// reply and of the usage text is made storable and scrubbed of the owner key and of
/// `credentials` (`runtime::redact_whole`), so it may be longer than the provider's bytes.
std::expected<void, std::string> save_response(const Context& ctx, const common::office::Job& job,
                                               std::string_view reply, std::optional<std::string> usage,
                                               std::span<const std::string> credentials, std::uint64_t now);

/// Records that the run that leased `job` produced no usable reply. The failure text is made
/// storable and scrubbed of the owner key and of `credentials` first (a configuration error can
/// quote a secret), then kept whole in the task result and the failure record and cut to 4,000
/// characters in the job's error and the attempt's reason.
std::expected<void, std::string> fail_job(const Context& ctx, const common::office::Job& job,
                                          std::string_view failure, std::span<const std::string> credentials,
                                          std::uint64_t now);

}  // namespace server::office::runs
