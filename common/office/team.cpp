/*
 * Supplies the default workday phase and fingerprints schedules.
 */
#include "common/office/team.h"

#include "common/digest.h"

namespace common::office {

std::string opening_phase() { return "opening"; }

// Reordering exceptions changes the digest, because compact keeps their order.
std::string compact_digest(const Schedule& schedule) { return digest::sha256_hex(compact(schedule)); }

}  // namespace common::office
