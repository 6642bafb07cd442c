// Fuzz target for the office command body: nothing may crash, hang or leak; an accepted body is
// valid JSON within the nesting limit, and the written request reads back to the same text and
// fingerprint.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/office/request.h"

namespace json = common::json;
namespace office = common::office;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = office::read_command_body("application/json", office::ReceivedBody(text));
  if (!read) {
    const unsigned status = read.error().status;
    check(status == 400 || status == 413 || status == 422);
    check(!read.error().text.empty());
    return 0;
  }
  // What the JSON module refuses outright is never read as a request.
  check(json::parse(text).has_value());
  const std::string canonical = office::canonical_text(*read);
  auto again = office::read_request(canonical);
  check(again.has_value());
  check(office::canonical_text(*again) == canonical);
  check(office::fingerprint(*again) == office::fingerprint(*read));
  check(again->kind() == read->kind());
  return 0;
}
