#pragma once

#include <string_view>

namespace common::build_info {

/// The product name shown in banners and usage texts.
inline constexpr std::string_view product_name = "Quillmarsh";

/// The version of this build.
std::string_view version();

}  // namespace common::build_info
