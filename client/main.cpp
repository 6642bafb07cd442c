#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/admission_token.h"
#include "client/startup.h"
#include "common/process.h"

int main(int argc, char** argv) {
  // A child that closes its end of a pipe must not end the client (children get the default back).
  common::process::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  client::hide_admission_tokens(argc, argv);
  const int status = client::main(args);
  std::fflush(stdout);
  // An explicit exit, so that nothing still running (a blocked standard-input reader) can hold
  // the process open.
  std::_Exit(status);
}
