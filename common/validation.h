#pragma once

#include <cstdint>

namespace common::validation {

/// The default port of the local chat server.
std::uint16_t local_server_port();

}  // namespace common::validation
