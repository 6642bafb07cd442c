#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/team_view.h"
#include "common/message.h"

// The texts the session gives the companion: an owner's message as work, and a batch of team
// updates to report; the two judgements over such a batch; and the reader of "@" mentions.
namespace client::team_tools {

/// The prompt for an owner's message `text`, with the attachment note `attachment` (empty when
/// none) and the note for where it came from.
std::string owner_prompt(std::string_view text, std::string_view attachment, msg::MessageOrigin origin);

/// The report prompt for a non-empty batch of updates, in arrival order.
std::string update_prompt(const std::vector<TeamUpdate>& updates);

/// True when some outcome in the batch is a blocked task.
bool report_outcome(const std::vector<TeamUpdate>& updates);

/// The origin of the first update that did not come from the desktop; Desktop when none.
msg::MessageOrigin updates_origin(const std::vector<TeamUpdate>& updates);

/// The names mentioned with "@", in order, duplicates kept.
std::vector<std::string> mentions(std::string_view text);

}  // namespace client::team_tools
