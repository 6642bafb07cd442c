#pragma once

// Applying a run's saved reply to the office: the reply read as one `Output`, then each proposal
// judged and applied on its own in a fixed order (the job's task, minutes, the daily report,
// decisions, the leader's follow-ups, dissent, AI reviews, blockers, approvals, reassignments,
// published files and archived artifacts). A refused element becomes a "policy" record or a
// pending review for the owner and the rest still goes on; only the appointed leader in its
// leadership work may start follow-up work.
//
// A reply whose application cannot go through (a dissent or blocker entry out of bounds, a task or
// meeting it names gone, a NUL character in any of its texts, which no statement of the store
// takes) would fail the same way on every tick. Each job is therefore applied in a savepoint of its
// own: when the reply or the records it names fail, everything it wrote is undone, the job is set
// aside as "blocked" with the error (the reply stays in its `result`), the
// "output-review:<job id>" review is written for the owner and the call succeeds, so the tick goes
// on with the other jobs. Errors of the store itself still fail the call.
//
// Before any of that, every stored copy of the reply (the job's result and usage, the "response"
// record, the attempt's raw usage) is cleaned with today's run redaction: a reply saved by an
// earlier build may hold what that build did not redact.

#include <cstdint>
#include <expected>
#include <string>

#include "common/office/work.h"
#include "server/office/context.h"

namespace server::office::runs {

/// Applies the saved reply of `job` (a job not "response_saved" is left alone). The caller holds
/// the store lock and an open transaction (the tick's); this call nests a savepoint in it. Files
/// published and snapshots archived are not undone by a rollback (a repeat finds its own files).
std::expected<void, std::string> apply_response(const Context& ctx, common::office::Job job, std::uint64_t now);

}  // namespace server::office::runs
