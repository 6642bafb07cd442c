#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Secrets given on a command line are readable by every local user (`ps`, /proc/PID/cmdline)
// for as long as they stay in the program's argument memory. A program copies its arguments,
// then overwrites the secret bytes there, so that what others can read shows only their place.
namespace common::hidden_arguments {

/// A run of bytes inside one argument.
struct Span {
  std::size_t from = 0;
  std::size_t count = 0;
  bool operator==(const Span&) const = default;
};

/// The values of the query parameter `key` in `url`: for every "key=" that starts a parameter
/// of the query (after the first "?", up to a "#"), the bytes up to the next "&", "#" or the
/// end. The key is compared byte for byte.
std::vector<Span> query_values(std::string_view url, std::string_view key);

/// Overwrites `span` of `argument` (a string in the program's argument memory) with 'x'.
void overwrite(char* argument, Span span);

/// Overwrites the whole of `argument` with 'x'.
void overwrite(char* argument);

}  // namespace common::hidden_arguments
