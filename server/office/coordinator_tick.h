#pragma once

// One coordinator tick: under the store lock and inside one store transaction it claims or renews
// this host's database lease (the "heartbeat"), settles the jobs left "running" (renewing the
// leases of this host's live workers, cancelling runs that lost their authority and recording
// runs whose lease expired as "uncertain" for the owner's review, never replaying them), applies
// saved provider replies, stops there while the host is paused, moves each active team's calendar
// and meetings on and finally dispatches the queued jobs to start now.
//
// A failing step rolls the whole tick back, the heartbeat included, so a tick either happened
// completely or not at all.

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/office/work.h"
#include "server/office/context.h"

namespace server::office::coordinator {

inline constexpr std::string_view kOtherCoordinator = "Another coordinator holds this database lease";
inline constexpr std::string_view kRevokedRun =
    "Current authorization, profile revision or cancellation state revoked the run";
inline constexpr std::string_view kLeaseExpired =
    "Worker lease expired. External effects are uncertain; CEO review is required before retry.";

/// Applies one saved reply (the job runtime's `apply_response`); a parameter so tests can watch
/// the calls.
using ApplyReply =
    std::function<std::expected<void, std::string>(const Context& ctx, common::office::Job job, std::uint64_t now)>;

/// The checks a tick runs on each running job: whether it may go on (`authorized_run`).
using AuthorizeRun =
    std::function<std::expected<bool, std::string>(const Context& ctx, const common::office::Job& job, std::uint64_t now)>;

/// The lease object this host writes at `now`, as compact JSON with its keys in sorted order.
std::string heartbeat(std::string_view host_id, std::uint64_t now, std::uint64_t process_id, bool synthetic);

/// True when the stored heartbeat text holds the lease against `host_id` at `now`: valid JSON whose
/// `host_id` is not this host's (a missing or non-string one counts as another host) and whose
/// `lease_until` is a non-negative integer after `now`.
bool held_by_other(std::string_view heartbeat_text, std::string_view host_id, std::uint64_t now);

/// Records the run of `job` as interrupted at `now`: the job "uncertain", its attempt entity, the
/// recovery review, the "recovery" audit record, its task blocked, its meeting partial and, for a
/// "task" job of anyone but the leader, the leader's check-in.
std::expected<void, std::string> recover(store::Store& store, common::office::Job job, std::uint64_t now);

/// One tick on the store `ctx` holds locked; `active` holds the ids of the jobs with a live worker
/// in this process. The jobs leased in this tick, in start order.
std::expected<std::vector<common::office::Job>, std::string> tick(const Context& ctx, std::uint64_t now,
                                                                  const std::set<std::string>& active,
                                                                  const AuthorizeRun& authorize,
                                                                  const ApplyReply& apply);

}  // namespace server::office::coordinator
