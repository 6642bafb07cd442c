#pragma once

// The job runtime: one office job that the coordinator has leased, run through its member's
// provider and ended in exactly one way: its reply saved (`save_response`), the job failed with a
// sentence (`fail_job`), or, when its reservation or authority went away meanwhile, a silent stop
// that leaves the job to the coordinator's recovery.
//
// `execute` prepares the run under the store lock (configuration, run folder, prompt, the pinned
// profile revision and the run snapshot), checks the provider's version contract and the lease
// again outside fixture mode, then races the provider turn against the team's turn deadline with
// the store unlocked. The provider turn is a parameter: the coordinator passes `provider_turn`,
// tests and the office harness pass fakes.
//
// Every text that leaves a run (prompt, persona, progress, session id, usage, reply, errors) is
// made storable and scrubbed with the run redaction list (the owner key and every secret-named
// variable of the server's environment), in every form `runtime::redact` knows, before it is
// stored.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "common/office/work.h"

namespace server::office {
class Office;
}

namespace server::office::runs {

/// What a provider turn reports while it works, as (phase, detail): "usage" with the provider's
/// usage object as JSON text, "session" with the provider's thread id, any other phase with a
/// progress sentence. Called on the turn's own task; never fails the run.
using Progress = std::function<void(const std::string& phase, const std::string& detail)>;

/// One provider turn of an office run: the run's configuration, the redacted prompt and the
/// run's progress callback in; the reply text, or the error's sentence, out. Dropping the
/// awaitable before it completes (the deadline, a cancelled run) must end everything it started.
using ProviderTurn = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    client::Config config, std::string prompt, Progress progress)>;

/// The real provider turn: a fresh agent backend started from `config` behind the launch gate
/// (`require_launch_authority`), one turn with `prompt`, the backend dropped in every outcome.
/// Only the reply text is kept; usage reaches the office through "usage" reports. The agent is
/// told to start its tool relays as `relay_program_beside_server`. In this build the turn always
/// ends at the profile authority check or at the launch gate, before any tool server or process
/// starts.
/// The client program in the running server's folder, as text; empty when the running program
/// cannot be found.
std::string relay_program_beside_server();

boost::asio::awaitable<std::expected<std::string, std::string>> provider_turn(client::Config config,
                                                                              std::string prompt, Progress progress);

inline constexpr std::string_view kDeadlineReached =
    "Provider response deadline reached; worker stopped. Check any external side effects before retry.";
inline constexpr std::string_view kReservationRevoked = "Work reservation was revoked";
inline constexpr std::string_view kAuthorizationRevoked = "Current run authorization was revoked";

/// Characters kept of a usage report, of a progress text and of a provider session id.
inline constexpr std::size_t kMaxUsageChars = 2000;
inline constexpr std::size_t kMaxProgressChars = 1600;
inline constexpr std::size_t kMaxSessionChars = 128;
/// An unchanged progress text is recorded again only after this many milliseconds.
inline constexpr std::uint64_t kProgressRepeatMs = 15000;

/// The run redaction list, one for every text of a run: the owner key, then the values of
/// OPENAI_API_KEY, ANTHROPIC_API_KEY and CLAUDE_CODE_OAUTH_TOKEN that are set in this process's
/// environment, in that order, then every other secret-named variable's value
/// (`connections::secret_values`: TOKEN, SECRET, PASSWORD or API_KEY in its name), longest first.
std::vector<std::string> redaction_list(std::string_view owner_key);

/// Where the attempts of a job run: data directory / "office-runs" / job id / attempts, outside
/// the owner-only office folder so that an agent's working folder never lies below the owner key.
std::string run_folder_name(const common::office::Job& job);

/// How one run ended, for the caller's log: the store already holds what was recorded.
struct RunEnd {
  enum class Kind {
    Saved,    // the reply was handed to `save_response` and kept
    Failed,   // `fail_job` was given `message` (which records nothing when the job moved on)
    Stopped,  // a silent stop: re-validation refused, the store could not be locked, or cancelled
  };
  Kind kind = Kind::Stopped;
  std::string message;  // the failure sentence as given to `fail_job`, before its redaction
};

/// Runs the leased `job` (status "running" under its lease) to its end with `turn`. The team's
/// `turn_seconds` bound the turn, counted from its start; the turn is polled before the timer, so
/// a turn that is ready wins over a deadline that is due (a deadline of 0 still lets a turn that
/// ends at once record its own outcome); at the deadline the turn is dropped and the job failed
/// with kDeadlineReached.
///
/// Cancellation: when the operation awaiting `execute` is cancelled (its cancellation slot, as a
/// worker's `cancellation_signal` or an aborted task delivers it), the turn is dropped, `execute`
/// waits until the turn has ended (its processes are gone) and then completes (Stopped) without
/// writing anything more; the coordinator's recovery deals with the job. `execute` runs its body on a
/// strand of its own over the caller's executor and never holds the store lock across an await.
boost::asio::awaitable<RunEnd> execute(Office office, common::office::Job job, ProviderTurn turn);

}  // namespace server::office::runs
