#pragma once

// Job dispatch: the last step of a coordinator tick. Decides which queued jobs start now, leases
// each of them to this host and returns them in start order. It enforces, in this order of
// precedence: the due time, the host limit of 16 running jobs, fairness between teams (one start
// per team and tick while two or more teams wait, the team after the last served one first), team
// state, appointed-leader changes, one job at a time per capacity key, meeting reservations, the
// team's worker slots with the last one kept for the leader, meeting turn order, office hours (with
// the per-job exception and after-hours meetings), task dependencies and attempt allowance, the
// failure circuit (smoke jobs exempt), the member and team daily turn allowances and, for guests,
// the home team's capacity.
//
// Runs on the store its caller holds locked, inside the tick's transaction: any store or rule
// error ends the call and the caller rolls everything back. A job that fails a check is skipped
// (left queued), blocked, cancelled or moved to the team's next office opening.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/office/work.h"
#include "server/office/store.h"

namespace server::office::coordinator {

/// How long a lease granted at `now` lasts, in milliseconds.
inline constexpr std::uint64_t kLeaseMs = 15000;
/// The running count (at dispatch start) plus this tick's starts may not pass this bound, so at
/// most 16 jobs run at once.
inline constexpr std::size_t kHostRunBound = 15;

/// A stored daily counter: its unsigned decimal value, 0 when missing or not a plain number.
std::uint64_t counter(const std::optional<std::string>& text);

/// The people a meeting reserves: its draft's attendees, then each guest invitation as
/// "guest:" TEAM ":" MEMBER.
std::vector<std::string> participants(const common::office::Meeting& meeting);

/// Selects and leases the queued jobs to start at `now` for host `host_id`; the started jobs as
/// stored, in start order.
std::expected<std::vector<common::office::Job>, std::string> dispatch(store::Store& store, std::string_view host_id,
                                                                      std::uint64_t now);

/// Starts `job` for host `host_id` at `now` with exactly the writes a dispatch start makes (the
/// lease, the stop key, the attempt entity, the member and team daily counters and a guest's home
/// team counters, the meeting and the task moved on, the "attempt" audit record, the last served
/// team) and none of dispatch's checks: for a caller that picked the job itself. The job as stored.
std::expected<common::office::Job, std::string> start_job(store::Store& store, std::string_view host_id,
                                                          common::office::Job job, std::uint64_t now);

}  // namespace server::office::coordinator
