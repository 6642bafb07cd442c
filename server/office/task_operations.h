#pragma once

// The owner's operations on one office task: its detail (runs, chat projection, AI reviews), the
// owner's intervention (dependencies, priority, criteria, evidence, reassignment and the human
// check, accept or reject decision) and cancelling it with all its live runs.
//
// Uses: the office engine's operation routing, with the store locked; `task_update` and
// `cancel_task` run inside the caller's store transaction, so a refusal undoes every write made
// before it (job cancellations and a queued replacement job included). Times come from `now`.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/store.h"

namespace server::office {

/// What a task operation needs from the office that runs it.
struct TaskScope {
  store::Store& store;
  std::filesystem::path office_dir;  // for the archived artifacts the deterministic checks read
  std::string principal;             // the owner principal named as reviewer
};

/// {"task", "runs", "projection", "ai_reviews"}. Writes nothing.
std::expected<common::json::Value, std::string> task_detail(store::Store& store,
                                                            const common::office::requests::TaskDetail& r);

/// Applies the owner's intervention and answers the updated task.
std::expected<common::json::Value, std::string> task_update(TaskScope& scope,
                                                            const common::office::requests::TaskUpdate& r);

/// Cancels the task and its runs, whatever its status, and answers the cancelled task.
std::expected<common::json::Value, std::string> cancel_task(store::Store& store,
                                                            const common::office::requests::CancelTask& r);

}  // namespace server::office
