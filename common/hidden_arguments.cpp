#include "common/hidden_arguments.h"

#include <cstring>

namespace common::hidden_arguments {

std::vector<Span> query_values(std::string_view url, std::string_view key) {
  std::vector<Span> values;
  const auto query = url.find('?');
  if (query == std::string_view::npos || key.empty()) return values;
  const auto end = std::min(url.find('#', query), url.size());
  std::size_t at = query + 1;
  while (at <= end) {
    auto stop = url.find('&', at);
    if (stop == std::string_view::npos || stop > end) stop = end;
    const auto parameter = url.substr(at, stop - at);
    if (parameter.size() > key.size() && parameter.starts_with(key) && parameter[key.size()] == '=') {
      const std::size_t from = at + key.size() + 1;
      if (stop > from) values.push_back({from, stop - from});
    }
    at = stop + 1;
  }
  return values;
}

void overwrite(char* argument, Span span) {
  // Through a volatile pointer: the bytes are read by others, never by this program, so the
  // writes must not be dropped as dead stores.
  volatile char* bytes = argument;
  for (std::size_t i = 0; i < span.count; ++i) bytes[span.from + i] = 'x';
}

void overwrite(char* argument) { overwrite(argument, {0, std::strlen(argument)}); }

}  // namespace common::hidden_arguments
