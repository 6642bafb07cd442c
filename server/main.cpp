#include <cstdio>
#include <cstring>

#include "common/process.h"
#include "common/runtime_identity.h"

int main(int argc, char** argv) {
  common::process::ignore_sigpipe();
  if (argc == 2 && std::strcmp(argv[1], "--runtime-info") == 0) {
    auto printed = common::runtime_identity::print_runtime_info("server");
    if (printed) return 0;
    std::fprintf(stderr, "%s\n", printed.error().c_str());
    return 1;
  }
  std::fputs("server: not built yet\n", stderr);
  return 1;
}
