/*
 * Hands out QM_VERSION, a macro fixed at compile time.
 */
#include "common/build_info.h"

namespace common::build_info {

std::string_view version() { return QM_VERSION; }

}  // namespace common::build_info
