#include "server/office/assignment.h"

// The record is all table: reading and writing come from common/json_record.h.
