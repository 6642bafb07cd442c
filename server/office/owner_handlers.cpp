/*
 * Turns one office request into a call of the handler for its type. std::visit selects the stored
 * alternative, and the if constexpr chain in owner_request binds that type to its handler at
 * compile time. Each branch passes on only the parts of OwnerScope that its handler takes, and
 * either wraps the call in in_transaction or calls it directly. Types the engine serves itself
 * give an empty optional, and a type in neither group stops the build.
 */
#include "server/office/owner_handlers.h"

#include <type_traits>

#include "server/office/approvals.h"
#include "server/office/backup.h"
#include "server/office/detail_views.h"
#include "server/office/sources.h"
#include "server/office/task_operations.h"
#include "server/office/team_commands.h"
#include "server/office/work_commands.h"

namespace server::office {

using common::json::Value;
using store::Store;
using Answer = std::expected<Value, std::string>;
namespace rq = common::office::requests;

namespace {

// A fold over ||, so an empty Ts list gives false. It backs the static_assert that closes the
// chain in owner_request.
template <class T, class... Ts>
constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

// Templated so that one helper fits the result types of both save_team and team_state. The error
// text passes through unchanged. It is called inside the transaction body, so the team is
// converted to JSON before that body returns.
template <class T>
Answer team_answer(std::expected<T, std::string> team) {
  if (!team) return std::unexpected(team.error());
  return store::to_json(*team);
}

}  // namespace

// The braces fill OwnerScope by position, so the order here must follow the field order of the
// struct. Swapping the two directories would still compile, because both fields are paths. The
// store is held by reference, so the scope must not outlive it.
OwnerScope owner_scope(const Context& context) {
  return {context.store,     context.office_dir, context.profiles_dir, context.principal,
          context.owner_key, context.fixture};
}

std::optional<Answer> owner_request(OwnerScope& scope, const common::office::OfficeRequest& request) {
  Store& store = scope.store;
  // The body takes no argument and works on the captured `store`. Its Answer is also the result of
  // the transaction callback, so store.transaction sees a refusal as an error value and not as an
  // exception.
  auto in_transaction = [&](auto body) -> Answer { return store.transaction([&](Store&) { return body(); }); };
  // The lambda names its return type because std::visit needs the same type from every
  // alternative, while the branches return either an Answer or std::nullopt.
  return std::visit(
      [&](const auto& r) -> std::optional<Answer> {
        using R = std::decay_t<decltype(r)>;
        // The branches that do not match are discarded for each R, so a branch may use members
        // such as r.value() or r.team_id that other request types lack.
        if constexpr (std::is_same_v<R, rq::SaveTeam>) {
          TeamScope team_scope{store, scope.office_dir, scope.profiles_dir, scope.fixture};
          return in_transaction([&] { return team_answer(save_team(team_scope, r.value())); });
        } else if constexpr (std::is_same_v<R, rq::TeamState>) {
          return in_transaction([&] { return team_answer(team_state(store, r.team_id, r.state)); });
        } else if constexpr (std::is_same_v<R, rq::Meeting>) {
          return in_transaction([&] { return meeting(store, r); });
        } else if constexpr (std::is_same_v<R, rq::Standup>) {
          return in_transaction([&] { return standup(store, r); });
        } else if constexpr (std::is_same_v<R, rq::MeetingMessage>) {
          return in_transaction([&] { return meeting_message(store, r); });
        } else if constexpr (std::is_same_v<R, rq::Assign>) {
          return in_transaction([&] { return assign(store, r); });
        } else if constexpr (std::is_same_v<R, rq::Review>) {
          return in_transaction([&] { return review(store, r); });
        } else if constexpr (std::is_same_v<R, rq::Direction>) {
          return in_transaction([&] { return direction(store, r); });
        } else if constexpr (std::is_same_v<R, rq::Cancel>) {
          return in_transaction([&] { return cancel(store, r); });
        } else if constexpr (std::is_same_v<R, rq::Retry>) {
          return in_transaction([&] { return retry(store, r); });
        } else if constexpr (std::is_same_v<R, rq::VerifyTask>) {
          // WorkScope, like TaskScope and ApprovalScope below, is filled by position with the
          // store, the office folder and the principal.
          WorkScope work{store, scope.office_dir, scope.principal};
          return in_transaction([&] { return verify_task(work, r); });
        } else if constexpr (std::is_same_v<R, rq::Purge>) {
          return in_transaction([&] { return purge(store, r); });
        } else if constexpr (std::is_same_v<R, rq::TeamDetail>) {
          // From here to TaskDetail the handlers are called without in_transaction, so no
          // transaction is opened at this level for them.
          return team_detail(store, r);
        } else if constexpr (std::is_same_v<R, rq::MeetingDetail>) {
          return meeting_detail(store, r);
        } else if constexpr (std::is_same_v<R, rq::Items>) {
          return items(store, r);
        } else if constexpr (std::is_same_v<R, rq::Records>) {
          return records(store, r);
        } else if constexpr (std::is_same_v<R, rq::RecordDetail>) {
          return record_detail(store, r);
        } else if constexpr (std::is_same_v<R, rq::Artifact>) {
          return artifact(store, scope.office_dir, r);
        } else if constexpr (std::is_same_v<R, rq::ProfileRevision>) {
          return profile_revision(store, r);
        } else if constexpr (std::is_same_v<R, rq::TaskDetail>) {
          return task_detail(store, r);
        } else if constexpr (std::is_same_v<R, rq::TaskUpdate>) {
          TaskScope task{store, scope.office_dir, scope.principal};
          return in_transaction([&] { return task_update(task, r); });
        } else if constexpr (std::is_same_v<R, rq::CancelTask>) {
          return in_transaction([&] { return cancel_task(store, r); });
        } else if constexpr (std::is_same_v<R, rq::ApprovalRequest>) {
          return in_transaction([&] { return approval_request(store, r); });
        } else if constexpr (std::is_same_v<R, rq::ApprovalDecision>) {
          ApprovalScope approval{store, scope.office_dir, scope.principal};
          return in_transaction([&] { return approval_decision(approval, r); });
        } else if constexpr (std::is_same_v<R, rq::Source>) {
          // The one branch that passes the owner key on; the other handlers are not given it.
          SourceScope source_scope{store, scope.owner_key};
          return in_transaction([&] { return source(source_scope, r); });
        } else if constexpr (std::is_same_v<R, rq::ExportTeam>) {
          return export_team(store, r.team_id);
        } else if constexpr (std::is_same_v<R, rq::Retain>) {
          return retain(store, r.team_id);
        } else if constexpr (std::is_same_v<R, rq::Backup>) {
          return backup(store, scope.office_dir);
        } else {
          // The condition depends on R, so it is checked only for types that reach this branch.
          // Dashboard is listed and yields std::nullopt, while a new request type with no branch
          // above fails to compile instead of being reported as unhandled at run time.
          static_assert(is_one_of<R, rq::Dashboard, rq::SchedulePreview, rq::Readiness, rq::ProviderSmoke,
                                  rq::ActivateSchedule, rq::PauseSchedule, rq::StopAll, rq::ResumeHost, rq::Events>,
                        "every owner action has a handler here or in the engine");
          return std::nullopt;
        }
      },
      static_cast<const common::office::requests::Variant&>(request));
}

}  // namespace server::office
