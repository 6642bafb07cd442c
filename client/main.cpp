#include <cstdio>
#include <cstring>

#include "common/process.h"
#include "common/runtime_identity.h"

int main(int argc, char** argv) {
  common::process::ignore_sigpipe();
  if (argc == 2 && std::strcmp(argv[1], "--runtime-info") == 0) {
    return common::runtime_identity::print_runtime_info("client");
  }
  std::fputs("client: not built yet\n", stderr);
  return 1;
}
