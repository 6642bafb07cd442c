#pragma once

// The coordinator's clock helpers: which office day (its budget date) an instant belongs to, when
// the office next opens, whether a recurring work template is due inside a workday, and which job
// statuses are final. An office window that opens in the evening and closes after midnight belongs
// wholly to the date on which it opened, so daily counts (meetings, failures) follow the shift and
// not the calendar.
//
// Uses: the office automation (budget dates, due templates, next opening), meeting creation (the
// daily meeting limit) and the failure circuit. Pure functions of the team's schedule and the zone
// rules; the store-based helpers live in coordinator_work.h.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/office/team.h"
#include "server/office/calendar.h"

namespace server::office::coordinator {

using common::office::Team;
using common::office::Workday;
using common::office::WorkTemplate;

/// The local date ("YYYY-MM-DD") that owns `at` in the team's zone: the date of a window (today's
/// or yesterday's overnight one) that holds `at`, else the plain local date. Calendar errors of
/// the windows count as no window; an error finding the local date is returned.
std::expected<std::string, std::string> budget_date(const Team& team, std::uint64_t at);

/// `budget_date` for many instants of one team: each date's window is worked out once, so a scan
/// over a team's history pays for the zone rules per date rather than per instant.
class BudgetDates {
 public:
  explicit BudgetDates(const Team& team) : team_(team) {}
  std::expected<std::string, std::string> of(std::uint64_t at);

 private:
  const std::optional<calendar::Window>& window(calendar::Date day);

  const Team& team_;
  std::map<int, std::optional<calendar::Window>> windows_;  // by day number since the epoch
};

/// The first instant at or after `at` at which the team's office is open: `at` itself inside an
/// open window (also yesterday's overnight window), else the opening of the first window among
/// the next 33 dates that closes after `at`; none when there is no such window.
std::expected<std::optional<std::uint64_t>, std::string> next_open(const Team& team, std::uint64_t at);

/// Whether a template whose clock is `item.local_time` falls inside workday `day` (whose local date
/// is `local_date`), and the instant it resolves to. In a workday that runs past midnight a clock
/// earlier than the opening clock belongs to the next date.
std::expected<std::pair<bool, std::uint64_t>, std::string> template_due(const Team& team, const Workday& day,
                                                                        calendar::Date local_date,
                                                                        const WorkTemplate& item);

/// True for the job statuses after which a job never runs again: failed, blocked, completed,
/// uncertain and cancelled.
bool terminal(std::string_view status);

}  // namespace server::office::coordinator
