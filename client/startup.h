#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

/// The client program: picks its mode from the arguments (without the program name), runs it
/// and returns the process's exit status (0 on success, 1 on a reported failure).
///
/// Modes, the first that matches wins: the provider supervisor and the HTTP provider worker
/// (each as the sole argument), the runtime identity or one of the five tool relays (as the sole
/// argument), help ("-h" or "--help" anywhere), and otherwise the channel session.
int main(const std::vector<std::string>& args);

/// The quoted form in which a failure is written after "Error: " on standard error: the text in
/// double quotes, with \", \\, \t, \r, \n and \0 escaped and every other control character
/// written as \u{hex}.
std::string quoted(std::string_view text);

/// One row of the tool relay table: the flag, the environment variables naming the tool
/// server's address and token, and the largest tool frame passed.
struct RelayFlag {
  std::string_view flag;
  std::string_view address_variable;
  std::string_view token_variable;
  std::size_t frame_limit;
};

/// The five relay flags.
const std::vector<RelayFlag>& relay_flags();

}  // namespace client
