// Fuzz target for the host input line reader: nothing may crash, hang or leak, and every refusal
// must name where reading stopped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/host_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto input = common::message::read_client_input(line);
  if (!input && input.error().find(" at line ") == std::string::npos) std::abort();
  if (input && input->context) (void)common::message::validate_context(*input->context);
  return 0;
}
