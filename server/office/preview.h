#pragma once

// The schedule preview: what a proposed schedule will do before it is activated. Its next office
// days with their exact instants, the days a daylight-saving change makes impossible, the policies
// that apply, and a hash that names the schedule. A pure function of the schedule, the instant and
// the zone rules; it reads no storage.

#include <expected>
#include <string>

#include "common/json.h"
#include "server/office/calendar.h"
#include "server/office/schedule_view.h"

namespace server::office::operations {

/// The preview object of `schedule` at instant `now` (its keys come out sorted when written), or
/// the error of validating the schedule or of finding today's date in its zone. Lists at most 7
/// occurrences among the 32 dates from today on: office days whose closing lies after `now`, and
/// days whose window cannot be formed ("missed_dst_gap"), in date order.
std::expected<common::json::Value, std::string> preview(const Schedule& schedule, calendar::Instant now);

/// The schedule in its compact field-order form with `enabled` written false: the text that
/// "configuration_hash" digests. Activation compares that hash with the one the owner reviewed,
/// and a stored team's schedule is always disabled, so switching a schedule on keeps its hash.
std::string configuration_text(const Schedule& schedule);

/// SHA-256 of configuration_text(), 64 lowercase hexadecimal digits.
std::string configuration_hash(const Schedule& schedule);

}  // namespace server::office::operations
