#pragma once

// A team's office hours as the calendar and the schedule preview read them: the team record's
// schedule, with the defaults of a new team.

#include "common/office/team.h"

namespace server::office {

using Schedule = common::office::Schedule;
using ScheduleException = common::office::ScheduleException;

}  // namespace server::office
