#pragma once

#include <string>
#include <string_view>

namespace common::office_transport {

/// Every byte of `bytes`, in order, as two lowercase hexadecimal digits, high nibble first.
std::string hex(std::string_view bytes);

}  // namespace common::office_transport
